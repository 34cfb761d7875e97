#include "vuqorbaladapter/UdpListenerShim.h"

#include "OrbalCore/Threading.h"

UdpListenerShim::~UdpListenerShim() {
    Stop();
    WaitForStop();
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

bool UdpListenerShim::Start(bool portReuse) {
    WaitForStop();  // a thread of an earlier Stop
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running || !m_socket.Open(m_defaultPort, portReuse)) return false;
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
        m_socket.Close();
        return false;
    }
    return true;
}

bool UdpListenerShim::Stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running) return false;
    m_running = false;
    m_socket.Interrupt();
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
        m_socket.Close();
    }
}

int UdpListenerShim::Send(const char* host, uint16_t port, const void* data, uint32_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running || data == nullptr || length == 0) return -1;
    return m_socket.SendTo(data, length, host, port) < 0 ? -1 : 0;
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
    return m_socket.SetBufferSize(receive, size);
}

int UdpListenerShim::GetBufferSize(bool receive) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_socket.GetBufferSize(receive);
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
        OrbalCore::_XMemory* block = OrbalCore::MemoryPool::Alloc(length);
        if (block == nullptr) continue;  // a failed receive: one fewer in flight
        char fromIp[plat::kIpTextSize] = {};
        uint16_t fromPort = 0;
        int bytes = m_socket.RecvFrom(OrbalCore::MemoryPool::GetData(block), length, fromIp, &fromPort,
                                      OrbalCore::Threading::kInfinite);
        if (bytes > 0 && m_callback != nullptr) {
            m_callback(fromIp, fromPort, block, static_cast<uint32_t>(bytes), m_user);
        } else if (bytes == 0) {
            // An empty datagram cannot be told from a failed receive: post it again.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_receives.push_front(length);
        }
        OrbalCore::MemoryPool::Free(block);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running) return;
    }
}
