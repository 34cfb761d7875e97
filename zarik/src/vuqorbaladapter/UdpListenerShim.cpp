#include "vuqorbaladapter/UdpListenerShim.h"

#include <string_view>

#include "OrbalCore/Threading.h"
#include "plat/host.h"
#include "plat/socket.h"

namespace {

// A dotted IPv4 text or a host name, in network byte order.
bool AddressOf(const char* host, uint32_t* address) {
    if (host == nullptr) return false;
    uint32_t parsed = plat::ParseIPv4(host);
    if (parsed != 0xFFFFFFFFu || std::string_view(host) == "255.255.255.255") {
        *address = parsed;
        return true;
    }
    return plat::ResolveIPv4(host, address);
}

}  // namespace

UdpListenerShim::~UdpListenerShim() {
    Stop();
    WaitForStop();
    CloseSocket();
}

void UdpListenerShim::SetOnReceivedFrom(OnReceivedFrom callback, void* user) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callback = callback;
    m_user = user;
}

void UdpListenerShim::SetDefaultPort(uint16_t port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_defaultPort = port;
}

void UdpListenerShim::CloseSocket() {
    if (m_socket != -1) plat::SocketClose(m_socket);
    if (m_wake != -1) plat::WakeClose(m_wake);
    m_socket = m_wake = -1;
}

bool UdpListenerShim::Start(bool portReuse) {
    WaitForStop();  // a thread of an earlier Stop
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) return false;
    CloseSocket();
    m_socket = plat::SocketOpen(plat::SockType::kDatagram);
    m_wake = plat::WakeOpen();
    plat::SockAddrIn any;
    any.family = plat::kAfInet;
    any.port = plat::HostToNet16(m_defaultPort);
    if (m_socket == -1 || m_wake == -1 ||
        plat::SocketSetOption(m_socket, plat::SockOption::kReuseAddr, portReuse ? 1 : 0) != 0 ||
        plat::SocketBind(m_socket, any) != 0) {
        uint32_t error = plat::GetLastError();
        CloseSocket();
        plat::SetLastError(error);
        return false;
    }
    m_running = true;
    m_receives.clear();
    m_thread = plat::StartThread(
        [this] {
            Run();
            return 0u;
        },
        false, &m_threadId);
    if (!m_thread) {
        m_running = false;
        CloseSocket();
        return false;
    }
    return true;
}

bool UdpListenerShim::Stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running) return false;
    m_running = false;
    plat::WakeSet(m_wake);
    m_posted.notify_all();
    return true;
}

void UdpListenerShim::WaitForStop() {
    plat::Handle thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_thread || m_running || m_threadId == plat::CurrentThreadId()) return;
        thread = m_thread;
    }
    plat::JoinThread(thread, OrbalCore::Threading::kInfinite);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread == thread) {
        m_thread.Reset();
        CloseSocket();
    }
}

int UdpListenerShim::Send(const char* host, uint16_t port, const void* data, uint32_t length) {
    plat::SockAddrIn to;
    to.family = plat::kAfInet;
    to.port = plat::HostToNet16(port);
    if (data == nullptr || length == 0 || !AddressOf(host, &to.address)) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running) return -1;
    return plat::SocketSendTo(m_socket, data, length, to) < 0 ? -1 : 0;
}

int UdpListenerShim::Recv(uint32_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running || length == 0) return -1;
    m_receives.push_back(length);
    m_posted.notify_one();
    return 0;
}

bool UdpListenerShim::SetBufferSize(bool receive, int size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto option = receive ? plat::SockOption::kRecvBuffer : plat::SockOption::kSendBuffer;
    return m_socket != -1 && plat::SocketSetOption(m_socket, option, size) == 0;
}

int UdpListenerShim::GetBufferSize(bool receive) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto option = receive ? plat::SockOption::kRecvBuffer : plat::SockOption::kSendBuffer;
    int size = 0;
    if (m_socket == -1 || plat::SocketGetOption(m_socket, option, &size) != 0) return -1;
    return size;
}

void UdpListenerShim::Run() {
    for (;;) {
        uint32_t length;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_posted.wait(lock, [this] { return !m_running || !m_receives.empty(); });
            if (!m_running) return;
            length = m_receives.front();
            m_receives.pop_front();
        }
        // The socket and wake descriptors stay open until this thread was joined.
        plat::PollItem items[2];
        items[0].descriptor = m_socket;
        items[0].want = plat::kPollIn;
        items[1].descriptor = m_wake;
        items[1].want = plat::kPollIn;
        if (plat::SocketPoll(items, 2, -1) < 0 || (items[1].ready & plat::kPollIn) != 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_running) return;
            m_receives.push_front(length);
            continue;
        }
        OrbalCore::_XMemory* block = OrbalCore::MemoryPool::Alloc(length);
        if (block == nullptr) continue;  // a failed receive: one fewer in flight
        plat::SockAddrIn from;
        int bytes = plat::SocketRecvFrom(m_socket, OrbalCore::MemoryPool::GetData(block), length, &from, false);
        char fromIp[32] = {};
        if (bytes > 0 && m_callback != nullptr && plat::FormatIPv4(from.address, fromIp, sizeof(fromIp))) {
            m_callback(fromIp, plat::NetToHost16(from.port), block, static_cast<uint32_t>(bytes), m_user);
        } else {
            // Nothing read (an empty datagram, a port-unreachable report of an
            // earlier send, a spurious wake-up): the receive stays posted.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_receives.push_front(length);
        }
        OrbalCore::MemoryPool::Free(block);
    }
}
