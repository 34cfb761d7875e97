#include "tamvexcore/IncomingP2PTcpSessionHandler.h"

#include <algorithm>
#include <cstring>

#include "VuqBase/Vuq_Log.h"
#include "tamvexcore/JobRegistry.h"
#include "tamvexcore/SingleTamvex.h"

namespace tamvex {

void IncomingList::Add(IncomingP2PTcpSessionHandler* handler) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_handlers.push_back(handler);
}

bool IncomingList::Remove(IncomingP2PTcpSessionHandler* handler) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    auto it = std::find(m_handlers.begin(), m_handlers.end(), handler);
    if (it == m_handlers.end()) return false;
    m_handlers.erase(it);
    return true;
}

bool IncomingList::Contains(IncomingP2PTcpSessionHandler* handler) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return std::find(m_handlers.begin(), m_handlers.end(), handler) != m_handlers.end();
}

void IncomingList::CloseAll() {
    std::vector<IncomingP2PTcpSessionHandler*> all;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        all = m_handlers;
        for (IncomingP2PTcpSessionHandler* handler : all) handler->Close();
    }
}

size_t IncomingList::Count() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_handlers.size();
}

IncomingP2PTcpSessionHandler::IncomingP2PTcpSessionHandler(IncomingList* list, JobRegistry* registry,
                                                           IZarikTcpSession* session, const char* peerServiceId)
    : m_list(list), m_registry(registry), m_session(session), m_peerServiceId(peerServiceId != nullptr ? peerServiceId : "") {
    m_session->AddRef();
    m_session->SetEvents(this);
}

IncomingP2PTcpSessionHandler::~IncomingP2PTcpSessionHandler() {
    if (m_session != nullptr) {
        m_session->SetEvents(nullptr);
        m_session->Release();
    }
}

void IncomingP2PTcpSessionHandler::OnAccepted(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length == 0) return;
    m_buffer.assign(data, data + std::min<size_t>(length, kMaxBuffered));
    ReadHandshake();
}

void IncomingP2PTcpSessionHandler::Close() {
    if (m_session != nullptr) m_session->Close();
}

bool IncomingP2PTcpSessionHandler::ReadHandshake() {
    if (m_buffer.empty()) return true;
    if (m_buffer[0] != 19) return false;
    if (m_buffer.size() < kPrefixSize) return true;
    if (std::memcmp(m_buffer.data() + 1, kProtocolName, 19) != 0) return false;
    JobRegistry::InfoHash hash;
    std::memcpy(hash.data(), m_buffer.data() + 28, hash.size());
    std::lock_guard<std::recursive_mutex> registry(m_registry->Lock());
    SingleTamvex* job = m_registry->Find(hash);
    if (job == nullptr) return false;
    if (!m_list->Remove(this)) return false;
    IZarikTcpSession* session = m_session;
    m_session = nullptr;
    const std::vector<uint8_t> rest(m_buffer.begin() + kPrefixSize, m_buffer.end());
    session->SetEvents(nullptr);
    job->AcceptIncoming(session, m_peerServiceId.c_str(), rest.data(), static_cast<int>(rest.size()));
    // The job holds its own reference now; this handler's goes.
    session->Release();
    delete this;
    return true;
}

void IncomingP2PTcpSessionHandler::ZarikTcpSession_OnConnect(IZarikTcpSession*, int, const char*) {
    Vuq_Assert("false", __FILE__, __LINE__);
}

void IncomingP2PTcpSessionHandler::ZarikTcpSession_OnRecv(IZarikTcpSession* session) {
    if (IZarikStream* stream = session->LockReadStream()) {
        const int length = stream->GetLength();
        if (length > 0) {
            const size_t room = kMaxBuffered > m_buffer.size() ? kMaxBuffered - m_buffer.size() : 0;
            const size_t take = std::min<size_t>(static_cast<size_t>(length), room);
            const size_t old = m_buffer.size();
            m_buffer.resize(old + take);
            if (take > 0) stream->Read(m_buffer.data() + old, static_cast<int>(take));
        }
    }
    session->UnlockReadStream();
    if (!ReadHandshake()) session->Close();
}

void IncomingP2PTcpSessionHandler::ZarikTcpSession_OnClose(IZarikTcpSession*, int, const char*) {
    // A job that took the session has removed this handler from the list.
    if (m_list->Remove(this)) delete this;
}

}  // namespace tamvex
