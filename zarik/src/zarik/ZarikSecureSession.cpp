#include "zarik/ZarikSecureSession.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include <chrono>
#include <thread>
#include "plat/random.h"
#include "zarik/ZarikError.h"
#include "zarik/ZarikSecureKeyManager.h"

using namespace ZarikSecure;

namespace {

std::atomic<uint32_t> g_timeoutForTest{0};

uint32_t NegotiationTimeout() {
    const uint32_t test = g_timeoutForTest.load();
    return test != 0 ? test : ZarikSecureSessionBase::kNegotiationTimeoutMs;
}

void ProtocolError(const char* key) {
    char text[256];
    std::snprintf(text, sizeof(text), "ZarikSecureSession, Protocol Error:%s", key != nullptr ? key : "");
    Vuq_Assert(text, __FILE__, __LINE__);
}

void SetCodeError(int code) {
    if (code == kErrCryptModule)
        Zarik::SetError(code, ErrorText(code), "Encrypt");
    else
        Zarik::SetError(code, "%s", ErrorText(code));
}

}  // namespace

void ZarikSecureSessionBase::SetNegotiationTimeoutForTest(uint32_t ms) { g_timeoutForTest = ms; }

ZarikSecureSessionBase::ZarikSecureSessionBase(bool connector, ZarikSecureHost* host, bool tcp)
    : m_pHost(host), m_bConnector(connector), m_bTcp(tcp) {}

ZarikSecureSessionBase::~ZarikSecureSessionBase() {
    if (m_pStreamCrypt != nullptr) m_pStreamCrypt->Release();
    VUQ_ASSERT(m_hTimer == nullptr);
    // The whole negotiation story in one line to the report callback.
    VuqReportCallback report = Vuq_Log::Instance()->m_pfnReport;
    if (report != nullptr && !m_detail.text.empty())
        report(m_bNegotiationComplete ? 30 : 50, m_detail.text.c_str(), static_cast<int>(m_detail.text.size()));
}

bool ZarikSecureSessionBase::IsNegotiationComplete() {
    Vuq_AutoLock lock(m_lock);
    return m_bNegotiationComplete;
}

std::string ZarikSecureSessionBase::GetDetailLog() {
    Vuq_AutoLock lock(m_detailLock);
    return m_detail.text;
}

void ZarikSecureSessionBase::DetailLine(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    if (std::vsnprintf(text, sizeof(text), format, args) < 0) text[0] = '\0';
    va_end(args);
    {
        Vuq_AutoLock lock(m_detailLock);
        m_detail.line = ++m_nStep;
        Vuq_Log::AppendDetailLine(&m_detail, "%s", text);
    }
    VUQ_LOG(VUQ_LOG_INFO, "%s", text);
}

void ZarikSecureSessionBase::InitializeCore(const char* className) {
    IZarikSecureKeyManager* manager = m_pHost != nullptr ? m_pHost->GetKeyManager() : nullptr;
    if (manager != nullptr && manager->IsSecureLibLoaded()) {
        m_pStreamCrypt = manager->CreateStreamCryptObject();
        const char* desc = manager->GetCryptLibraryDesc();
        m_strLibDesc = desc != nullptr ? desc : "";
    }
    DetailLine("%s(%s), CryptLib:%s", className, m_bConnector ? "Connector" : "Acceptor", m_strLibDesc.c_str());
}

bool ZarikSecureSessionBase::RoutesToNegotiation() {
    Vuq_AutoLock lock(m_lock);
    return !m_bNegotiationComplete && !m_bCreatedSessionReceived;
}

// ---------------------------------------------------------------------------
// Connector: inner session connected -> NEGOTIATION

void ZarikSecureSessionBase::OnInnerConnect(int code, const char* text) {
    if (code != 0) {
        {
            Vuq_AutoLock lock(m_lock);
            m_bConnectEventFired = true;
        }
        DetailLine("FAIL by zarik connection error, code=%d, %s", code, text != nullptr ? text : "");
        RaiseHostConnect(code, text);
        ReleaseSecure();  // the reference of Connect
        return;
    }
    DetailLine(m_bTcp ? "Created zarik tcp session, relay=%d" : "Created zarik udp session, relay=%d",
               GetInnerIsRelay() ? 1 : 0);
    m_connectorNonce.resize(kConnectorNonceLength);
    if (!plat::RandomBytes(m_connectorNonce.data(), m_connectorNonce.size())) {
        // Without fresh randomness of ours the session key would be the
        // acceptor's alone: no session rather than a replayable one.
        {
            Vuq_AutoLock lock(m_lock);
            m_bConnectEventFired = true;
        }
        DetailLine("FAIL by generate key");
        SetCodeError(kErrSessionKey);
        RaiseHostConnect(kErrSessionKey, ErrorText(kErrSessionKey));
        CloseSecure();
        return;
    }
    IZarikSecureKeyManager* manager = m_pHost->GetKeyManager();
    IZarikKeyExchangeCrypt* keyExchange = manager != nullptr ? manager->GetKeyExchangeObject() : nullptr;
    const uint8_t* publicKey = keyExchange != nullptr ? keyExchange->GetPublicKey() : nullptr;
    uint32_t keyLength = keyExchange != nullptr ? keyExchange->GetPublicKeyLength() : 0;
    if (keyLength > 0xFFFF) keyLength = 0xFFFF;
    const std::vector<uint8_t> message =
        BuildNegotiation(m_strLibDesc.c_str(), static_cast<uint16_t>(m_strLibDesc.size()), publicKey,
                         static_cast<uint16_t>(keyLength), m_connectorNonce.data(),
                         static_cast<uint16_t>(m_connectorNonce.size()));
    const bool sent = !message.empty() && SendNegotiationBytes(message.data(), static_cast<uint32_t>(message.size()));
    if (manager != nullptr) manager->ReleaseKeyExchangeObject();
    DetailLine("Send NEGOTIATION(%d), ver=%d, lib=%s, key_len=%d", sent ? 1 : 0, kProtocolVersion,
               m_strLibDesc.c_str(), static_cast<int>(keyLength));
    ArmTimer();
}

void ZarikSecureSessionBase::ArmTimer() {
    IVuqTimer* timer = m_pHost->GetSecureTimer();
    if (timer == nullptr) return;
    AddRefSecure();  // held by the armed timer until VuqTimer_OnKilled
    VUQ_TIMER_HANDLE handle = timer->SetTimer(NegotiationTimeout(), this);
    if (handle == nullptr) {
        ReleaseSecure();
        return;
    }
    Vuq_AutoLock lock(m_lock);
    m_hTimer = handle;
    // The answer may have been handled before the handle was stored.
    if (m_bNegotiationComplete || m_bConnectEventFired) timer->KillTimer(handle);
}

void ZarikSecureSessionBase::KillNegotiationTimer() {
    Vuq_AutoLock lock(m_lock);
    if (m_hTimer != nullptr) {
        IVuqTimer* timer = m_pHost->GetSecureTimer();
        if (timer != nullptr) timer->KillTimer(m_hTimer);
    }
}

void ZarikSecureSessionBase::VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) {
    // The timer may fire before SetTimer returned its handle.
    for (;;) {
        {
            Vuq_AutoLock lock(m_lock);
            if (m_hTimer != nullptr) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool fire = false;
    bool complete = false;
    {
        Vuq_AutoLock lock(m_lock);
        VUQ_ASSERT(m_hTimer == timer);
        complete = m_bNegotiationComplete;
        if (!m_bNegotiationComplete && !m_bConnectEventFired) {
            m_bConnectEventFired = true;
            fire = true;
        }
        IVuqTimer* service = m_pHost->GetSecureTimer();
        if (service != nullptr) service->KillTimer(timer);  // one shot
    }
    if (fire) {
        DetailLine("FAIL by connector timeout");
        SetCodeError(kErrTimeout);
        RaiseHostConnect(kErrTimeout, ErrorText(kErrTimeout));
    }
    // A session that completed meanwhile stays open.
    if (!complete) CloseSecure();
}

void ZarikSecureSessionBase::VuqTimer_OnKilled(VUQ_TIMER_HANDLE) {
    {
        Vuq_AutoLock lock(m_lock);
        m_hTimer = nullptr;
    }
    ReleaseSecure();
}

// ---------------------------------------------------------------------------
// Inner session closed

void ZarikSecureSessionBase::OnInnerClose(int error, const char* text) {
    if (!HasHostReceiver()) {
        // An acceptor not yet handed to its host drops the reference it took
        // at creation. A connector without a receiver never connected, so
        // it holds no reference for the inner session.
        {
            Vuq_AutoLock lock(m_lock);
            VUQ_ASSERT(!m_bNegotiationComplete);
            VUQ_ASSERT(!m_bConnectEventFired);
        }
        DetailLine("Destroyed by OnClosed event");
        if (!m_bConnector) ReleaseSecure();
        return;
    }
    bool complete = false;
    bool fire = false;
    int closeCode = 0;
    std::string closeText;
    {
        Vuq_AutoLock lock(m_lock);
        complete = m_bNegotiationComplete;
        closeCode = m_nCloseCode;
        closeText = m_strCloseText;
        if (!complete && !m_bConnectEventFired) {
            m_bConnectEventFired = true;
            fire = true;
            if (m_hTimer != nullptr) m_pHost->GetSecureTimer()->KillTimer(m_hTimer);
        }
    }
    if (complete) {
        DetailLine("Destroyed by OnClosed event");
        if (closeCode != 0)
            RaiseHostClose(closeCode, closeText.c_str());
        else
            RaiseHostClose(error, text);
    } else if (fire) {
        SetCodeError(kErrClosedInNegotiation);
        DetailLine("FAIL by unexpected session close");
        RaiseHostConnect(kErrClosedInNegotiation, ErrorText(kErrClosedInNegotiation));
    }
    ReleaseSecure();
}

// ---------------------------------------------------------------------------
// Negotiation messages

bool ZarikSecureSessionBase::HandlePacket(const Packet& packet) {
    switch (packet.command) {
        case kCmdNegotiation:
            return HandleNegotiation(packet.map);
        case kCmdNegotiationRes:
            return HandleNegotiationRes(packet.map);
        case kCmdCreatedSession:
            return HandleCreatedSession(packet.map);
        default:
            VUQ_LOG(VUQ_LOG_ERROR, "Invalid Protocol Command : %d", packet.command);
            return false;
    }
}

void ZarikSecureSessionBase::FailInvalidProtocol() {
    bool fire = false;
    bool log = false;
    {
        Vuq_AutoLock lock(m_lock);
        if (!m_bConnectEventFired) {
            log = true;
            if (m_bConnector) {
                m_bConnectEventFired = true;
                fire = true;
            }
        }
    }
    if (log) DetailLine("FAIL by invalid secure protocol");
    if (fire) {
        SetCodeError(kErrInvalidPacket);
        RaiseHostConnect(kErrInvalidPacket, ErrorText(kErrInvalidPacket));
    }
    CloseSecure();
}

bool ZarikSecureSessionBase::HandleNegotiation(const wisp::Variant& map) {
    // Each message is handled only by the role that expects it.
    if (m_bConnector) {
        VUQ_LOG(VUQ_LOG_ERROR, "Invalid Protocol Command : %d", kCmdNegotiation);
        return false;
    }
    {
        // One NEGOTIATION per session.
        Vuq_AutoLock lock(m_lock);
        if (m_bNegotiationReceived) {
            VUQ_LOG(VUQ_LOG_ERROR, "Invalid Protocol Command : %d", kCmdNegotiation);
            return false;
        }
        m_bNegotiationReceived = true;
    }
    Negotiation message;
    const char* badKey = nullptr;
    if (!ReadNegotiation(map, &message, &badKey)) {
        ProtocolError(badKey);
        return false;
    }
    DetailLine("Recv NEGOTIATION, ver=%d, lib=%s, key_len=%d", message.version, message.libDesc.c_str(),
               static_cast<int>(message.publicKey.size()));

    IZarikSecureKeyManager* manager = m_pHost != nullptr ? m_pHost->GetKeyManager() : nullptr;
    IZarikKeyExchangeCrypt* peerKey =
        manager != nullptr && manager->IsSecureLibLoaded() ? manager->CreateKeyExchangeCryptObject() : nullptr;
    int failure = 0;
    std::vector<uint8_t> encryptedKey;
    std::vector<uint8_t> signature;
    uint16_t keyLength = 0;
    if (m_pStreamCrypt == nullptr || peerKey == nullptr) {
        DetailLine("FAIL by null cyrpt object");
        failure = kErrNullCryptObject;
    } else if (m_strLibDesc != message.libDesc) {
        DetailLine("FAIL by diff-cryptlib, my_lib=%s, his_lib=%s", m_strLibDesc.c_str(), message.libDesc.c_str());
        failure = kErrDifferentLib;
    } else if (message.connectorNonce.size() != kConnectorNonceLength) {
        DetailLine("FAIL by invalid connector nonce, len=%d", static_cast<int>(message.connectorNonce.size()));
        failure = kErrInvalidPacket;
    } else if (!peerKey->ImportPublicKey(message.publicKey.data(), static_cast<uint32_t>(message.publicKey.size()))) {
        DetailLine("FAIL by import public-key");
        failure = kErrSessionKey;
    } else if (!manager->SetStreamCryptSalt(m_pStreamCrypt, message.connectorNonce.data(),
                                            static_cast<uint32_t>(message.connectorNonce.size())) ||
               !m_pStreamCrypt->GenerateKey()) {
        DetailLine("FAIL by generate key");
        failure = kErrSessionKey;
    } else {
        keyLength = m_pStreamCrypt->GetKeyLength();
        const uint32_t expected = peerKey->GetEncryptedSize(keyLength);
        encryptedKey.resize(expected);
        const uint32_t written =
            expected == 0 ? 0 : peerKey->Encrypt(m_pStreamCrypt->GetKey(), keyLength, encryptedKey.data());
        if (expected == 0 || written != expected || expected > 0xFFFF) {
            DetailLine("FAIL by encrypt public, exp_len=%d, res_len=%d", static_cast<int>(expected),
                       static_cast<int>(written));
            failure = kErrSessionKey;
        }
    }
    if (failure == 0) {
        const char* peerId = GetInnerHisServiceId();
        const uint32_t idLength = peerId != nullptr ? static_cast<uint32_t>(std::strlen(peerId)) : 0;
        signature.resize(m_pStreamCrypt->GetEncryptedSize(idLength));
        if (signature.size() > 0xFFFF ||
            !m_pStreamCrypt->Encrypt(reinterpret_cast<const uint8_t*>(peerId != nullptr ? peerId : ""), idLength,
                                     signature.data())) {
            // A signature that cannot be made would only fail at the peer.
            DetailLine("FAIL by generate key");
            failure = kErrSessionKey;
        }
    }
    if (failure != 0) {
        const std::vector<uint8_t> answer = BuildNegotiationResFailure(failure);
        SendNegotiationBytes(answer.data(), static_cast<uint32_t>(answer.size()));
        if (peerKey != nullptr) peerKey->Release();
        CloseSecure();
        return true;
    }
    const std::vector<uint8_t> answer =
        BuildNegotiationRes(keyLength, encryptedKey.data(), static_cast<uint16_t>(encryptedKey.size()),
                            signature.data(), static_cast<uint16_t>(signature.size()));
    {
        Vuq_AutoLock lock(m_lock);
        m_bNegotiationAnswered = true;
    }
    const bool sent = SendNegotiationBytes(answer.data(), static_cast<uint32_t>(answer.size()));
    DetailLine("Send NEGOTIATION_RES(%d), ver=%d, key_len=%d, auth_len=%d", sent ? 1 : 0, kProtocolVersion, keyLength,
               static_cast<int>(signature.size()));
    peerKey->Release();
    return true;
}

bool ZarikSecureSessionBase::HandleNegotiationRes(const wisp::Variant& map) {
    if (!m_bConnector) {
        VUQ_LOG(VUQ_LOG_ERROR, "Invalid Protocol Command : %d", kCmdNegotiationRes);
        return false;
    }
    NegotiationRes message;
    const char* badKey = nullptr;
    if (!ReadNegotiationRes(map, &message, &badKey)) {
        ProtocolError(badKey);
        return false;
    }
    if (message.resultCode != 0) {
        // A code outside the table (negative ones too) is reported as an
        // invalid negotiation packet: its text is never read from past the table.
        const int code = message.resultCode >= 201 && message.resultCode <= 208 ? message.resultCode
                                                                                  : kErrInvalidPacket;
        bool fire = false;
        {
            Vuq_AutoLock lock(m_lock);
            if (!m_bConnectEventFired) {
                m_bConnectEventFired = true;
                fire = true;
            }
        }
        if (fire) {
            SetCodeError(code);
            DetailLine("FAIL by recv NEGOTIATION_RES fail, ver=%d, his_errcode:%d, %s\n", message.version,
                       message.resultCode, ErrorText(code));
            RaiseHostConnect(code, ErrorText(code));
            CloseSecure();
        }
        return true;
    }
    DetailLine("Recv NEGOTIATION_RES, ver=%d, keylen=%d, enc=%d, auth=%d", message.version, message.sessionKeyLength,
               static_cast<int>(message.encryptedKey.size()), static_cast<int>(message.signature.size()));

    IZarikSecureKeyManager* manager = m_pHost->GetKeyManager();
    IZarikKeyExchangeCrypt* keyExchange = manager != nullptr ? manager->GetKeyExchangeObject() : nullptr;
    std::vector<uint8_t> sessionKey(message.encryptedKey.size());
    const uint16_t decrypted =
        keyExchange != nullptr && !message.encryptedKey.empty()
            ? keyExchange->Decrypt(message.encryptedKey.data(), static_cast<uint32_t>(message.encryptedKey.size()),
                                   sessionKey.data())
            : 0;
    if (manager != nullptr) manager->ReleaseKeyExchangeObject();

    bool ok = false;
    if (m_pStreamCrypt == nullptr) {
        DetailLine("FAIL by null cyrpt object");
    } else if (decrypted != message.sessionKeyLength || decrypted != m_pStreamCrypt->GetKeyLength()) {
        DetailLine("FAIL by invalid session-key (diff keylen), recv=%d, dec=%d", static_cast<int>(decrypted),
                   message.sessionKeyLength);
    } else if (m_connectorNonce.size() != kConnectorNonceLength || manager == nullptr ||
               !manager->SetStreamCryptSalt(m_pStreamCrypt, m_connectorNonce.data(),
                                            static_cast<uint32_t>(m_connectorNonce.size())) ||
               !m_pStreamCrypt->ImportKey(sessionKey.data())) {
        DetailLine("FAIL by invalid session-key (import key)");
    } else {
        std::vector<uint8_t> id(message.signature.size() + 4, 0);
        if (message.signature.empty() ||
            !m_pStreamCrypt->Decrypt(message.signature.data(), static_cast<uint32_t>(message.signature.size()),
                                     id.data())) {
            DetailLine("FAIL by invalid session-key (decrypt)");
        } else {
            // The deciphered id has no terminating zero of its own: the text
            // ends at the first zero within the signature's bytes.
            const char* idText = reinterpret_cast<const char*>(id.data());
            const std::string myId = m_pHost->GetMyServiceId();
            const std::string decId(idText, strnlen(idText, message.signature.size()));
            if (decId != myId) {
                DetailLine("FAIL by invalid session-key (key auth), my_id=%s, dec_id=%s", myId.c_str(),
                           decId.c_str());
            } else {
                ok = true;
            }
        }
    }
    std::fill(sessionKey.begin(), sessionKey.end(), 0);

    {
        Vuq_AutoLock lock(m_lock);
        if (m_bConnectEventFired) return true;
        m_bConnectEventFired = true;
        if (ok) {
            m_bNegotiationComplete = true;
            if (m_hTimer != nullptr) m_pHost->GetSecureTimer()->KillTimer(m_hTimer);
        }
    }
    if (!ok) {
        SetCodeError(kErrExtractKey);
        const std::vector<uint8_t> answer = BuildCreatedSession(false);
        SendNegotiationBytes(answer.data(), static_cast<uint32_t>(answer.size()));
        RaiseHostConnect(kErrExtractKey, ErrorText(kErrExtractKey));
        CloseSecure();
        return true;
    }
    const std::vector<uint8_t> answer = BuildCreatedSession(true);
    const bool sent = SendNegotiationBytes(answer.data(), static_cast<uint32_t>(answer.size()));
    DetailLine("Send CREATED_SESSION(%d), res=%d", sent ? 1 : 0, 1);
    ZarikSecureInnerInfo* inner = GetInnerInfo();
    std::string connectingLog = inner != nullptr ? inner->GetConnectingLog() : std::string();
    DetailLine("SUCCESS: %s", connectingLog.c_str());
    const std::string secured = "Secured by " + m_strLibDesc;
    if (inner != nullptr) inner->AppendConnectingLog(secured.c_str());
    connectingLog += secured;
    Zarik::SetError(0, "%s", connectingLog.c_str());
    RaiseHostConnect(0, connectingLog.c_str());
    return true;
}

bool ZarikSecureSessionBase::HandleCreatedSession(const wisp::Variant& map) {
    {
        // Only after this acceptor handed out a session key, and only once.
        Vuq_AutoLock lock(m_lock);
        if (m_bConnector || !m_bNegotiationAnswered || m_bCreatedSessionReceived) {
            VUQ_LOG(VUQ_LOG_ERROR, "Invalid Protocol Command : %d", kCmdCreatedSession);
            return false;
        }
    }
    CreatedSession message;
    const char* badKey = nullptr;
    if (!ReadCreatedSession(map, &message, &badKey)) {
        ProtocolError(badKey);
        return false;
    }
    DetailLine("Recv CREATED_SESSION, ver=%d, res=%d", message.version, message.result ? 1 : 0);
    if (message.result) {
        Vuq_AutoLock lock(m_lock);
        m_bCreatedSessionReceived = true;
    } else {
        CloseSecure();
    }
    return true;
}

// ---------------------------------------------------------------------------
// Tunnel records

bool ZarikSecureSessionBase::TakeFirstRecord(const uint8_t* plain, uint32_t length) {
    {
        Vuq_AutoLock lock(m_lock);
        if (m_bConnector || m_bNegotiationComplete || !m_bCreatedSessionReceived) return false;
        m_bNegotiationComplete = true;
    }
    ZarikSecureInnerInfo* inner = GetInnerInfo();
    const int serviceKey = inner != nullptr ? inner->GetServiceKey() : 0;
    const char* peerId = GetInnerHisServiceId();
    DeliverAccepted(serviceKey, peerId != nullptr ? peerId : "", plain, length);
    if (!HasHostReceiver()) Vuq_Assert("m_pEventReceiver != 0", __FILE__, __LINE__);
    return true;
}

OrbalCore::_XMemory* ZarikSecureSessionBase::SealRecord(const void* data, int length, uint32_t* blockLength) {
    bool ready = false;
    {
        Vuq_AutoLock lock(m_lock);
        ZarikSecureInnerInfo* inner = GetInnerInfo();
        ready = m_bNegotiationComplete && inner != nullptr && inner->IsConnected();
    }
    if (!ready) {
        Zarik::SetError(kErrNotConnected, "ZARIK_ERR_NOTCONNECTED");
        return nullptr;
    }
    if (length < 0 || (data == nullptr && length > 0) || m_pStreamCrypt == nullptr) {
        SetCodeError(kErrCryptModule);
        return nullptr;
    }
    const uint32_t plainLength = static_cast<uint32_t>(length);
    const uint32_t n = m_pStreamCrypt->GetEncryptedSize(plainLength);
    const size_t headerSize = m_bTcp ? kTcpHeaderSize : kUdpHeaderSize;
    // A cipher that breaks its promise (or a UDP record over 16 bits) would
    // make a record the peer cannot read.
    if (n > kMaxRecordLength) {
        Zarik::SetError(kErrTooLarge, "ZARIK_ERR_EXCEED_ONCE_MAX_SEND_SIZE");
        return nullptr;
    }
    if (n < plainLength || n - plainLength > 255 || (!m_bTcp && n > 0xFFFF)) {
        SetCodeError(kErrCryptModule);
        return nullptr;
    }
    OrbalCore::_XMemory* block = OrbalCore::MemoryPool::Alloc(n + headerSize);
    if (block == nullptr) {
        SetCodeError(kErrCryptModule);
        return nullptr;
    }
    auto* bytes = static_cast<uint8_t*>(OrbalCore::MemoryPool::GetData(block));
    WriteTunnelHeader(bytes, m_bTcp, n, plainLength);
    if (!m_pStreamCrypt->Encrypt(static_cast<const uint8_t*>(data), plainLength, bytes + headerSize)) {
        OrbalCore::MemoryPool::Free(block);
        SetCodeError(kErrCryptModule);
        return nullptr;
    }
    *blockLength = static_cast<uint32_t>(n + headerSize);
    return block;
}

OrbalCore::_XMemory* ZarikSecureSessionBase::OpenRecord(const uint8_t* cipher, uint32_t cipherLength,
                                                       uint32_t plainLength) {
    // The padding count travels outside the ciphertext: a changed one must
    // not make the host read bytes the cipher never wrote.
    if (m_pStreamCrypt == nullptr || m_pStreamCrypt->GetEncryptedSize(plainLength) != cipherLength) return nullptr;
    OrbalCore::_XMemory* block = OrbalCore::MemoryPool::Alloc(cipherLength > 0 ? cipherLength : 1);
    if (block == nullptr) return nullptr;
    if (!m_pStreamCrypt->Decrypt(cipher, cipherLength, static_cast<uint8_t*>(OrbalCore::MemoryPool::GetData(block)))) {
        OrbalCore::MemoryPool::Free(block);
        return nullptr;
    }
    return block;
}

void ZarikSecureSessionBase::CloseForBadRecord(const char* why) {
    if (why != nullptr) VUQ_LOG(VUQ_LOG_ERROR, "%s", why);
    DetailLine("Closed by wrong recv tunneling packet");
    {
        Vuq_AutoLock lock(m_lock);
        if (m_nCloseCode == 0) {
            m_nCloseCode = kErrInvalidPacket;
            m_strCloseText = ErrorText(kErrInvalidPacket);
        }
    }
    SetCodeError(kErrInvalidPacket);
    CloseSecure();
}
