#include "zarik/ZarikTcpSecureSession.h"

#include <cstring>
#include <new>

#include "zarik/ZarikError.h"

using namespace ZarikSecure;

namespace {

constexpr int kErrWrongState = 82;
// A record is read once its header and at least one more byte are there.
constexpr size_t kMinRecordBytes = kTcpHeaderSize + 1;

}  // namespace

ZarikTcpSecureSession* ZarikTcpSecureSession::Create(uint8_t role, ZarikSecureInnerTcpSession* inner,
                                                     const void* firstData, uint32_t firstLength,
                                                     ZarikSecureHost* host) {
    // A session needs its endpoint (timer, service id, cipher library).
    if (inner == nullptr || host == nullptr) return nullptr;
    auto* session = new (std::nothrow) ZarikTcpSecureSession(role != 0, inner, host);
    if (session == nullptr) return nullptr;
    session->Initialize();
    if (role != 0) return session;
    // Held until the inner session closes; taken before the first bytes are
    // handled, so that handling them cannot end the session.
    session->AddRef();
    OrbalCore::_XMemory* block = OrbalCore::MemoryPool::Alloc(firstLength);
    if (block != nullptr && firstLength > 0) std::memcpy(OrbalCore::MemoryPool::GetData(block), firstData, firstLength);
    session->OnRecvData(block);
    return session;
}

ZarikTcpSecureSession::ZarikTcpSecureSession(bool connector, ZarikSecureInnerTcpSession* inner,
                                             ZarikSecureHost* host)
    : ZarikSecureSessionBase(connector, host, true), m_pInner(inner) {}

ZarikTcpSecureSession::~ZarikTcpSecureSession() = default;

bool ZarikTcpSecureSession::Initialize() {
    m_pInner->AddRef();
    m_pInner->SetEvents(&m_innerEvents);
    m_hPlainStream = OrbalFlow::CreateHandle();
    m_hRecvBuffer = OrbalFlow::CreateHandle();
    InitializeCore("ZARIK_TCP_SECURE_SESSION");
    return true;
}

void ZarikTcpSecureSession::Destroy() {
    if (m_pInner != nullptr) {
        m_pInner->SetEvents(nullptr);
        m_pInner->Release();
        m_pInner = nullptr;
    }
    OrbalFlow::DestroyHandle(m_hPlainStream);
    OrbalFlow::DestroyHandle(m_hRecvBuffer);
    m_hPlainStream = nullptr;
    m_hRecvBuffer = nullptr;
    delete this;
}

void ZarikTcpSecureSession::PreActiveSelfDelete() {
    if (m_pInner != nullptr && m_pInner->IsActive()) {
        Vuq_Assert("!m_pTcpSession->m_bActive", __FILE__, __LINE__);
        return;
    }
    Destroy();
}

long ZarikTcpSecureSession::Release() {
    const long count = --m_nRefCount;
    if (count == 0) Destroy();
    return count;
}

int ZarikTcpSecureSession::GetLastErrorCode() { return Zarik::GetErrorCode(); }

const char* ZarikTcpSecureSession::GetErrorMsg() { return Zarik::GetErrorMessage(); }

bool ZarikTcpSecureSession::ConnectEx(int serviceKey, const char* target, int mode, int qos) {
    if (m_pEvents == nullptr) {
        Zarik::SetError(kErrWrongState,
                        "m_pEvents is NULL. Before call Connect(), you must set event receiver by SetEvents().");
        return false;
    }
    AddRef();  // until the inner connect fails or the inner session closes
    if (!m_pInner->ConnectSecure(serviceKey, target, mode, qos, 1)) {
        // The inner session's error stands; keep it across the release.
        const int code = Zarik::GetErrorCode();
        const std::string text = Zarik::GetErrorMessage();
        Release();
        Zarik::SetError(code, "%s", text.c_str());
        return false;
    }
    return true;
}

void ZarikTcpSecureSession::Close() {
    if (m_pInner != nullptr) m_pInner->Close();
    KillNegotiationTimer();
}

bool ZarikTcpSecureSession::Send(const void* bytes, int length) {
    Vuq_AutoLock order(m_sendOrderLock);
    uint32_t blockLength = 0;
    OrbalCore::_XMemory* block = SealRecord(bytes, length, &blockLength);
    if (block == nullptr) return false;
    const bool sent = SendBlock(block, blockLength);
    OrbalCore::MemoryPool::Free(block);
    return sent;
}

bool ZarikTcpSecureSession::Send(OrbalCore::_XMemory* block, int length) {
    if (block == nullptr || length < 0 || static_cast<uint32_t>(length) > OrbalCore::MemoryPool::GetSize(block)) {
        Zarik::SetError(4, "invalid block");
        return false;
    }
    return Send(OrbalCore::MemoryPool::GetData(block), length);
}

bool ZarikTcpSecureSession::SendBlock(OrbalCore::_XMemory* block, uint32_t length) {
    return m_pInner->Send(block, static_cast<int>(length));
}

bool ZarikTcpSecureSession::SendNegotiationBytes(const uint8_t* bytes, uint32_t length) {
    OrbalCore::_XMemory* block = OrbalCore::MemoryPool::Alloc(length);
    if (block == nullptr) return false;
    std::memcpy(OrbalCore::MemoryPool::GetData(block), bytes, length);
    // The completion of a negotiation message is ours, not the host's: it
    // stays hidden, also when it arrives after the negotiation completed.
    ++m_nHiddenSends;
    const bool sent = SendBlock(block, length);
    if (!sent) --m_nHiddenSends;
    OrbalCore::MemoryPool::Free(block);
    return sent;
}

IZarikStream* ZarikTcpSecureSession::LockReadStream() {
    m_readStreamLock.Enter();
    m_readStream.m_hStream = m_hPlainStream;
    return &m_readStream;
}

bool ZarikTcpSecureSession::UnlockReadStream() {
    m_readStreamLock.Leave();
    return true;
}

void ZarikTcpSecureSession::RaiseHostConnect(int code, const char* text) {
    if (_IZarikTcpSessionEvents* events = m_pEvents.load()) events->ZarikTcpSession_OnConnect(this, code, text);
}

void ZarikTcpSecureSession::RaiseHostClose(int error, const char* text) {
    if (_IZarikTcpSessionEvents* events = m_pEvents.load()) events->ZarikTcpSession_OnClose(this, error, text);
}

void ZarikTcpSecureSession::DeliverAccepted(int serviceKey, const char* peerId, const uint8_t* data,
                                            uint32_t length) {
    if (m_pHost != nullptr) m_pHost->DeliverAcceptedTcpSession(serviceKey, this, peerId, data, length);
}

// ---------------------------------------------------------------------------
// Receiving

void ZarikTcpSecureSession::OnRecvData(OrbalCore::_XMemory* block) {
    if (block == nullptr) return;
    AddRef();  // a close while the bytes are parsed must not end the session under us
    {
        Vuq_AutoLock lock(m_recvLock);
        if (OrbalFlow::GetLength(m_hRecvBuffer) <= 0) {
            OrbalFlow::Attach(m_hRecvBuffer, block);
        } else {
            OrbalFlow::Write(m_hRecvBuffer, OrbalCore::MemoryPool::GetData(block),
                             static_cast<int>(OrbalCore::MemoryPool::GetSize(block)));
            OrbalCore::MemoryPool::Free(block);
        }
        ParseBuffered();
    }
    Release();
}

void ZarikTcpSecureSession::ParseBuffered() {
    OrbalCore::_XMemory* whole = OrbalFlow::Detach(m_hRecvBuffer);
    if (whole == nullptr) return;
    const auto* bytes = static_cast<const uint8_t*>(OrbalCore::MemoryPool::GetData(whole));
    const size_t length = OrbalCore::MemoryPool::GetSize(whole);
    size_t consumed = 0;
    // Each step takes one packet or one record; the state after it decides
    // where the next bytes go, so a record that follows CREATED_SESSION in
    // the same block reaches the tunnel reader.
    while (consumed < length) {
        size_t taken = 0;
        if (RoutesToNegotiation()) {
            bool failed = false;
            taken = ParseNegotiation(bytes + consumed, length - consumed, &failed);
            if (failed) {
                OrbalCore::MemoryPool::Free(whole);
                FailInvalidProtocol();
                return;
            }
        } else {
            bool stop = false;
            taken = ReadTunnel(bytes + consumed, length - consumed, &stop);
            if (stop) {
                OrbalCore::MemoryPool::Free(whole);
                return;
            }
        }
        if (taken == 0) break;
        consumed += taken;
    }
    if (consumed == 0) {
        OrbalFlow::Attach(m_hRecvBuffer, whole);
        return;
    }
    if (consumed < length)
        OrbalFlow::Write(m_hRecvBuffer, bytes + consumed, static_cast<int>(length - consumed));
    OrbalCore::MemoryPool::Free(whole);
}

size_t ZarikTcpSecureSession::ParseNegotiation(const uint8_t* bytes, size_t length, bool* failed) {
    Packet packet;
    int transportError = 0;
    switch (ParsePacket(bytes, length, &packet, &transportError)) {
        case ParseResult::kIncomplete:
            // The negotiation messages are small; a peer that announces more
            // is not one of ours.
            if (length > kMaxNegotiationBytes) {
                VUQ_LOG(VUQ_LOG_ERROR, "Wrong Packet, Error in Quor Transport, errorcode=%d", transportError);
                *failed = true;
            }
            return 0;
        case ParseResult::kTransportError:
            VUQ_LOG(VUQ_LOG_ERROR, "Wrong Packet, Error in Quor Transport, errorcode=%d", transportError);
            *failed = true;
            return 0;
        case ParseResult::kPayloadError:
            VUQ_LOG(VUQ_LOG_ERROR, "Wrong Packet, Error in Quor Payload, (read fail) ");
            *failed = true;
            return 0;
        case ParseResult::kNoMap:
            VUQ_LOG(VUQ_LOG_ERROR, "Wrong Packet, Error in Quor Payload, (non-exist arg map) ");
            *failed = true;
            return 0;
        case ParseResult::kPacket:
            break;
    }
    if (!HandlePacket(packet)) {
        *failed = true;
        return 0;
    }
    return packet.size;
}

size_t ZarikTcpSecureSession::ReadTunnel(const uint8_t* bytes, size_t length, bool* stop) {
    if (length < kMinRecordBytes) return 0;
    // No sender of ours makes a record this long: do not wait for its bytes.
    const uint32_t announced =
        (uint32_t{bytes[1]} << 24) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 8) | bytes[4];
    if ((bytes[0] & 0xF0) == 0xC0 && announced > kMaxRecordLength) {
        CloseForBadRecord("Fail to Stream Decryption");
        *stop = true;
        return 0;
    }
    uint32_t cipherLength = 0;
    uint32_t plainLength = 0;
    switch (ReadTunnelRecord(bytes, length, true, &cipherLength, &plainLength)) {
        case RecordResult::kIncomplete:
            return 0;
        case RecordResult::kBadMagic: {
            char why[64];
            std::snprintf(why, sizeof(why), "Invalid Magic code : %X", bytes[0]);
            CloseForBadRecord(why);
            *stop = true;
            return 0;
        }
        case RecordResult::kBadPadding:
            CloseForBadRecord("Fail to Stream Decryption");
            *stop = true;
            return 0;
        case RecordResult::kRecord:
            break;
    }
    // A record that does not decipher was altered or is not of this key:
    // nothing after it can be trusted, so the session closes.
    OrbalCore::_XMemory* plain = OpenRecord(bytes + kTcpHeaderSize, cipherLength, plainLength);
    if (plain == nullptr) {
        CloseForBadRecord("Fail to Stream Decryption");
        *stop = true;
        return 0;
    }
    const auto* data = static_cast<const uint8_t*>(OrbalCore::MemoryPool::GetData(plain));
    if (TakeFirstRecord(data, plainLength)) {
        OrbalCore::MemoryPool::Free(plain);
        return kTcpHeaderSize + cipherLength;
    }
    {
        Vuq_AutoLock lock(m_readStreamLock);
        if (OrbalFlow::GetLength(m_hPlainStream) <= 0 && plainLength > 0) {
            // The host has read everything: the deciphered block becomes the
            // stream (cut to the plain bytes in place), without a copy.
            OrbalCore::_XMemory* exact = OrbalCore::MemoryPool::Realloc(plain, plainLength);
            if (exact != nullptr) {
                OrbalFlow::Attach(m_hPlainStream, exact);
                plain = nullptr;
            }
        }
        if (plain != nullptr) OrbalFlow::Write(m_hPlainStream, data, static_cast<int>(plainLength));
    }
    OrbalCore::MemoryPool::Free(plain);
    if (_IZarikTcpSessionEvents* events = m_pEvents.load()) events->ZarikTcpSession_OnRecv(this);
    return kTcpHeaderSize + cipherLength;
}

// ---------------------------------------------------------------------------
// Inner session events

void ZarikTcpSecureSession::InnerEvents::ZarikTcpSession_OnConnect(IZarikTcpSession*, int error, const char* text) {
    m_owner->OnInnerConnect(error, text);
}

void ZarikTcpSecureSession::InnerEvents::ZarikTcpSession_OnRecv(IZarikTcpSession* source) {
    ZarikTcpSecureSession* owner = m_owner;
    if (source != owner->m_pInner) {
        Vuq_Assert("m_pTcpSession == pEventSrc", __FILE__, __LINE__);
        return;
    }
    IZarikStream* stream = source->LockReadStream();
    OrbalCore::_XMemory* block = stream != nullptr ? stream->Detach() : nullptr;
    source->UnlockReadStream();
    owner->OnRecvData(block);
}

void ZarikTcpSecureSession::InnerEvents::ZarikTcpSession_OnClose(IZarikTcpSession*, int error, const char* text) {
    m_owner->OnInnerClose(error, text);
}

void ZarikTcpSecureSession::InnerEvents::ZarikTcpSession_OnSent(IZarikTcpSession*) {
    ZarikTcpSecureSession* owner = m_owner;
    // The completions of our own negotiation messages stay hidden.
    if (--owner->m_nHiddenSends >= 0) return;
    ++owner->m_nHiddenSends;
    _IZarikTcpSessionEvents* events = owner->m_pEvents;
    if (!owner->IsNegotiationComplete() || events == nullptr || events->GetVersion() < 2) return;
    static_cast<_IZarikTcpSessionEvents2*>(events)->ZarikTcpSession_OnSent(owner);
}

// ---------------------------------------------------------------------------
// The host's read stream

int ZarikTcpSecureSession::ReadStream::Read(void* buffer, int n) { return OrbalFlow::Read(m_hStream, buffer, n); }
int ZarikTcpSecureSession::ReadStream::Write(const void* buffer, int n) { return OrbalFlow::Write(m_hStream, buffer, n); }
int ZarikTcpSecureSession::ReadStream::Peek(void* buffer, int n) { return OrbalFlow::Peek(m_hStream, buffer, n); }
int ZarikTcpSecureSession::ReadStream::RemoveLeft(int n) { return OrbalFlow::RemoveLeft(m_hStream, n); }
int ZarikTcpSecureSession::ReadStream::RemoveRight(int n) { return OrbalFlow::RemoveRight(m_hStream, n); }
bool ZarikTcpSecureSession::ReadStream::Clear() { return OrbalFlow::Clear(m_hStream); }
int ZarikTcpSecureSession::ReadStream::GetLength() { return OrbalFlow::GetLength(m_hStream); }
OrbalCore::_XMemory* ZarikTcpSecureSession::ReadStream::GetXMemory() { return OrbalFlow::GetXMemory(m_hStream); }
OrbalCore::_XMemory* ZarikTcpSecureSession::ReadStream::Detach() { return OrbalFlow::Detach(m_hStream); }
bool ZarikTcpSecureSession::ReadStream::Attach(OrbalCore::_XMemory* block) { return OrbalFlow::Attach(m_hStream, block); }

uint8_t ZarikTcpSecureSession::ReadStream::GetAt(int index) {
    if (m_hStream == nullptr) {
        Vuq_Assert("!\"[ZarikStream::GetAt] OrbalFlow is null\"", __FILE__, __LINE__);
        return 0;
    }
    if (index < 0 || index >= OrbalFlow::GetLength(m_hStream)) {
        Vuq_Assert("!\"[ZarikStream::GetAt] Index out of bound\"", __FILE__, __LINE__);
        return 0;
    }
    return static_cast<const uint8_t*>(OrbalCore::MemoryPool::GetData(OrbalFlow::GetXMemory(m_hStream)))[index];
}
