#include "AcceptorThread.h"

#include <stdexcept>

#include "Address.h"
#include "OrbalCore/Threading.h"
#include "plat/host.h"
#include "plat/socket.h"

namespace OrbalWire::Impl {

namespace {

// Pauses before accepting again after a failure: a descriptor shortage
// clears only when others are closed, so retrying at once would spin.
uint32_t RetryPauseMs(uint32_t error) {
    switch (error) {
    case plat::ioerr::kWsaEintr:
    case plat::ioerr::kWsaEconnaborted:
    case plat::ioerr::kWsaEconnreset:
        return 0;
    case plat::ioerr::kWsaEmfile:
    case plat::ioerr::kWsaEnobufs:
        return 20;
    default:
        return 100;
    }
}

std::atomic<int> g_failAccepts{0};
std::atomic<uint32_t> g_failError{0};

// The accept of a binding: a failure leaves its Winsock code.
int Accept(int listener) {
    const int socket = plat::SocketAccept(listener, nullptr);
    if (socket != -1 && g_failAccepts.load() > 0 && g_failAccepts.fetch_sub(1) > 0) {
        plat::SocketClose(socket);
        plat::SetLastError(g_failError.load());
        return -1;
    }
    return socket;
}

}  // namespace

namespace AcceptorTestHooks {
void FailNextAccepts(int count, uint32_t error) {
    g_failError = error;
    g_failAccepts = count;
}
}  // namespace AcceptorTestHooks

AcceptorThread::AcceptorThread(const char* host, uint16_t port, bool reuse, LinkOwner* owner, OutcomeCount* outcomes)
    : owner_(owner),
      outcomes_(outcomes),
      host_(host != nullptr && *host != '\0' ? host : "0.0.0.0"),
      port_(port),
      reuse_(reuse) {
    if (owner == nullptr || outcomes == nullptr) throw std::invalid_argument("AcceptorThread: no owner");
}

AcceptorThread::~AcceptorThread() { End(); }

bool AcceptorThread::Begin() {
    End();
    listener_ = plat::SocketOpen(plat::SockType::kStream);
    if (listener_ == -1) return false;
    plat::SockAddrIn address;
    address.family = plat::kAfInet;
    address.port = plat::HostToNet16(port_);
    address.address = ResolveAddressText(host_.c_str());
    if ((reuse_ && plat::SocketSetOption(listener_, plat::SockOption::kReuseAddr, 1) != 0) ||
        plat::SocketBind(listener_, address) != 0 || plat::SocketListen(listener_) != 0) {
        End();
        return false;
    }
    ending_ = false;
    if (!Start()) {
        End();
        return false;
    }
    return true;
}

void AcceptorThread::End() {
    ending_ = true;
    // A blocked accept returns once the socket is shut down; the descriptor
    // is closed only after the thread has gone, so that it cannot accept on
    // a reused number.
    if (listener_ != -1) plat::SocketShutdown(listener_);
    Stop();
    if (listener_ != -1) plat::SocketClose(listener_);
    listener_ = -1;
}

void AcceptorThread::Run() {
    SetThreadName("Acceptor Thread");
    while (!ending_) {
        const int socket = Accept(listener_);
        if (socket == -1) {
            if (ending_) break;
            // Anything else is transient (a connection aborted while queued,
            // out of descriptors): the binding keeps accepting.
            const uint32_t pause = RetryPauseMs(plat::GetLastError());
            if (pause != 0) OrbalCore::Threading::Sleep(pause);
            continue;
        }
        PostOutcome(*owner_, *outcomes_, Outcome::kConnected, false, socket, nullptr, 0);
    }
}

}  // namespace OrbalWire::Impl
