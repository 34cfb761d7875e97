#include "vuqorbaladapter/OrbalSession.h"

#include <cerrno>

#include "OrbalHost.h"
#include "VuqBase/Vuq_Log.h"

OrbalSession::OrbalSession(OrbalWire::Link::_THandle* link) : m_hLink(link) {
    if (m_hLink != nullptr) {
        OrbalWire::Link::AddRef(m_hLink);
        OrbalWire::Link::SetData(m_hLink, this);
    }
}

OrbalSession::~OrbalSession() {
    if (m_hLink != nullptr) OrbalWire::Link::Release(m_hLink);
}

bool OrbalSession::CheckLink() const {
    VUQ_ASSERT(m_hLink != NULL);
    return m_hLink != nullptr;
}

bool OrbalSession::Close() {
    if (CheckLink() && OrbalWire::Link::Close(m_hLink)) return true;
    errno = static_cast<int>(OrbalHost::GetLastError());
    return false;
}

bool OrbalSession::Send(OrbalCore::_XMemory* block, int length) {
    return CheckLink() && OrbalWire::Link::Send(m_hLink, block, length) != -1;
}

bool OrbalSession::Send(OrbalCore::_XMemory* block) {
    return CheckLink() && OrbalWire::Link::Send(m_hLink, block) != -1;
}

bool OrbalSession::Send(const void* bytes, int length) {
    return CheckLink() && OrbalWire::Link::Send(m_hLink, bytes, length) != -1;
}

long OrbalSession::AddRef() { return m_nRef.fetch_add(1) + 1; }

long OrbalSession::Release() {
    const long count = m_nRef.fetch_sub(1) - 1;
    if (count == 0) delete this;
    return count;
}

bool OrbalSession::SetNoDelay(bool on) { return OrbalWire::Link::SetNoDelay(m_hLink, on); }

bool OrbalSession::GetNoDelay() { return OrbalWire::Link::GetNoDelay(m_hLink); }

void OrbalSession::SetAutoRecv(bool on, int size) {
    m_bAutoRecv = on;
    m_nRecvSize = size;
}

int OrbalSession::Recv(int size) { return OrbalWire::Link::Recv(m_hLink, size); }

void OrbalSession::PostFirstReceives() {
    if (!m_bAutoRecv) return;
    OrbalWire::Link::Recv(m_hLink, m_nRecvSize);
    OrbalWire::Link::Recv(m_hLink, m_nRecvSize);
}

int OrbalSession::OnLinkReceived(OrbalSession* session) {
    // A session whose user has not set a sink yet keeps the bytes in the
    // link's read stream for the next delivery.
    int result = 0;
    if (_IOrbalSessionEvents* events = session->m_pEvents.load()) result = events->OrbalSession_OnRecv(session);
    if (session->m_bAutoRecv) return OrbalWire::Link::Recv(session->m_hLink, session->m_nRecvSize);
    return result;
}

void OrbalSession::OnLinkReceived(OrbalWire::Link::_THandle* link) {
    auto* session = static_cast<OrbalSession*>(OrbalWire::Link::GetData(link));
    if (session != nullptr) OnLinkReceived(session);
}

void OrbalSession::OnLinkSent(OrbalWire::Link::_THandle* link) {
    auto* session = static_cast<OrbalSession*>(OrbalWire::Link::GetData(link));
    if (session == nullptr) return;
    if (_IOrbalSessionEvents* events = session->m_pEvents.load()) events->OrbalSession_OnSent(session);
}

void OrbalSession::OnLinkClosed(OrbalWire::Link::_THandle* link) {
    // A link closed before a session was attached (a cancelled connect) has none.
    auto* session = static_cast<OrbalSession*>(OrbalWire::Link::GetData(link));
    if (session == nullptr) return;
    OrbalWire::Link::SetData(link, nullptr);
    if (_IOrbalSessionEvents* events = session->m_pEvents.load()) events->OrbalSession_OnClose(session, 0);
    session->Release();
}
