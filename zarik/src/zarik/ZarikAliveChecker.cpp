#include "zarik/ZarikAliveChecker.h"

#include "VuqBase/QuorReader.h"
#include "VuqBase/QuorWriter.h"
#include "VuqBase/Vuq_Log.h"
#include "vuqorbaladapter/OrbalUdpSession.h"

ZarikAliveChecker::~ZarikAliveChecker() { StopSession(); }

void ZarikAliveChecker::StopSession() {
    if (m_pUdpSession == nullptr) return;
    m_pUdpSession->StopAndWait();
    m_pUdpSession->Release();
    m_pUdpSession = nullptr;
}

bool ZarikAliveChecker::Start(OrbalCore::ThreadPool::_THandle* pool, const char* serviceId, uint16_t port) {
    StopSession();
    m_strServiceId = serviceId != nullptr ? serviceId : "";
    OrbalUdpSession* session = OrbalUdpSession::Create(pool);
    if (session == nullptr) return false;
    session->SetEvents(this);
    m_pUdpSession = session;
    // Port 0: any free port (GetPort then tells which).
    return port == 0 ? session->BindAnyPort() : session->Bind(port, nullptr, false);
}

uint16_t ZarikAliveChecker::GetPort() { return m_pUdpSession != nullptr ? m_pUdpSession->GetPort() : 0; }

long ZarikAliveChecker::AddRef() { return ++m_lRefCount; }

long ZarikAliveChecker::Release() {
    const long left = --m_lRefCount;
    if (left == 0) delete this;
    return left;
}

std::string ZarikAliveChecker::BuildPacket(uint16_t command, const char* text6, const char* text7, uint32_t trid) {
    QuorWriter writer;
    writer.Build(command, text6, text7, trid, 0, false);
    return std::string(writer.GetData(), writer.GetLength());
}

int ZarikAliveChecker::SendPing(const char* targetServiceId, const char* ip, uint16_t port,
                                _IZarikAliveChecker_ResultHandler* handler) {
    const int transactionId = ++m_lTransaction;
    {
        Vuq_AutoLock lock(m_lock);
        m_handlers[transactionId] = handler;
    }
    const std::string ping =
        BuildPacket(kCommandPing, m_strServiceId.c_str(), targetServiceId, static_cast<uint32_t>(transactionId));
    if (m_pUdpSession != nullptr) {
        m_pUdpSession->SendTo(ping.data(), static_cast<uint32_t>(ping.size()), ip, port);
    }
    return transactionId;
}

void ZarikAliveChecker::CancelPing(int transactionId) {
    Vuq_AutoLock lock(m_lock);
    m_handlers.erase(transactionId);
}

size_t ZarikAliveChecker::GetPendingPingCount() {
    Vuq_AutoLock lock(m_lock);
    return m_handlers.size();
}

void ZarikAliveChecker::OrbalUdpSession_OnRecvFrom(IOrbalUdpSession*, OrbalCore::_XMemory* block, uint32_t bytes,
                                                   const char* fromIp, uint16_t fromPort) {
    const uint32_t size = OrbalCore::MemoryPool::GetSize(block);
    OnDatagram(static_cast<const uint8_t*>(OrbalCore::MemoryPool::GetData(block)), bytes < size ? bytes : size, fromIp,
               fromPort);
}

void ZarikAliveChecker::OnDatagram(const uint8_t* data, uint32_t length, const char* fromIp, uint16_t fromPort) {
    if (data == nullptr || length == 0) return;
    QuorReader reader;
    const int headerLength = reader.Parse(data, length);
    if (headerLength <= 0) return;  // not a whole packet
    const uint16_t command = reader.GetCmmd();
    const uint32_t trid = reader.GetTrID();
    if (command == kCommandPing) {
        const char* sender = reader.GetField6Text();
        const std::string pong = BuildPacket(kCommandPong, m_strServiceId.c_str(), sender, trid);
        if (m_pUdpSession != nullptr && fromIp != nullptr) {
            m_pUdpSession->SendTo(pong.data(), static_cast<uint32_t>(pong.size()), fromIp, fromPort);
        }
        return;
    }
    if (command == kCommandPong) {
        const char* peer = reader.GetField6Text();
        Vuq_AutoLock lock(m_lock);
        auto found = m_handlers.find(static_cast<int>(trid));
        if (found == m_handlers.end()) return;
        _IZarikAliveChecker_ResultHandler* handler = found->second;
        m_handlers.erase(found);
        if (handler != nullptr) {
            handler->ZarikAliveChecker_OnReceivePong(static_cast<int>(trid), peer != nullptr ? peer : "",
                                                     fromIp != nullptr ? fromIp : "", fromPort);
        }
    }
}
