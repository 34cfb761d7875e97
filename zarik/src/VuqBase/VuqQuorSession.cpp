#include "VuqBase/VuqQuorSession.h"

#include <cstring>
#include <new>

#include "OrbalCore/Threading.h"
#include "OrbalFlow/OrbalFlow.h"
#include "OrbalWire/Address.h"
#include "VuqBase/QuorWriter.h"
#include "VuqBase/Vuq_Error.h"
#include "VuqBase/Vuq_Log.h"
#include "plat/thread.h"

namespace {

class QuorPacket final : public _IQuorPacket {
public:
    QuorPacket(QuorReader& reader, const uint8_t* raw, uint32_t rawLength)
        : m_reader(reader), m_raw(raw), m_rawLength(rawLength) {}
    uint16_t GetCMMD() override { return m_reader.GetCmmd(); }
    const uint8_t* GetBody() override { return m_raw + m_reader.GetTransportSize(); }
    uint32_t GetBodyDataLen() override { return m_reader.GetPayloadSize(); }
    uint32_t GetTrID() override { return m_reader.GetTrID(); }
    const char* GetField6Text() override { return m_reader.GetField6Text(); }
    const char* GetField7Text() override { return m_reader.GetField7Text(); }
    bool IsReply() override { return (m_reader.GetCmmd() & 0x8000) != 0; }
    const uint8_t* GetRawData() override { return m_raw; }
    uint32_t GetRawDataLen() override { return m_rawLength; }

private:
    QuorReader& m_reader;
    const uint8_t* m_raw;
    uint32_t m_rawLength;
};

}  // namespace

VuqQuorSession* VuqQuorSession::Create() {
    try {
        return new (std::nothrow) VuqQuorSession();
    } catch (const std::bad_alloc&) {
        return nullptr;  // the receive stream could not be made
    }
}

VuqQuorSession::~VuqQuorSession() {
    if (m_hItem != nullptr) Vuq_Assert("m_hItem == NULL", __FILE__, __LINE__);
    if (IOrbalSession* session = m_pOrbalSession.load()) session->Release();
    OrbalFlow::DestroyHandle(m_recv);
}

long VuqQuorSession::AddRef() { return m_nRef.fetch_add(1) + 1; }

long VuqQuorSession::Release() {
    const long count = m_nRef.fetch_sub(1) - 1;
    if (count == 0) delete this;
    return count;
}

bool VuqQuorSession::Connect(const char* host, uint16_t port, IOrbalConnector* queue, int priority,
                             uint16_t localPort, bool reuse, int unused) {
    if (m_pOrbalSession != nullptr) {
        VUQ_ASSERT(m_pOrbalSession == NULL);
        Vuq::SetLastError(-9);
        return false;
    }
    if (m_hItem != nullptr) {
        Vuq_Assert("m_hItem == NULL", __FILE__, __LINE__);
        Vuq::SetLastError(-10);
        return false;
    }
    m_pConnector = queue;
    m_szRemoteAddr[0] = '\0';
    m_remotePort = 0;
    AddRef();  // the connection's
    OrbalConnectItem* item = queue->Connect(host, port, this, priority, localPort, reuse, unused);
    if (item == nullptr) {
        // A refused request never gets a result: its reference goes now.
        Release();
        return false;
    }
    m_hItem = item;
    return true;
}

void VuqQuorSession::Hold(IOrbalSession* session) {
    session->AddRef();
    m_pOrbalSession = session;
    session->SetEvents(this);
    OrbalWire::Address::_THandle* remote = OrbalWire::Link::GetRemoteAddress(session->GetLink());
    if (remote == nullptr || !OrbalWire::Address::GetIPAddress(remote, m_szRemoteAddr, sizeof(m_szRemoteAddr)) ||
        !OrbalWire::Address::GetPort(remote, &m_remotePort)) {
        m_szRemoteAddr[0] = '\0';
        m_remotePort = 0;
    }
}

void VuqQuorSession::OrbalConnector_OnConnectResult(IOrbalConnector*, OrbalConnectItem* item,
                                                    IOrbalSession* session, int code) {
    VUQ_ASSERT(m_pOrbalSession == NULL);
    // The result may come before Connect has stored the handle.
    while (m_hItem == nullptr) OrbalCore::Threading::Sleep(1);
    if (m_hItem != item) Vuq_Assert("m_hItem == hItem", __FILE__, __LINE__);
    if (session != nullptr && code == 0) {
        Hold(session);
        m_hItem = nullptr;
        if (m_pEvents != nullptr) m_pEvents->VuqQuorSession_OnConnected(this, 0);
        if (m_bClosing) m_pOrbalSession.load()->Close();
        return;
    }
    m_hItem = nullptr;
    if (m_pEvents != nullptr) m_pEvents->VuqQuorSession_OnConnected(this, code != 0 ? code : -1);
    Release();
}

bool VuqQuorSession::Attach(IOrbalSession* session, const void* firstBytes, uint32_t length) {
    VUQ_ASSERT(m_pOrbalSession == NULL);
    Hold(session);
    AddRef();  // the connection's
    if (length > 0) {
        OrbalFlow::Clear(m_recv);
        OrbalFlow::Write(m_recv, firstBytes, static_cast<int>(length));
    }
    return true;
}

IOrbalSession* VuqQuorSession::Detach() {
    if (m_pOrbalSession == nullptr) {
        VUQ_ASSERT(m_pOrbalSession != NULL);
        return nullptr;
    }
    if (m_uEventFiringThreadId != plat::CurrentThreadId()) {
        Vuq_Assert("m_uEventFiringThreadId == GetCurrentThreadId()", __FILE__, __LINE__);
        return nullptr;
    }
    IOrbalSession* session = m_pOrbalSession;
    // The transport stops calling this session: its taker sets a sink of its
    // own, or closes it without one (its bytes wait in the link meanwhile).
    session->SetEvents(nullptr);
    session->Release();
    m_pOrbalSession = nullptr;
    Release();  // the connection's
    return session;
}

void VuqQuorSession::Close() {
    m_bClosing = true;
    OrbalConnectItem* item = m_hItem;
    if (item != nullptr && m_pConnector->Cancel(item)) return;
    if (IOrbalSession* session = m_pOrbalSession.load()) session->Close();
}

bool VuqQuorSession::GetRemoteAddress(uint16_t* port, char* address, uint32_t capacity) {
    if (m_szRemoteAddr[0] == '\0' || m_remotePort == 0 || capacity == 0) return false;
    *port = m_remotePort;
    std::strncpy(address, m_szRemoteAddr, capacity - 1);
    address[capacity - 1] = '\0';
    return true;
}

void VuqQuorSession::Send(uint16_t command, uint32_t trid, const void* body, uint32_t length, const char* text6,
                          const char* text7) {
    IOrbalSession* session = m_pOrbalSession;
    if (session == nullptr) return;
    QuorWriter writer;
#if defined(VUQ_VARIANT_TAMVEX)
    writer.Build(command, text6, text7, trid, length);
#else
    writer.Build(command, text6, text7, trid, length, false);
#endif
    // The packet is built in a pooled block, which the link queues by
    // reference: the body is copied once on its way to the socket.
    const auto header = static_cast<uint32_t>(writer.GetLength());
    OrbalCore::_XMemory* packet = OrbalCore::MemoryPool::Alloc(size_t{header} + length);
    if (packet == nullptr) return;
    auto* bytes = static_cast<uint8_t*>(OrbalCore::MemoryPool::GetData(packet));
    std::memcpy(bytes, writer.GetData(), header);
    if (length > 0) std::memcpy(bytes + header, body, length);
    session->Send(packet, static_cast<int>(header + length));
    OrbalCore::MemoryPool::Free(packet);
}

void VuqQuorSession::Send(uint16_t command, uint32_t trid, const void* body, uint32_t length) {
    Send(command, trid, body, length, nullptr, nullptr);
}

void VuqQuorSession::Send(uint16_t command, const void* body, uint32_t length, const char* text6,
                          const char* text7) {
    Send(command, 0, body, length, text6, text7);
}

void VuqQuorSession::Send(uint16_t command, const void* body, uint32_t length) {
    Send(command, 0, body, length, nullptr, nullptr);
}

template <class Call>
bool VuqQuorSession::Fire(Call call) {
    AddRef();
    m_uEventFiringThreadId = plat::CurrentThreadId();
    call();
    m_uEventFiringThreadId = 0;
    return Release() != 0;
}

int VuqQuorSession::OrbalSession_OnRecv(IOrbalSession* session) {
    OrbalWire::Link::_THandle* link = session->GetLink();
    if (link == nullptr) return 0;
    OrbalFlow::_THandle* stream = OrbalWire::Link::LockReadStream(link);
    if (stream != nullptr) {
        const int length = OrbalFlow::GetLength(stream);
        if (length > 0 && OrbalFlow::GetLength(m_recv) == 0) {
            OrbalFlow::Attach(m_recv, OrbalFlow::Detach(stream));
        } else if (length > 0 && OrbalFlow::Write(m_recv, OrbalFlow::GetXMemory(stream), length) == length) {
            OrbalFlow::Clear(stream);
        }
    }
    OrbalWire::Link::UnlockReadStream(link);
    if (Received() == 0) return 0;

    uint32_t p = 0;
    for (;;) {
        uint32_t consumed = 0;
        const bool alive = Fire([&] {
            if (m_pEvents != nullptr) {
                consumed = m_pEvents->VuqQuorSession_OnRecvRawData(this, ReceivedBytes() + p,
                                                                   Received() - p);
            }
        });
        if (!alive) return 0;
        if (consumed > Received() - p) {
            VUQ_ASSERT(false);
            VUQ_LOG(VUQ_LOG_ERROR,
                    "error : ulRecvBuffer_NextDataStartPos is invalid (this=%p), ulRecvBuffer_NextDataStartPos=%d, "
                    "m_recvBuffer.GetDataLen()=%d, remote=[%s:%d]",
                    static_cast<void*>(this), static_cast<int>(p + consumed),
                    static_cast<int>(Received()), m_szRemoteAddr, m_remotePort);
            Close();
            return 0;
        }
        p += consumed;
        if (p == Received()) break;

        int g = 0;
        const bool stillAlive = Fire([&] {
            const uint8_t* raw = ReceivedBytes() + p;
            const uint32_t rawLength = Received() - p;
            const int header = m_quorReader.Parse(raw, rawLength);
            if (header <= 0) {
                g = header;
                return;
            }
            VUQ_ASSERT(header == static_cast<int>(m_quorReader.GetTransportSize()));
            QuorPacket packet(m_quorReader, raw, rawLength);
            g = header + static_cast<int>(m_quorReader.GetPayloadSize());
            if (m_pEvents != nullptr) m_pEvents->VuqQuorSession_OnRecvPacket(this, &packet);
        });
        if (!stillAlive) return 0;
        if (g == 0) {
            if (Received() - p > kMaxUnparsed) {
                VUQ_LOG(VUQ_LOG_ERROR, "packet max size over (this=%p), remote=[%s:%d]", static_cast<void*>(this),
                        m_szRemoteAddr, m_remotePort);
                Close();
            }
            break;
        }
        if (g < 0) {
            VUQ_LOG(VUQ_LOG_ERROR, "packet parse error (this=%p), remote=[%s:%d]", static_cast<void*>(this),
                    m_szRemoteAddr, m_remotePort);
            Close();
            return 0;
        }
        p += static_cast<uint32_t>(g);
        if (p > Received()) {
            VUQ_LOG(VUQ_LOG_ERROR, "packet parse error 2 (this=%p), remote=[%s:%d]", static_cast<void*>(this),
                    m_szRemoteAddr, m_remotePort);
            Close();
            return 0;
        }
        if (p == Received()) break;
    }
    if (p > 0) OrbalFlow::RemoveLeft(m_recv, static_cast<int>(p));
    return 0;
}

void VuqQuorSession::OrbalSession_OnClose(IOrbalSession*, int error) {
    if (m_pEvents != nullptr) m_pEvents->VuqQuorSession_OnClose(this, error);
    Release();  // the connection's
}

void VuqQuorSession::OrbalSession_OnSent(IOrbalSession*) {
    if (m_pEvents == nullptr || m_pEvents->GetVersion() < 2) return;
    auto* sink = static_cast<_IVuqQuorSessionEvents2*>(m_pEvents);
    Fire([&] { sink->VuqQuorSession_OnSent(this); });
}
