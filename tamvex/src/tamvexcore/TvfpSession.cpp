#include "tamvexcore/TvfpSession.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "OrbalCore/Threading.h"
#include "OrbalFlow/OrbalFlow.h"
#include "OrbalWire/Link.h"
#include "VuqBase/Vuq_Log.h"

namespace {

// The error code of the calling thread's last refused Connect.
thread_local int t_lastConnectError = 0;

// Connect class, local port, address reuse and the unused argument of the
// connector: trackers are servers, reached from any local port.
constexpr int kConnectPriority = NORMAL_SERVER;

}  // namespace

TvfpSession::TvfpSession() = default;

TvfpSession::~TvfpSession() {
    if (m_hConnectItem.load() != nullptr) {
        Vuq_Assert("m_hConnectItem == NULL", __FILE__, __LINE__);
        while (m_hConnectItem.load() != nullptr) OrbalCore::Threading::Sleep(10);
    }
    if (IOrbalSession* session = m_pOrbalSession.load()) session->Release();
    m_recvBuffer.Free();
}

long TvfpSession::AddRef() { return m_nRef.fetch_add(1) + 1; }

long TvfpSession::Release() {
    const long count = m_nRef.fetch_sub(1) - 1;
    if (count == 0) delete this;
    return count;
}

int TvfpSession::GetLastError() { return t_lastConnectError; }

bool TvfpSession::Connect(const char* host, uint16_t port) {
    // A session connects once: a held connection counts as a started one.
    if (m_hConnectItem.load() != nullptr || m_pOrbalSession.load() != nullptr || m_pConnector == nullptr) {
        return false;
    }
    if (host == nullptr) host = "";
    // The connect's reference is taken before the request exists: a failed
    // result may arrive, and release it, before the connector returns.
    AddRef();
    OrbalConnectItem* item = m_pConnector->Connect(host, port, this, kConnectPriority, 0, false, -1);
    const size_t length = std::min(std::strlen(host), kHostTextSize - 1);
    std::memcpy(m_szHost, host, length);
    m_szHost[length] = '\0';
    if (item == nullptr) {
        t_lastConnectError = m_pConnector->GetLastErrorCode();
        Release();
        return false;
    }
    m_hConnectItem.store(item);
    return true;
}

void TvfpSession::OrbalConnector_OnConnectResult(IOrbalConnector*, OrbalConnectItem* item, IOrbalSession* session,
                                                 int code) {
    // The result can arrive before Connect has stored the request.
    while (m_hConnectItem.load() == nullptr) OrbalCore::Threading::Sleep(1);
    if (m_pOrbalSession.load() != nullptr) Vuq_Assert("m_pOrbalSession == NULL", __FILE__, __LINE__);
    if (m_hConnectItem.load() != item) Vuq_Assert("m_hConnectItem == hItem", __FILE__, __LINE__);

    if (session != nullptr) {
        session->AddRef();
        session->SetEvents(this);
        m_pOrbalSession.store(session);
        // Cleared before the owner hears of it, so that a Close from inside
        // the event finds no pending connect to wait for. The connect's
        // reference now belongs to the connection.
        m_hConnectItem.store(nullptr);
        if (m_pEvents != nullptr) m_pEvents->TvfpSession_OnConnect(this, 0);
        return;
    }
    m_hConnectItem.store(nullptr);
    if (m_pEvents != nullptr) m_pEvents->TvfpSession_OnConnect(this, code != 0 ? code : -1);
    Release();  // the connect's
}

void TvfpSession::Close() {
    OrbalConnectItem* item = m_hConnectItem.load();
    if (item != nullptr && m_pConnector != nullptr && m_pConnector->Cancel(item)) return;
    // The result is being delivered: wait until it is handled.
    while (m_hConnectItem.load() != nullptr) OrbalCore::Threading::Sleep(10);
    if (IOrbalSession* session = m_pOrbalSession.load()) session->Close();
}

bool TvfpSession::Send(const TvfpPacket& packet) {
    IOrbalSession* session = m_pOrbalSession.load();
    if (session == nullptr) return false;
    uint8_t buffer[kSendBufferSize];
    const int length = packet.Build(buffer, sizeof buffer);
    if (length < 0) return false;
    return session->Send(buffer, length);
}

int TvfpSession::OrbalSession_OnRecv(IOrbalSession* session) {
    OrbalWire::Link::_THandle* link = session->GetLink();
    if (link == nullptr) return 0;
    AddRef();  // the receiver may let go of the session from inside an event
    OrbalFlow::_THandle* stream = OrbalWire::Link::LockReadStream(link);
    if (stream != nullptr) {
        const int length = OrbalFlow::GetLength(stream);
        if (length > 0) {
            if (!m_bRefusing.load()) {
                const uint32_t at = m_recvBuffer.GetLength();
                m_recvBuffer.Reserve(at + static_cast<uint32_t>(length));
                OrbalFlow::Read(stream, m_recvBuffer.GetBuffer() + at, length);
                m_recvBuffer.SetLength(at + static_cast<uint32_t>(length));
            } else {
                OrbalFlow::RemoveLeft(stream, length);
            }
        }
    }
    OrbalWire::Link::UnlockReadStream(link);

    if (!m_bRefusing.load() && m_recvBuffer.GetLength() > 0 && !DeliverPackets()) {
        m_bRefusing.store(true);
        m_recvBuffer.SetLength(0);
        session->Close();
    }
    Release();
    return 0;
}

bool TvfpSession::DeliverPackets() {
    const uint32_t total = m_recvBuffer.GetLength();
    uint32_t p = 0;
    while (p < total) {
        TvfpPacket packet;  // a fresh record for every packet
        TvfpPacket::ParseFailure failure = TvfpPacket::ParseFailure::kNone;
        const uint32_t rest = total - p;
        const int used = packet.Parse(m_recvBuffer.GetBuffer() + p, rest > INT_MAX ? INT_MAX : static_cast<int>(rest),
                                      &failure);
        if (used > 0) {
            p += static_cast<uint32_t>(used);
            const bool keep = m_pEvents == nullptr || m_pEvents->TvfpSession_OnRecvPacket(this, &packet);
            if (!keep) return false;
            continue;
        }
        if (failure == TvfpPacket::ParseFailure::kMalformed) {
            VUQ_LOG(VUQ_LOG_ERROR, "TvfpSession: malformed packet from [%s], closing", m_szHost);
            return false;
        }
        if (rest > kMaxPendingBytes) {
            VUQ_LOG(VUQ_LOG_ERROR, "TvfpSession: %u bytes without a packet from [%s], closing", rest, m_szHost);
            return false;
        }
        break;
    }
    // The unparsed rest moves to the start; an empty buffer keeps its memory.
    if (p == total) {
        m_recvBuffer.SetLength(0);
    } else if (p > 0) {
        m_recvBuffer.RemoveLeft(p);
    }
    return true;
}

void TvfpSession::OrbalSession_OnClose(IOrbalSession*, int error) {
    if (m_pEvents != nullptr) m_pEvents->TvfpSession_OnClose(this, error);
    Release();  // the connection's
}

void TvfpSession::OrbalSession_OnSent(IOrbalSession*) {}
