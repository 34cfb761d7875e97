#include "vuqorbaladapter/OrbalAcceptor.h"

#include "plat/host.h"
#include "plat/ioport.h"
#include "plat/socket.h"

namespace {

// Whether `port` is held by another socket: the acceptor reports every
// listen failure alike, so the cause is asked of a bind of our own.
bool IsPortBusy(uint16_t port, bool reuse) {
    const int probe = plat::SocketOpen(plat::SockType::kStream);
    if (probe == plat::kInvalidSocket) return false;
    if (reuse) plat::SocketSetOption(probe, plat::SockOption::kReuseAddr, 1);
    plat::SockAddrIn address;
    address.family = plat::kAfInet;
    address.port = plat::HostToNet16(port);
    const bool busy = plat::SocketBind(probe, address) != 0 && plat::GetLastError() == plat::ioerr::kWsaEaddrinuse;
    plat::SocketClose(probe);
    return busy;
}

void OnLinkReceived(OrbalWire::Acceptor::_THandle*, OrbalWire::Link::_THandle* link, void*) {
    OrbalSession::OnLinkReceived(link);
}
void OnLinkSent(OrbalWire::Acceptor::_THandle*, OrbalWire::Link::_THandle* link, void*) {
    OrbalSession::OnLinkSent(link);
}
void OnLinkClosed(OrbalWire::Acceptor::_THandle*, OrbalWire::Link::_THandle* link, void*) {
    OrbalSession::OnLinkClosed(link);
}

}  // namespace

void OrbalAcceptor::Release() { delete this; }

bool OrbalAcceptor::StartListen(uint16_t& port, OrbalCore::ThreadPool::_THandle* pool, bool reuse) {
    if (m_hAcceptor != nullptr) return false;
    m_hAcceptor = OrbalWire::Acceptor::CreateHandle(pool);
    if (m_hAcceptor == nullptr) return false;
    OrbalWire::Acceptor::SetOnAccepted(m_hAcceptor, &OrbalAcceptor::OnAccepted, this);
    OrbalWire::Acceptor::SetOnReceived(m_hAcceptor, &OnLinkReceived, this);
    OrbalWire::Acceptor::SetOnClosed(m_hAcceptor, &OnLinkClosed, this);
    OrbalWire::Acceptor::SetOnSent(m_hAcceptor, &OnLinkSent, this);
    for (uint32_t tried = 0; tried <= 0xFFFF; ++tried) {
        if (!OrbalWire::Acceptor::SetDefaultPort(m_hAcceptor, port, reuse)) return false;
        if (OrbalWire::Acceptor::Start(m_hAcceptor)) return true;
        // Port 0 asks the system for a free port: nothing to walk.
        if (port == 0 || !IsPortBusy(port, reuse)) return false;
        ++port;
    }
    return false;
}

void OrbalAcceptor::Stop() {
    if (m_hAcceptor == nullptr) return;
    OrbalWire::Acceptor::DestroyHandle(m_hAcceptor);
    m_hAcceptor = nullptr;
}

void OrbalAcceptor::OnAccepted(OrbalWire::Acceptor::_THandle*, OrbalWire::Link::_THandle* link, void* user) {
    auto* self = static_cast<OrbalAcceptor*>(user);
    auto* session = new OrbalSession(link);
    if (self->m_pEvents != nullptr) self->m_pEvents->OrbalAcceptor_OnAccepted(session);
    session->PostFirstReceives();
}
