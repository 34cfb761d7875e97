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

// A port the system reports free right now, 0 when none could be had. The
// acceptor has no "any port" binding (port 0 removes its default binding),
// so the system's choice is asked of a bind of our own and then listened on.
uint16_t SystemChosenPort(bool reuse) {
    const int probe = plat::SocketOpen(plat::SockType::kStream);
    if (probe == plat::kInvalidSocket) return 0;
    if (reuse) plat::SocketSetOption(probe, plat::SockOption::kReuseAddr, 1);
    plat::SockAddrIn address;
    address.family = plat::kAfInet;
    address.port = 0;
    plat::SockAddrIn bound;
    uint16_t port = 0;
    if (plat::SocketBind(probe, address) == 0 && plat::SocketLocalName(probe, &bound) == 0)
        port = plat::NetToHost16(bound.port);
    plat::SocketClose(probe);
    return port;
}

// Tries of a system-chosen port: another program may take the port between
// the probe and the listen.
constexpr int kChosenPortTries = 8;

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
    if (port == 0) {
        for (int tried = 0; tried < kChosenPortTries; ++tried) {
            const uint16_t chosen = SystemChosenPort(reuse);
            if (chosen == 0) return false;
            if (!OrbalWire::Acceptor::SetDefaultPort(m_hAcceptor, chosen, reuse)) return false;
            if (OrbalWire::Acceptor::Start(m_hAcceptor)) {
                port = chosen;
                return true;
            }
        }
        return false;
    }
    for (uint32_t tried = 0; tried <= 0xFFFF; ++tried) {
        if (!OrbalWire::Acceptor::SetDefaultPort(m_hAcceptor, port, reuse)) return false;
        if (OrbalWire::Acceptor::Start(m_hAcceptor)) return true;
        if (!IsPortBusy(port, reuse)) return false;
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
