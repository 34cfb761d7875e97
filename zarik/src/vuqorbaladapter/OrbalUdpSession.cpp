#include "vuqorbaladapter/OrbalUdpSession.h"

#include <cstring>
#include <new>

#include "OrbalCore/Threading.h"
#include "OrbalHost.h"
#include "VuqBase/Vuq_Log.h"
#include "plat/host.h"
#include "plat/ioport.h"
#include "plat/socket.h"
#include "plat/thread.h"

namespace Listener = OrbalWire::UDPListener;
namespace Address = OrbalWire::Address;

namespace {

struct DropHookSlot {
    std::atomic<OrbalUdpSession::DropHook> hook{nullptr};
    std::atomic<void*> context{nullptr};
};

DropHookSlot g_dropHook;
std::atomic<uint16_t> g_anyPortStart{0};

// BindAnyPort tries 1024 ports from a start in [1024, 20023]: never past 20046.
constexpr uint32_t kAnyPortSpan = 19000;
constexpr uint32_t kAnyPortBase = 1024;
constexpr uint32_t kAnyPortTries = 1024;

// An IPv4 address is at most 15 characters; the text buffers are 32.
constexpr uint32_t kIpTextSize = 32;

}  // namespace

OrbalUdpSession* OrbalUdpSession::Create(OrbalCore::ThreadPool::_THandle* pool) {
    Listener::_THandle* listener = Listener::CreateHandle(pool, OrbalWire::IOModel::kOverlapped);
    if (listener == nullptr) return nullptr;
    auto* session = new (std::nothrow) OrbalUdpSession(listener);
    if (session == nullptr) {
        Listener::DestroyHandle(listener);
        return nullptr;
    }
    Listener::SetOnReceivedFrom(listener, &OrbalUdpSession::OnReceivedFrom, session);
    return session;
}

void OrbalUdpSession::SetDropHookForTest(DropHook hook, void* context) {
    g_dropHook.context.store(context);
    g_dropHook.hook.store(hook);
}

void OrbalUdpSession::SetAnyPortStartForTest(uint16_t start) { g_anyPortStart.store(start); }

bool OrbalUdpSession::Bind(uint16_t port, const char*, bool portReuse) {
    m_bStopping.store(false);
    if (!Listener::SetDefaultPort(m_hListener, port) || !Listener::Start(m_hListener, portReuse)) return false;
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
    // Resolved before the lock: a host name is looked up in this thread.
    Address::_THandle* address = Address::CreateHandle(host, port, Address::Family::kIPv4);
    std::shared_ptr<Address::_THandle> next;
    uint64_t key = 0;
    if (address != nullptr) {
        try {
            next.reset(address, [](Address::_THandle* a) { Address::DestroyHandle(a); });
        } catch (const std::bad_alloc&) {
            Address::DestroyHandle(address);  // no filter and no target, as for a name that does not resolve
        }
        if (const auto* in = static_cast<const plat::SockAddrIn*>(Address::GetAddress(address)); next && in) {
            key = kConnectSet | (static_cast<uint64_t>(in->port) << 32) | in->address;
        }
    }
    std::shared_ptr<Address::_THandle> previous;
    {
        std::lock_guard<std::mutex> lock(m_connectLock);
        previous = std::move(m_hAddr_Connect);
        m_hAddr_Connect = std::move(next);
        m_connectKey.store(key, std::memory_order_release);
    }
    // The previous address goes with the last send still using it.
    return true;
}

bool OrbalUdpSession::Stop() { return Listener::Stop(m_hListener); }

void OrbalUdpSession::StopAndWait() {
    // A receive that completed just before Stop may not have reached the
    // event yet: once it counts itself in, it sees this flag and keeps out
    // of the sink.
    m_bStopping.store(true);
    Stop();
    while (m_nCallbacks.load() > 0) OrbalCore::Threading::Sleep(1);
}

void OrbalUdpSession::Release() {
    Stop();
    Listener::DestroyHandle(m_hListener);  // waits for every record of the listener
    delete this;  // the connect address with it
}

bool OrbalUdpSession::SetSendBufferSize(int size) { return Listener::SetSendBufferSize(m_hListener, size); }
int OrbalUdpSession::GetSendBufferSize() { return Listener::GetSendBufferSize(m_hListener); }
bool OrbalUdpSession::SetRecvBufferSize(int size) { return Listener::SetRecvBufferSize(m_hListener, size); }
int OrbalUdpSession::GetRecvBufferSize() { return Listener::GetRecvBufferSize(m_hListener); }

// The size is a 16-bit value on the way to the listener: 70000 posts 4464.
int OrbalUdpSession::Recv(int size) { return Listener::Recv(m_hListener, static_cast<uint16_t>(size)); }

bool OrbalUdpSession::DroppedForTest(const void* data, uint32_t length) {
    DropHook hook = g_dropHook.hook.load();
    return hook != nullptr && hook(m_usPort, data, length, g_dropHook.context.load());
}

bool OrbalUdpSession::SendThrough(Address::_THandle* to, OrbalCore::_XMemory* block, const void* data,
                                  uint32_t length) {
    if (block != nullptr) {
        if (DroppedForTest(OrbalCore::MemoryPool::GetData(block), OrbalCore::MemoryPool::GetSize(block))) return true;
        return Listener::Send(m_hListener, to, block) != -1;
    }
    if (DroppedForTest(data, length)) return true;
    return Listener::Send(m_hListener, to, data, static_cast<int>(length)) != -1;
}

bool OrbalUdpSession::SendToConnected(OrbalCore::_XMemory* block, const void* data, uint32_t length) {
    // A reference of its own: a new connect address does not free this one
    // while the listener copies it.
    std::shared_ptr<Address::_THandle> to;
    {
        std::lock_guard<std::mutex> lock(m_connectLock);
        to = m_hAddr_Connect;
    }
    if (to == nullptr) {
        Vuq_Assert("m_hAddr_Connect != NULL", __FILE__, __LINE__);
        return false;
    }
    return SendThrough(to.get(), block, data, length);
}

bool OrbalUdpSession::SendToHost(OrbalCore::_XMemory* block, const void* data, uint32_t length, const char* host,
                                 uint16_t port) {
    Address::_THandle* to = Address::CreateHandle(host, port, Address::Family::kIPv4);
    if (to == nullptr) return false;
    bool sent = SendThrough(to, block, data, length);
    uint32_t code = OrbalHost::GetLastError();
    Address::DestroyHandle(to);  // stores 0: the send's code is the one to leave
    OrbalHost::SetLastError(code);
    return sent;
}

bool OrbalUdpSession::Send(OrbalCore::_XMemory* block) { return SendToConnected(block, nullptr, 0); }

bool OrbalUdpSession::Send(const void* data, uint32_t length) { return SendToConnected(nullptr, data, length); }

bool OrbalUdpSession::SendTo(OrbalCore::_XMemory* block, const char* host, uint16_t port) {
    return SendToHost(block, nullptr, 0, host, port);
}

bool OrbalUdpSession::SendTo(const void* data, uint32_t length, const char* host, uint16_t port) {
    return SendToHost(nullptr, data, length, host, port);
}

void OrbalUdpSession::OnReceivedFrom(Listener::_THandle*, Address::_THandle* sender, OrbalCore::_XMemory* block,
                                     uint32_t bytes, void* user) {
    auto* session = static_cast<OrbalUdpSession*>(user);
    // The listener leaves "more data" in the thread's last error for a cut
    // datagram; the sink reads it there, whatever the calls below leave.
    const uint32_t cut = plat::GetLastError() == plat::ioerr::kMoreData ? plat::ioerr::kMoreData : 0;
    char fromIp[kIpTextSize] = {};
    unsigned short fromPort = 0;
    Address::GetIPAddress(sender, fromIp, sizeof(fromIp));
    Address::GetPort(sender, &fromPort);

    bool deliver = true;
    // Compared as numbers: the same test as on the texts, without formatting
    // the connect address for every datagram.
    if (const uint64_t key = session->m_connectKey.load(std::memory_order_acquire); key != 0) {
        const auto* from = static_cast<const plat::SockAddrIn*>(Address::GetAddress(sender));
        deliver = from != nullptr && (kConnectSet | (static_cast<uint64_t>(from->port) << 32) | from->address) == key;
    }
    if (deliver && session->m_pEvents != nullptr) {
        ++session->m_nCallbacks;
        if (!session->m_bStopping.load()) {
            plat::SetLastError(cut);
            session->m_pEvents->OrbalUdpSession_OnRecvFrom(session, block, bytes, fromIp, fromPort);
        }
        --session->m_nCallbacks;
    }
    // Delivered or dropped, each datagram posts the next receive.
    if (session->m_bAutoRecv) session->Recv(session->m_nRecvSize);
}
