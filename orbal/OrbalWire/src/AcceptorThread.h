// AcceptorThread: one binding of an acceptor, its listening socket and the
// thread that accepts on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ConnectorCommon.h"
#include "OrbalCore/Thread.h"

namespace OrbalWire::Impl {

class AcceptorThread : public OrbalCore::Threading::Thread {
public:
    // Throws for a null owner or count. A null or empty host is "0.0.0.0".
    AcceptorThread(const char* host, uint16_t port, bool reuse, LinkOwner* owner, OutcomeCount* outcomes);
    ~AcceptorThread() override;

    // Stops, then listens anew and starts accepting; false when the socket,
    // the address reuse, the bind or the listen failed (nothing then runs).
    bool Begin();
    // Wakes a blocked accept, waits for the thread and closes the socket.
    void End();

    const std::string& Host() const { return host_; }
    uint16_t Port() const { return port_; }

protected:
    void Run() override;

private:
    LinkOwner* owner_;
    OutcomeCount* outcomes_;
    int listener_ = -1;
    std::string host_;
    uint16_t port_;
    bool reuse_;
    std::atomic<bool> ending_{false};
};

namespace AcceptorTestHooks {
// The next `count` accepted connections of any binding are dropped as if
// accept had failed with `error` (a Winsock code), for tests only.
void FailNextAccepts(int count, uint32_t error);
}  // namespace AcceptorTestHooks

}  // namespace OrbalWire::Impl
