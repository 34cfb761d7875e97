#include "ConnectorThread.h"

#include <vector>

#include "OrbalCore/Threading.h"
#include "plat/host.h"
#include "plat/socket.h"

namespace OrbalWire::Impl {

using Guard = OrbalCore::Threading::ScopedLock<OrbalCore::Threading::CriticalSection>;

namespace {
// The longest poll of one cycle: time-outs are checked after each.
constexpr int kCycleMs = 100;
}  // namespace

PendingConnect::~PendingConnect() {
    if (socket != -1) plat::SocketClose(socket);
}

AsyncConnectThread::AsyncConnectThread(LinkOwner* owner, OutcomeCount* outcomes)
    : owner_(owner), outcomes_(outcomes) {}

AsyncConnectThread::~AsyncConnectThread() { End(); }

bool AsyncConnectThread::Begin() {
    End();
    return Start();
}

void AsyncConnectThread::End() {
    wake_.Set();
    Stop();
    Guard guard(listLock_);
    waiting_.clear();
}

void AsyncConnectThread::AddPending(std::unique_ptr<PendingConnect> pending) {
    pending->startTick = plat::TickCount();
    {
        Guard guard(listLock_);
        waiting_.push_back(std::move(pending));
    }
    wake_.Set();
}

void AsyncConnectThread::Post(PendingConnect& pending, Outcome outcome, int32_t error) {
    const int socket = pending.socket;
    pending.socket = -1;
    PostOutcome(*owner_, *outcomes_, outcome, pending.ex, socket, pending.connectContext, error);
}

void AsyncConnectThread::Run() {
    SetThreadName("AsyncConnect Thread");
    std::vector<std::unique_ptr<PendingConnect>> watched;
    std::vector<plat::PollItem> items;
    while (!Terminated()) {
        OrbalCore::Threading::Sleep(1);
        {
            Guard guard(listLock_);
            while (!waiting_.empty()) {
                watched.push_back(std::move(waiting_.front()));
                waiting_.pop_front();
            }
        }
        // Items: the wake-up reader, then per connect its socket and its
        // interrupter (-1 is ignored by the poll).
        items.assign(1, plat::PollItem{wake_.GetSocket(), plat::kPollIn});
        for (const auto& p : watched) {
            items.push_back({p->socket, plat::kPollOut});
            items.push_back({p->interrupter, plat::kPollIn});
        }
        const int ready = plat::SocketPoll(items.data(), items.size(), kCycleMs);
        std::vector<std::unique_ptr<PendingConnect>> notReady;
        for (size_t i = 0; i < watched.size(); ++i) {
            PendingConnect& p = *watched[i];
            const plat::PollItem& sock = items[1 + 2 * i];
            const plat::PollItem& intr = items[2 + 2 * i];
            if (ready > 0 && p.interrupter != -1 && intr.ready != 0) {
                Post(p, Outcome::kInterrupted, 0);
            } else if (ready > 0 && sock.ready != 0) {
                int error = 0;
                if (plat::SocketGetOption(p.socket, plat::SockOption::kError, &error) != 0) {
                    Post(p, Outcome::kFailed, static_cast<int32_t>(plat::GetLastError()));
                } else if (error != 0) {
                    Post(p, Outcome::kFailed, error);
                } else {
                    plat::SocketSetBlocking(p.socket, true);
                    Post(p, Outcome::kConnected, 0);
                }
            } else {
                notReady.push_back(std::move(watched[i]));
            }
        }
        watched.clear();
        wake_.Reset();
        if (ready < 0) {
            // A failed poll checks no time-out this cycle.
            Guard guard(listLock_);
            for (auto& p : notReady) waiting_.push_back(std::move(p));
            continue;
        }
        Guard guard(listLock_);
        const uint32_t now = plat::TickCount();
        for (auto& p : notReady) {
            if (p->timeoutMs < static_cast<int32_t>(now - p->startTick)) {
                Post(*p, Outcome::kTimedOut, 0);
            } else {
                waiting_.push_back(std::move(p));
            }
        }
    }
}

}  // namespace OrbalWire::Impl
