#include "zarik/TcpListener.h"

#include <vector>

#include "VuqBase/Vuq_Log.h"
#include "plat/host.h"
#include "zarik/ZarikError.h"

TcpListener::~TcpListener() {
    StopListen();
    std::list<IVuqQuorSession*> left;
    {
        Vuq_AutoLock lock(m_listLock);
        left.swap(m_pendingSessions);
    }
    for (IVuqQuorSession* session : left) {
        session->SetEvents(nullptr);
        session->Close();
        session->Release();
    }
}

bool TcpListener::StartListen(uint16_t port, OrbalCore::ThreadPool::_THandle* pool) {
    if (m_pOrbalAcceptor != nullptr) {
        VUQ_ASSERT(m_pOrbalAcceptor == NULL);
        return false;
    }
    uint32_t lastError = 0;
    for (int tried = 0; tried < kListenTries; ++tried) {
        // An acceptor that failed once refuses every later start, so each
        // try gets a fresh one.
        auto* acceptor = new OrbalAcceptor();
        acceptor->SetEvents(this);
        uint16_t listenPort = static_cast<uint16_t>(port + tried);
        if (acceptor->StartListen(listenPort, pool, false)) {
            m_pOrbalAcceptor = acceptor;
            m_usListenPort = listenPort;
            return true;
        }
        lastError = plat::GetLastError();
        acceptor->Release();
    }
    Zarik::SetError(static_cast<int>(lastError), "m_pOrbalAcceptor->StartListen() fail, try count=%d. listen port=%d",
                    kListenTries, port);
    m_usListenPort = 0;
    return false;
}

void TcpListener::StopListen() {
    OrbalAcceptor* acceptor = m_pOrbalAcceptor;
    m_pOrbalAcceptor = nullptr;
    m_usListenPort = 0;
    // Closes the accepted connections; their close events empty the pending list.
    if (acceptor != nullptr) acceptor->Release();
}

size_t TcpListener::GetPendingCount() {
    Vuq_AutoLock lock(m_listLock);
    return m_pendingSessions.size();
}

bool TcpListener::RegisterReceiver(uint16_t command, _IZarikAcceptedSessionReceiver* receiver) {
    Vuq_AutoLock lock(m_receiversLock);
    return m_receivers.emplace(command, receiver).second;
}

bool TcpListener::UnregisterReceiver(uint16_t command, _IZarikAcceptedSessionReceiver* receiver) {
    Vuq_AutoLock lock(m_receiversLock);
    auto found = m_receivers.find(command);
    if (found == m_receivers.end() || found->second != receiver) return false;
    m_receivers.erase(found);
    return true;
}

void TcpListener::OrbalAcceptor_OnAccepted(IOrbalSession* orbalSession) {
    VuqQuorSession* session = VuqQuorSession::Create();
    if (session == nullptr) return;  // the connection closes with its last reference
    session->SetEvents(this);
    AdoptPending(session);
    session->Attach(orbalSession, nullptr, 0);
}

void TcpListener::AdoptPending(IVuqQuorSession* session) {
    Vuq_AutoLock lock(m_listLock);
    m_pendingSessions.push_back(session);
}

bool TcpListener::RemovePending(IVuqQuorSession* session) {
    Vuq_AutoLock lock(m_listLock);
    for (auto it = m_pendingSessions.begin(); it != m_pendingSessions.end(); ++it) {
        if (*it == session) {
            m_pendingSessions.erase(it);
            return true;
        }
    }
    return false;
}

void TcpListener::VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) {
    Vuq_AutoLock lock(m_receiversLock);
    auto found = m_receivers.find(packet->GetCMMD());
    if (found == m_receivers.end()) {
        VUQ_LOG(VUQ_LOG_INFO, "unregistered first packet 0x%04x: connection closed", packet->GetCMMD());
        session->Close();
        return;
    }
    // A session already handed over is no longer the listener's.
    if (!RemovePending(session)) return;
    found->second->OnAcceptedSession(session, packet);
    session->Release();
}

void TcpListener::VuqQuorSession_OnClose(IVuqQuorSession* session, int) {
    if (RemovePending(session)) session->Release();
}
