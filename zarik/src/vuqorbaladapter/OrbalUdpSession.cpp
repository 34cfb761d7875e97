#include "vuqorbaladapter/OrbalUdpSession.h"

#include <new>

#include "OrbalCore/Threading.h"
#include "VuqBase/Vuq_Log.h"
#include "plat/host.h"
#include "plat/socket.h"
#include "plat/thread.h"

namespace {

struct DropHookSlot {
    std::atomic<OrbalUdpSession::DropHook> hook{nullptr};
    std::atomic<void*> context{nullptr};
};

DropHookSlot g_dropHook;
std::atomic<uint16_t> g_anyPortStart{0};

constexpr uint32_t kAnyPortSpan = 19000;
constexpr uint32_t kAnyPortBase = 1024;
constexpr uint32_t kAnyPortTries = 1024;

}  // namespace

OrbalUdpSession* OrbalUdpSession::Create(OrbalCore::ThreadPool::_THandle*) {
    auto* session = new (std::nothrow) OrbalUdpSession();
    if (session == nullptr) return nullptr;
    session->m_listener.SetOnReceivedFrom(&OrbalUdpSession::OnReceivedFrom, session);
    return session;
}

void OrbalUdpSession::SetDropHookForTest(DropHook hook, void* context) {
    g_dropHook.context.store(context);
    g_dropHook.hook.store(hook);
}

void OrbalUdpSession::SetAnyPortStartForTest(uint16_t start) { g_anyPortStart.store(start); }

bool OrbalUdpSession::Bind(uint16_t port, const char*, bool portReuse) {
    m_listener.SetDefaultPort(port);
    if (!m_listener.Start(portReuse)) return false;
    m_usPort = port;
    if (m_bAutoRecv) {
        Recv(m_nRecvSize);
        Recv(m_nRecvSize);
    }
    return true;
}

bool OrbalUdpSession::BindAnyPort() {
    uint32_t start = g_anyPortStart.load();
    if (start == 0) {
        uint32_t mix = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)) + plat::TickCount() +
                       plat::CurrentThreadId();
        start = mix % kAnyPortSpan + kAnyPortBase;
    }
    for (uint32_t i = 0; i < kAnyPortTries; ++i) {
        if (Bind(static_cast<uint16_t>(start + i), nullptr, false)) return true;
    }
    return false;
}

bool OrbalUdpSession::SetConnectAddress(const char* host, uint16_t port) {
    char dotted[32] = {};
    uint32_t address = 0;
    bool resolved = host != nullptr && plat::ResolveIPv4(host, &address) && plat::FormatIPv4(address, dotted, sizeof(dotted));
    std::lock_guard<std::mutex> lock(m_connectLock);
    // An address that cannot be made leaves no filter, as no address at all.
    m_connectIp = resolved ? dotted : "";
    m_connectPort = resolved ? port : 0;
    return true;
}

bool OrbalUdpSession::Stop() { return m_listener.Stop(); }

void OrbalUdpSession::StopAndWait() {
    Stop();
    m_listener.WaitForStop();
    while (m_nCallbacks.load() > 0) OrbalCore::Threading::Sleep(1);
}

void OrbalUdpSession::Release() {
    StopAndWait();
    delete this;
}

int OrbalUdpSession::Recv(int size) { return m_listener.Recv(static_cast<uint16_t>(size)); }

bool OrbalUdpSession::SendBytes(const void* data, uint32_t length, const char* host, uint16_t port) {
    if (DropHook hook = g_dropHook.hook.load()) {
        if (hook(m_usPort, data, length, g_dropHook.context.load())) return true;
    }
    return m_listener.Send(host, port, data, length) != -1;
}

bool OrbalUdpSession::Send(const void* data, uint32_t length) {
    std::string ip;
    uint16_t port;
    {
        std::lock_guard<std::mutex> lock(m_connectLock);
        ip = m_connectIp;
        port = m_connectPort;
    }
    if (ip.empty()) {
        Vuq_Assert("m_hAddr_Connect != NULL", __FILE__, __LINE__);
        return false;
    }
    return SendBytes(data, length, ip.c_str(), port);
}

bool OrbalUdpSession::Send(OrbalCore::_XMemory* block) {
    return Send(OrbalCore::MemoryPool::GetData(block), OrbalCore::MemoryPool::GetSize(block));
}

bool OrbalUdpSession::SendTo(const void* data, uint32_t length, const char* host, uint16_t port) {
    return SendBytes(data, length, host, port);
}

bool OrbalUdpSession::SendTo(OrbalCore::_XMemory* block, const char* host, uint16_t port) {
    return SendTo(OrbalCore::MemoryPool::GetData(block), OrbalCore::MemoryPool::GetSize(block), host, port);
}

void OrbalUdpSession::OnReceivedFrom(const char* fromIp, uint16_t fromPort, OrbalCore::_XMemory* block,
                                     uint32_t bytes, void* user) {
    auto* session = static_cast<OrbalUdpSession*>(user);
    bool deliver = true;
    {
        std::lock_guard<std::mutex> lock(session->m_connectLock);
        if (!session->m_connectIp.empty())
            deliver = session->m_connectPort == fromPort && session->m_connectIp == fromIp;
    }
    if (deliver && session->m_pEvents != nullptr) {
        ++session->m_nCallbacks;
        session->m_pEvents->OrbalUdpSession_OnRecvFrom(session, block, bytes, fromIp, fromPort);
        --session->m_nCallbacks;
    }
    if (session->m_bAutoRecv) session->Recv(session->m_nRecvSize);
}
