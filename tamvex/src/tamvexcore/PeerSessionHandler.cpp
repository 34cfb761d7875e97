#include "tamvexcore/PeerSessionHandler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "OrbalCore/MemoryPool.h"
#include "VuqBase/Vuq_Log.h"
#include "tamvexcore/TamvexConfig.h"
#include "tamvexcore/TamvexContentFile.h"
#include "tamvexcore/TamvexMetaFile.h"

const char PeerSessionHandler::kProtocolName[20] = "Tamvex     protocol";

namespace {

uint32_t Get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void PutAt(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t bytes[4];
    PutAt(bytes, v);
    out.insert(out.end(), bytes, bytes + 4);
}

// Appends one message: its length, its id, the numbers, then the data.
void AppendMessage(std::vector<uint8_t>& out, uint8_t id, const std::vector<uint32_t>& numbers, const uint8_t* data,
                   uint32_t dataLength) {
    Put32(out, static_cast<uint32_t>(1 + numbers.size() * 4 + dataLength));
    out.push_back(id);
    for (uint32_t n : numbers) Put32(out, n);
    if (dataLength > 0) out.insert(out.end(), data, data + dataLength);
}

}  // namespace

#define PEER_ERROR(fmt, ...) \
    VUQ_LOG(VUQ_LOG_ERROR, fmt " (this=%p), remote=[%s:%d]", ##__VA_ARGS__, static_cast<void*>(this), \
            m_remoteAddress, static_cast<int>(m_remotePort))

PeerSessionHandler::PeerSessionHandler(_IPeerSessionEvents* events, const TamvexMetaFile* meta,
                                       const TamvexConfig* settings, IPieceSliceSelector* selector,
                                       const char* ownPeerId)
    : m_pEvents(events), m_pMeta(meta), m_pSettings(settings), m_pSelector(selector) {
    if (ownPeerId != nullptr) std::strncpy(m_ownPeerId, ownPeerId, 20);
}

PeerSessionHandler::~PeerSessionHandler() {
    if (m_pZarikP2PSession != nullptr) {
        m_pZarikP2PSession->SetEvents(nullptr);
        m_pZarikP2PSession->Release();
    }
}

uint32_t PeerSessionHandler::SliceSize() const {
    const uint32_t size = m_pSettings != nullptr ? m_pSettings->GetSliceSize() : 0;
    return size != 0 ? size : kDefaultSliceSize;
}

uint32_t PeerSessionHandler::PieceCount() const {
    return m_pMeta != nullptr && m_pMeta->GetPieceCount() > 0 ? static_cast<uint32_t>(m_pMeta->GetPieceCount()) : 0;
}

size_t PeerSessionHandler::GetPendingUploadCount() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_listRecvRequestItem.size();
}

size_t PeerSessionHandler::GetSentRequestCount() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_sentRequests.size();
}

bool PeerSessionHandler::Connect(const PeerRecord& peer, IZarikTcpSession* session) {
    if (m_state != READY || m_pZarikP2PSession != nullptr) Vuq_Assert("m_state == READY", __FILE__, __LINE__);
    if (session == nullptr || m_pZarikP2PSession != nullptr) return false;
    m_bAccepted = false;
    m_pZarikP2PSession = session;
    session->AddRef();
    session->SetEvents(this);
    char target[1025];
    std::snprintf(target, sizeof target, "%s:%d TAMVEX %s", peer.m_address, static_cast<int>(peer.m_port),
                  peer.m_peerId);
    m_state = CONNECTING;
    if (!session->Connect(target, 1)) return false;
    m_remotePeer = peer;
    std::snprintf(m_remoteAddress, sizeof m_remoteAddress, "%s", peer.m_address);
    m_remotePort = peer.m_port;
    return true;
}

void PeerSessionHandler::AttachAcceptedSession(IZarikTcpSession* session, const uint8_t* data, int length) {
    if (m_pZarikP2PSession != nullptr || session == nullptr) {
        Vuq_Assert("m_pZarikP2PSession == NULL", __FILE__, __LINE__);
        return;
    }
    m_bAccepted = true;
    m_pZarikP2PSession = session;
    session->AddRef();
    session->SetEvents(this);
    uint16_t port = 0;
    int family = 0;
    if (session->GetRemoteAddress(&port, m_remoteAddress, sizeof m_remoteAddress, &family)) m_remotePort = port;
    m_remoteAddress[sizeof m_remoteAddress - 1] = '\0';
    SendHandshake();
    m_state = PEERID_SENT;
    if (length > 0 && data != nullptr && !ReceiveBytes(data, static_cast<size_t>(length))) CloseSession();
}

void PeerSessionHandler::SendHandshake() {
    uint8_t h[kHandshakeSize] = {};
    h[0] = 19;
    std::memcpy(h + 1, kProtocolName, 19);
    h[27] = 1;
    if (m_pMeta != nullptr) std::memcpy(h + 28, m_pMeta->GetInfoHash(), 20);
    std::memcpy(h + 48, m_ownPeerId, 20);
    if (m_pZarikP2PSession != nullptr) m_pZarikP2PSession->Send(h, kHandshakeSize);
}

void PeerSessionHandler::ZarikTcpSession_OnConnect(IZarikTcpSession*, int error, const char*) {
    if (error == 0) {
        m_state = HANDSHAKE_SENT;
        SendHandshake();
        m_state = PEERID_SENT;
        return;
    }
    if (!m_bDetached && m_pEvents != nullptr) {
        m_pEvents->PeerSessionEvent_OnConnectFail(this, error);
        m_pEvents->PeerSessionEvent_OnClose(this, error);
    }
}

void PeerSessionHandler::ZarikTcpSession_OnRecv(IZarikTcpSession* session) {
    if (session == nullptr) return;
    // Read straight behind the bytes not yet parsed: one copy out of the
    // session's stream.
    if (IZarikStream* stream = session->LockReadStream()) {
        const int length = stream->GetLength();
        if (length > 0) {
            const size_t kept = m_recvBuffer.size();
            m_recvBuffer.resize(kept + static_cast<size_t>(length));
            const int got = stream->Read(m_recvBuffer.data() + kept, length);
            m_recvBuffer.resize(kept + (got > 0 ? static_cast<size_t>(got) : 0));
            if (got > 0) m_bytesArrived += static_cast<uint64_t>(got);
        }
    }
    session->UnlockReadStream();
    if (!ParseRecvBuffer()) CloseSession();
}

void PeerSessionHandler::ZarikTcpSession_OnClose(IZarikTcpSession*, int error, const char*) {
    if (!m_bDetached && m_pEvents != nullptr) m_pEvents->PeerSessionEvent_OnClose(this, error);
}

void PeerSessionHandler::CloseSession() {
    if (m_pZarikP2PSession != nullptr) m_pZarikP2PSession->Close();
}

bool PeerSessionHandler::ReceiveBytes(const uint8_t* data, size_t length) {
    if (length > 0) m_recvBuffer.insert(m_recvBuffer.end(), data, data + length);
    return ParseRecvBuffer();
}

void PeerSessionHandler::Authenticated() {
    m_state = AUTH_COMPLETE;
    m_remotePieces.Assign(PieceCount(), nullptr);
    if (m_pEvents != nullptr) m_pEvents->PeerSessionEvent_OnAuthComplete(this);
}

bool PeerSessionHandler::ParseRecvBuffer() {
    // Parsed in a buffer of its own: messages are handed on in place, and
    // nothing the job does meanwhile can move the bytes under them.
    std::vector<uint8_t> buffer;
    buffer.swap(m_recvBuffer);
    const bool ok = ParseBuffer(buffer);
    if (!m_recvBuffer.empty()) buffer.insert(buffer.end(), m_recvBuffer.begin(), m_recvBuffer.end());
    m_recvBuffer.swap(buffer);
    return ok;
}

bool PeerSessionHandler::ParseBuffer(std::vector<uint8_t>& bytes) {
    size_t used = 0;
    const size_t total = bytes.size();
    if (m_bAccepted && m_state == PEERID_SENT) {
        // The peer id may arrive in pieces: wait for all 20 bytes.
        if (total < 20) return true;
        if (m_remotePeer.m_peerId[0] != '\0') Vuq_Assert("m_remotePeer.m_peerId is empty", __FILE__, __LINE__);
        std::memcpy(m_remotePeer.m_peerId, bytes.data(), 20);
        m_remotePeer.m_peerId[20] = '\0';
        used = 20;
        Authenticated();
    } else if (!m_bAccepted && (m_state == HANDSHAKE_SENT || m_state == PEERID_SENT)) {
        if (total < static_cast<size_t>(kHandshakeSize)) return true;
        const uint8_t* h = bytes.data();
        if (h[0] != 19) {
            PEER_ERROR("invalid PROTOCOLNAME_LEN");
            return false;
        }
        if (std::memcmp(h + 1, kProtocolName, 19) != 0) {
            PEER_ERROR("invalid PROTOCOLNAME");
            return false;
        }
        if (m_pMeta == nullptr || std::memcmp(h + 28, m_pMeta->GetInfoHash(), 20) != 0) {
            PEER_ERROR("metainfo mismatch");
            return false;
        }
        if (m_remotePeer.m_peerId[0] != '\0') {
            if (std::strncmp(m_remotePeer.m_peerId, reinterpret_cast<const char*>(h + 48), 20) != 0) return false;
        } else {
            std::memcpy(m_remotePeer.m_peerId, h + 48, 20);
            m_remotePeer.m_peerId[20] = '\0';
        }
        if (m_state == HANDSHAKE_SENT) {
            if (m_pZarikP2PSession != nullptr) m_pZarikP2PSession->Send(m_ownPeerId, 20);
            m_state = PEERID_SENT;
        }
        used = kHandshakeSize;
        Authenticated();
    }
    if (used == total) {
        bytes.clear();
        return true;
    }
    if (m_state != AUTH_COMPLETE) {
        VUQ_LOG(VUQ_LOG_ERROR, "invalid state(%d) (this=%p), remote=[%s:%d]", m_state.load(), static_cast<void*>(this),
                m_remoteAddress, static_cast<int>(m_remotePort));
        return false;
    }
    for (;;) {
        const size_t rest = bytes.size() - used;
        if (rest < 4) break;
        const uint32_t length = Get32(bytes.data() + used);
        if (length == 0) {
            used += 4;
            continue;
        }
        if (length > kMaxMessageLength) {
            PEER_ERROR("packet parse error");
            return false;
        }
        if (rest < length + 4u) break;
        const uint8_t* message = bytes.data() + used + 4;
        used += length + 4u;
        if (!DispatchMessage(message, length)) {
            PEER_ERROR("packet parse error");
            return false;
        }
    }
    if (bytes.size() - used >= kMaxUnparsed) {
        PEER_ERROR("packet max size over");
        return false;
    }
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(used));
    return true;
}

bool PeerSessionHandler::DispatchMessage(const uint8_t* m, uint32_t length) {
    const uint8_t id = m[0];
    const uint32_t pieces = PieceCount();
    auto tooShort = [&](const char* name, uint32_t minimum) {
        if (length >= minimum) return false;
        VUQ_LOG(VUQ_LOG_ERROR, "recv %s(%d), packet length(%d) invalid", name, static_cast<int>(id),
                static_cast<int>(length));
        return true;
    };
    switch (id) {
        case BT_CMMD_CHOKE:
            m_bPeerChoking = true;
            return true;
        case BT_CMMD_UNCHOKE:
            m_bPeerChoking = false;
            RequestPieceSlices();
            return true;
        case BT_CMMD_HAVE: {
            if (tooShort("BT_CMMD_HAVE", 5)) return false;
            const uint32_t index = Get32(m + 1);
            if (index >= pieces) {
                CloseSession();
                return false;
            }
            if (m_remotePieces.GetBit(index)) return true;
            m_remotePieces.SetBit(index, true);
            if (m_pSelector != nullptr && m_pSelector->IsDownloadComplete() && m_remotePieces.GetNumFalse() == 0) {
                CloseSession();
                return false;
            }
            if (m_pEvents != nullptr) m_pEvents->PeerSessionEvent_OnHave(this, index);
            return true;
        }
        case BT_CMMD_BITFIELD: {
            const uint32_t bytes = (pieces + 7) / 8;
            if (tooShort("BT_CMMD_BITFIELD", 1 + bytes)) return false;
            m_remotePieces.Assign(pieces, m + 1);
            // Bits past the piece count are not pieces.
            for (uint32_t i = 0; i < pieces; ++i) m_remotePieces.SetBit(i, m_remotePieces.GetBit(i));
            if (m_pSelector != nullptr && m_pSelector->IsDownloadComplete() && m_remotePieces.GetNumFalse() == 0) {
                CloseSession();
                return true;
            }
            if (m_pEvents != nullptr) m_pEvents->PeerSessionEvent_OnBitField(this, &m_remotePieces);
            return true;
        }
        case BT_CMMD_REQUEST: {
            if (tooShort("BT_CMMD_REQUEST", 13)) return false;
            const SliceKey key{Get32(m + 1), Get32(m + 5), Get32(m + 9)};
            if (key.index >= pieces || key.length == 0 || key.length > SliceSize()) return false;
            // The slice must lie inside its piece.
            const int32_t pieceSize = m_pMeta->GetPieceSize(static_cast<int32_t>(key.index));
            if (pieceSize <= 0 || uint64_t{key.begin} + key.length > static_cast<uint64_t>(pieceSize)) return false;
            if (m_bAmChoking) {
                SendRequestChoked(key.index, key.begin, key.length);
                return true;
            }
            const int read = ReadAndSendPiece(key);
            if (read == 0) {
                VUQ_LOG(VUQ_LOG_ERROR, "m_listRecvRequestItem.push_back()");
                std::lock_guard<std::recursive_mutex> guard(m_lock);
                m_listRecvRequestItem.push_back(key);
            } else if (read < 0) {
                PEER_ERROR("file IO error");
                return false;
            }
            return true;
        }
        case BT_CMMD_PIECE: {
            if (tooShort("BT_CMMD_PIECE", 9)) return false;
            const SliceKey key{Get32(m + 1), Get32(m + 5), length - 9};
            if (key.index >= pieces) return false;
            {
                std::lock_guard<std::recursive_mutex> guard(m_lock);
                auto it = m_sentRequests.find(key);
                if (it == m_sentRequests.end()) return false;
                m_sentRequests.erase(it);
            }
            if (m_pEvents != nullptr) {
                uint64_t chain = 0;
                const Vuq_SHA1::Context* after = HashReceivedSlice(key, m + 9, &chain);
                m_pEvents->PeerSessionEvent_OnPieceHashed(this, key.index, key.begin, key.length, m + 9, chain, after);
            }
            RequestPieceSlices();
            return true;
        }
        case BT_CMMD_CANCEL: {
            if (tooShort("BT_CMMD_CANCEL", 13)) return false;
            const SliceKey key{Get32(m + 1), Get32(m + 5), Get32(m + 9)};
            if (key.index >= pieces) return false;
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            auto it = std::find(m_listRecvRequestItem.begin(), m_listRecvRequestItem.end(), key);
            if (it != m_listRecvRequestItem.end()) m_listRecvRequestItem.erase(it);
            return true;
        }
        case BT_CMMD_REQUEST_CHOKED: {
            if (tooShort("BT_CMMD_REQUEST_CHOKED", 13)) return false;
            const SliceKey key{Get32(m + 1), Get32(m + 5), Get32(m + 9)};
            if (key.index >= pieces) return false;
            if (m_pSelector != nullptr) m_pSelector->CancelPieceSliceForPeer(this, key.index, key.begin, key.length);
            return true;
        }
        default:
            Vuq_Assert("unknown message id", __FILE__, __LINE__);
            return false;
    }
}

const Vuq_SHA1::Context* PeerSessionHandler::HashReceivedSlice(const SliceKey& key, const uint8_t* data,
                                                                uint64_t* chain) {
    *chain = 0;
    if (key.length == 0) return nullptr;
    ReceiveRun& run = m_recvRun;
    if (key.begin == 0) {
        run.piece = key.index;
        run.hashed = 0;
        run.chain = tamvex::NewHashRun();
        Vuq_SHA1::Begin(&run.context);
    } else if (run.chain == 0 || run.piece != key.index || run.hashed != key.begin) {
        // Not the next slice of the run: the job hashes what it writes.
        run.chain = 0;
        run.piece = UINT32_MAX;
        return nullptr;
    }
    Vuq_SHA1::Update(data, key.length, &run.context);
    run.hashed += key.length;
    *chain = run.chain;
    return &run.context;
}

void PeerSessionHandler::SendMessage(uint8_t id, const std::vector<uint32_t>& numbers, const uint8_t* data,
                                     uint32_t dataLength) {
    if (m_pZarikP2PSession == nullptr) return;
    std::vector<uint8_t> out;
    out.reserve(5 + numbers.size() * 4 + dataLength);
    AppendMessage(out, id, numbers, data, dataLength);
    m_pZarikP2PSession->Send(out.data(), static_cast<int>(out.size()));
}

void PeerSessionHandler::SendBitField(const BitField& pieces) {
    if (m_state != AUTH_COMPLETE) Vuq_Assert("m_state == AUTH_COMPLETE", __FILE__, __LINE__);
    SendMessage(BT_CMMD_BITFIELD, {}, pieces.GetBytes(), pieces.GetByteLength());
}

void PeerSessionHandler::SendChoke() {
    if (m_state != AUTH_COMPLETE) Vuq_Assert("m_state == AUTH_COMPLETE", __FILE__, __LINE__);
    m_bAmChoking = true;
    SendMessage(BT_CMMD_CHOKE, {}, nullptr, 0);
}

void PeerSessionHandler::SendUnchoke() {
    if (m_state != AUTH_COMPLETE) Vuq_Assert("m_state == AUTH_COMPLETE", __FILE__, __LINE__);
    m_bAmChoking = false;
    SendMessage(BT_CMMD_UNCHOKE, {}, nullptr, 0);
}

void PeerSessionHandler::SendHave(uint32_t index) {
    if (m_state != AUTH_COMPLETE) Vuq_Assert("m_state == AUTH_COMPLETE", __FILE__, __LINE__);
    SendMessage(BT_CMMD_HAVE, {index}, nullptr, 0);
}

void PeerSessionHandler::SendCancel(uint32_t index, uint32_t begin, uint32_t length) {
    if (m_state != AUTH_COMPLETE) Vuq_Assert("m_state == AUTH_COMPLETE", __FILE__, __LINE__);
    SendMessage(BT_CMMD_CANCEL, {index, begin, length}, nullptr, 0);
}

void PeerSessionHandler::SendRequest(const SliceKey& key) {
    if (m_state != AUTH_COMPLETE) Vuq_Assert("m_state == AUTH_COMPLETE", __FILE__, __LINE__);
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_sentRequests.insert(key);
    SendMessage(BT_CMMD_REQUEST, {key.index, key.begin, key.length}, nullptr, 0);
}

void PeerSessionHandler::SendPiece(uint32_t index, uint32_t begin, const uint8_t* data, uint32_t length) {
    SendMessage(BT_CMMD_PIECE, {index, begin}, data, length);
}

int PeerSessionHandler::ReadAndSendPiece(const SliceKey& key) {
    if (m_pSelector == nullptr) return -1;
    constexpr size_t kHeader = 4 + 1 + 8;  // length, id, index, begin
    const size_t size = kHeader + key.length;
    // Read into a block the link sends as it is: the bytes are copied once
    // on their way to the wire (from the file). Not zeroed: every byte is
    // read or written below before it is sent.
    OrbalCore::_XMemory* block = OrbalCore::MemoryPool::Alloc(size);
    if (block == nullptr) return 0;  // tried again on the next tick
    auto* message = static_cast<uint8_t*>(OrbalCore::MemoryPool::GetData(block));
    const int read = m_pSelector->ReadPieceSliceForPeer(this, key.index, key.begin, key.length, message + kHeader);
    if (read > 0) {
        PutAt(message, 1 + 8 + key.length);
        message[4] = BT_CMMD_PIECE;
        PutAt(message + 5, key.index);
        PutAt(message + 9, key.begin);
        IZarikTcpSession* session = m_pZarikP2PSession;
        // A session that cannot take a block (one that must transform the
        // bytes anyway) gets them copied.
        if (session != nullptr && !session->Send(block, static_cast<int>(size))) {
            session->Send(message, static_cast<int>(size));
        }
    }
    OrbalCore::MemoryPool::Free(block);
    return read;
}

void PeerSessionHandler::SendRequestChoked(uint32_t index, uint32_t begin, uint32_t length) {
    SendMessage(BT_CMMD_REQUEST_CHOKED, {index, begin, length}, nullptr, 0);
}

void PeerSessionHandler::SendKeepAlive() {
    static const uint8_t kEmpty[4] = {0, 0, 0, 0};
    if (m_pZarikP2PSession != nullptr) m_pZarikP2PSession->Send(kEmpty, sizeof kEmpty);
}

void PeerSessionHandler::RequestPieceSlices() {
    // Whether the job may ask peers at all (peer mode, seed only, suspended)
    // is the selector's answer.
    if (m_bPeerChoking || m_pSelector == nullptr) return;
    if (m_state != AUTH_COMPLETE) Vuq_Assert("m_state == AUTH_COMPLETE", __FILE__, __LINE__);
    // As many requests as the selector grants (the peer's request queue
    // length bounds them), in one send: a peer that has just unchoked us, or
    // whose queue has just grown, has its queue full at once instead of one
    // more request per slice it delivers.
    std::vector<uint8_t> out;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (;;) {
        SliceKey key{};
        if (!m_pSelector->RequirePieceSliceForPeer(this, SliceSize(), &key.index, &key.begin, &key.length)) break;
        m_sentRequests.insert(key);
        AppendMessage(out, BT_CMMD_REQUEST, {key.index, key.begin, key.length}, nullptr, 0);
    }
    if (!out.empty() && m_pZarikP2PSession != nullptr) m_pZarikP2PSession->Send(out.data(), static_cast<int>(out.size()));
}

bool PeerSessionHandler::ProcessRecvRequests() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    RequestPieceSlices();
    bool sent = false;
    while (!m_listRecvRequestItem.empty()) {
        const SliceKey key = m_listRecvRequestItem.front();
        if (m_bAmChoking) {
            SendRequestChoked(key.index, key.begin, key.length);
            m_listRecvRequestItem.pop_front();
            continue;
        }
        const int read = ReadAndSendPiece(key);
        if (read == 0) return sent;
        if (read < 0) {
            PEER_ERROR("file IO error");
            CloseSession();
            return sent;
        }
        m_listRecvRequestItem.pop_front();
        sent = true;
    }
    return sent;
}
