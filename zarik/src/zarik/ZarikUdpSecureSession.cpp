#include "zarik/ZarikUdpSecureSession.h"

#include <cstdio>
#include <new>
#include <string>

#include "zarik/ZarikError.h"

using namespace ZarikSecure;

namespace {

constexpr int kErrWrongState = 82;

}  // namespace

ZarikUdpSecureSession* ZarikUdpSecureSession::Create(uint8_t role, ZarikSecureInnerUdpSession* inner,
                                                     const void* firstData, uint32_t firstLength,
                                                     ZarikSecureHost* host) {
    // A session needs its endpoint (timer, service id, cipher library).
    if (inner == nullptr || host == nullptr) return nullptr;
    auto* session = new (std::nothrow) ZarikUdpSecureSession(role != 0, inner, host);
    if (session == nullptr) return nullptr;
    session->Initialize();
    if (role != 0) return session;
    session->AddRef();  // held until the inner session closes
    session->ProcessPacket(static_cast<const uint8_t*>(firstData), firstLength);
    return session;
}

ZarikUdpSecureSession::ZarikUdpSecureSession(bool connector, ZarikSecureInnerUdpSession* inner,
                                             ZarikSecureHost* host)
    : ZarikSecureSessionBase(connector, host, false), m_pInner(inner) {}

ZarikUdpSecureSession::~ZarikUdpSecureSession() = default;

void ZarikUdpSecureSession::Initialize() {
    m_pInner->AddRef();
    m_pInner->SetEvents(&m_innerEvents);
    InitializeCore("ZARIK_UDP_SECURE_SESSION");
}

void ZarikUdpSecureSession::Destroy() {
    if (m_pInner != nullptr) {
        m_pInner->SetEvents(nullptr);
        m_pInner->Release();
        m_pInner = nullptr;
    }
    delete this;
}

void ZarikUdpSecureSession::PreActiveSelfDelete() {
    if (m_pInner != nullptr && m_pInner->IsActive()) {
        Vuq_Assert("!m_pUdpSession->m_bActive", __FILE__, __LINE__);
        return;
    }
    Destroy();
}

long ZarikUdpSecureSession::Release() {
    const long count = --m_nRefCount;
    if (count == 0) Destroy();
    return count;
}

int ZarikUdpSecureSession::GetLastErrorCode() { return Zarik::GetErrorCode(); }

const char* ZarikUdpSecureSession::GetErrorMsg() { return Zarik::GetErrorMessage(); }

bool ZarikUdpSecureSession::ConnectEx(int serviceKey, const char* target, int mode, int qos) {
    if (m_pEvents == nullptr) {
        Zarik::SetError(kErrWrongState,
                        "m_pEvents is NULL. Before call Connect(), you must set event receiver by SetEvents().");
        return false;
    }
    AddRef();
    if (!m_pInner->ConnectSecure(serviceKey, target, mode, qos, 1)) {
        const int code = Zarik::GetErrorCode();
        const std::string text = Zarik::GetErrorMessage();
        Release();
        Zarik::SetError(code, "%s", text.c_str());
        return false;
    }
    return true;
}

void ZarikUdpSecureSession::Close() {
    if (m_pInner != nullptr) m_pInner->Close();
    KillNegotiationTimer();
}

bool ZarikUdpSecureSession::Send2(const void* data, int length, int qos) {
    Vuq_AutoLock order(m_sendOrderLock);
    uint32_t blockLength = 0;
    OrbalCore::_XMemory* block = SealRecord(data, length, &blockLength);
    if (block == nullptr) return false;
    const bool sent =
        m_pInner->Send2(OrbalCore::MemoryPool::GetData(block), static_cast<int>(blockLength), qos);
    OrbalCore::MemoryPool::Free(block);
    return sent;
}

bool ZarikUdpSecureSession::SetReceivePending(uint32_t size) {
    if (m_pInner == nullptr) {
        Vuq_Assert("m_pUdpSession", __FILE__, __LINE__);
        return false;
    }
    return m_pInner->SetReceivePending(size);
}

void ZarikUdpSecureSession::GetReceivePending(uint32_t* size) {
    if (m_pInner == nullptr) {
        Vuq_Assert("m_pUdpSession", __FILE__, __LINE__);
        return;
    }
    m_pInner->GetReceivePending(size);
}

bool ZarikUdpSecureSession::SendNegotiationBytes(const uint8_t* bytes, uint32_t length) {
    return m_pInner->Send2(bytes, static_cast<int>(length), kNegotiationQoS);
}

void ZarikUdpSecureSession::RaiseHostConnect(int code, const char* text) {
    if (_IZarikUdpSessionEvents* events = m_pEvents.load()) events->ZarikUdpSession_OnConnect(this, code, text);
}

void ZarikUdpSecureSession::RaiseHostClose(int error, const char* text) {
    if (_IZarikUdpSessionEvents* events = m_pEvents.load()) events->ZarikUdpSession_OnClose(this, error, text);
}

void ZarikUdpSecureSession::DeliverAccepted(int serviceKey, const char* peerId, const uint8_t* data,
                                            uint32_t length) {
    if (m_pHost != nullptr) m_pHost->DeliverAcceptedUdpSession(serviceKey, this, peerId, data, length);
}

// ---------------------------------------------------------------------------
// Receiving

void ZarikUdpSecureSession::ProcessPacket(const uint8_t* data, uint32_t length) {
    AddRef();  // a close while the datagram is handled must not end the session under us
    {
        Vuq_AutoLock lock(m_recvLock);
        ProcessLocked(data, length);
    }
    Release();
}

void ZarikUdpSecureSession::ProcessLocked(const uint8_t* data, uint32_t length) {
    if (RoutesToNegotiation()) {
        Packet packet;
        int transportError = 0;
        bool failed = true;
        switch (ParsePacket(data, length, &packet, &transportError)) {
            case ParseResult::kIncomplete:
            case ParseResult::kTransportError:
                VUQ_LOG(VUQ_LOG_ERROR, "Wrong Packet, Error in Quor Transport, errorcode=%d", transportError);
                break;
            case ParseResult::kPayloadError:
                VUQ_LOG(VUQ_LOG_ERROR, "Wrong Packet, Error in Quor Payload, ");
                break;
            case ParseResult::kNoMap:
                VUQ_LOG(VUQ_LOG_ERROR, "Wrong Packet, Error in Quor Payload, (non-exist arg map) ");
                break;
            case ParseResult::kPacket:
                // One packet fills one datagram.
                if (packet.size != length) Vuq_Assert("nHeaderLen + nPayloadLen == nDataLen", __FILE__, __LINE__);
                failed = !HandlePacket(packet);
                break;
        }
        if (failed) FailInvalidProtocol();
    } else {
        ReadTunnel(data, length);
    }
}

void ZarikUdpSecureSession::ReadTunnel(const uint8_t* data, uint32_t length) {
    uint32_t cipherLength = 0;
    uint32_t plainLength = 0;
    const RecordResult result =
        data == nullptr ? RecordResult::kIncomplete : ReadTunnelRecord(data, length, false, &cipherLength, &plainLength);
    switch (result) {
        case RecordResult::kIncomplete: {
            // A datagram is whole: what is missing never comes.
            char why[96];
            std::snprintf(why, sizeof(why), "wrong header! at UDP Secure packet, RecvLen=%u, EncLen=%u,", length,
                          length >= kUdpHeaderSize ? (uint32_t{data[1]} << 8 | data[2]) : 0u);
            CloseForBadRecord(why);
            return;
        }
        case RecordResult::kBadMagic: {
            char why[64];
            std::snprintf(why, sizeof(why), "Invalid Magic code : %X", data[0]);
            CloseForBadRecord(why);
            return;
        }
        case RecordResult::kBadPadding:
            CloseForBadRecord("Fail to Stream Decryption");
            return;
        case RecordResult::kRecord:
            break;
    }
    OrbalCore::_XMemory* plain = OpenRecord(data + kUdpHeaderSize, cipherLength, plainLength);
    if (plain == nullptr) {
        CloseForBadRecord("Fail to Stream Decryption");
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(OrbalCore::MemoryPool::GetData(plain));
    if (!TakeFirstRecord(bytes, plainLength)) {
        if (_IZarikUdpSessionEvents* events = m_pEvents.load()) events->ZarikUdpSession_OnRecv(this, bytes, plainLength);
    }
    OrbalCore::MemoryPool::Free(plain);
}

// ---------------------------------------------------------------------------
// Inner session events

void ZarikUdpSecureSession::InnerEvents::ZarikUdpSession_OnConnect(IZarikUdpSession*, int error, const char* text) {
    m_owner->OnInnerConnect(error, text);
}

void ZarikUdpSecureSession::InnerEvents::ZarikUdpSession_OnRecv(IZarikUdpSession* source, const uint8_t* data,
                                                                uint32_t length) {
    if (source != m_owner->m_pInner) {
        Vuq_Assert("pEventSrc == m_pUdpSession", __FILE__, __LINE__);
        return;
    }
    m_owner->ProcessPacket(data, length);
}

void ZarikUdpSecureSession::InnerEvents::ZarikUdpSession_OnClose(IZarikUdpSession*, int error, const char* text) {
    m_owner->OnInnerClose(error, text);
}

void ZarikUdpSecureSession::InnerEvents::ZarikUdpSession_OnSent(IZarikUdpSession*) {
    ZarikUdpSecureSession* owner = m_owner;
    _IZarikUdpSessionEvents* events = owner->m_pEvents;
    if (!owner->IsNegotiationComplete() || events == nullptr || events->GetVersion() < 2) return;
    static_cast<_IZarikUdpSessionEvents2*>(events)->ZarikUdpSession_OnSent(owner);
}
