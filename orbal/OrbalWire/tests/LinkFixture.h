// Links over loopback TCP connections made by hand (listen/connect/accept),
// an owner whose events are recorded, and a plain-socket peer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LinkOwner.h"
#include "OrbalCore/ThreadPool.h"
#include "OrbalHost.h"
#include "OrbalWire/Link.h"
#include "TCPLink.h"
#include "TcpPair.h"
#include "plat/socket.h"

namespace wiretest {

inline constexpr auto kPatience = std::chrono::seconds(20);  // safety net only

// Reads exactly n bytes from a blocking socket (fewer when it closes).
inline std::string ReadExactly(int socket, size_t n) {
    std::string out;
    char buffer[65536];
    while (out.size() < n) {
        const int r = plat::SocketRecv(socket, buffer, static_cast<uint32_t>(std::min(sizeof(buffer), n - out.size())));
        if (r <= 0) break;
        out.append(buffer, static_cast<size_t>(r));
    }
    return out;
}

inline void WriteAll(int socket, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const int r = plat::SocketSend(socket, bytes.data() + sent, static_cast<uint32_t>(bytes.size() - sent));
        ASSERT_GT(r, 0);
        sent += static_cast<size_t>(r);
    }
}

// What the owner's events saw.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    int received = 0;
    int sent = 0;
    int disconnected = 0;
    int gone = 0;  // links destroyed
    std::vector<std::string> streamAtReceive;  // the whole read stream at each OnReceived
    std::vector<std::thread::id> receiveThreads, sendThreads;
    bool drainStream = false;                  // OnReceived empties the stream
    std::function<void(OrbalWire::Link::_THandle*)> onReceived;  // extra work in the event

    template <class P>
    bool WaitFor(P predicate) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, kPatience, predicate);
    }
};

class OwnedLinks {
public:
    explicit OwnedLinks(OrbalWire::IOModel::Type model = OrbalWire::IOModel::kOverlapped, uint32_t workers = 4)
        : pool_(OrbalCore::ThreadPool::CreateHandle(workers)), owner_(new OrbalWire::Impl::LinkOwner(pool_, model)) {
        owner_->onReceived = {&OnReceived, &rec};
        owner_->onSent = {&OnSent, &rec};
        owner_->onDisconnected = {&OnDisconnected, &rec};
    }
    // Closes every link and waits until each is gone (its records have all
    // run), then stops the engine and the pool.
    ~OwnedLinks() {
        for (auto* link : links_) {
            OrbalWire::Link::Close(link);
            OrbalWire::Link::Release(link);
        }
        links_.clear();
        EXPECT_TRUE(rec.WaitFor([&] { return rec.gone == made_; }));
        delete owner_;
        OrbalCore::ThreadPool::DestroyHandle(pool_);
        ClosePeers();
    }

    // A link over a fresh pair (held by the fixture) and the peer socket.
    OrbalWire::Link::_THandle* MakeLink(int* peer) {
        auto [a, b] = TcpPair();
        *peer = b;
        peers_.push_back(b);
        auto* link = OrbalWire::Impl::TCPLink::Create(owner_, a)->Handle();
        OrbalWire::Link::AddRef(link);
        OrbalWire::Link::SetData(link, nullptr, &OnGone, &rec);
        ++made_;
        links_.push_back(link);
        return link;
    }
    // Gives the fixture's reference back at once (to watch the link go).
    void Drop(OrbalWire::Link::_THandle* link) {
        std::erase(links_, link);
        OrbalWire::Link::Release(link);
    }
    void ClosePeers() {
        for (int p : peers_) plat::SocketClose(p);
        peers_.clear();
    }

    OrbalWire::Impl::LinkOwner* Owner() { return owner_; }
    Recorder rec;

private:
    static std::string Stream(OrbalWire::Link::_THandle* link, bool drain) {
        OrbalFlow::_THandle* stream = OrbalWire::Link::LockReadStream(link);
        std::string bytes(static_cast<size_t>(OrbalFlow::GetLength(stream)), '\0');
        if (drain) {
            OrbalFlow::Read(stream, bytes.data(), static_cast<int>(bytes.size()));
        } else {
            OrbalFlow::Peek(stream, bytes.data(), static_cast<int>(bytes.size()));
        }
        OrbalWire::Link::UnlockReadStream(link);
        return bytes;
    }
    static void OnReceived(OrbalWire::Link::_THandle* link, void* context) {
        auto* r = static_cast<Recorder*>(context);
        if (r->onReceived) r->onReceived(link);
        std::lock_guard<std::mutex> lock(r->m);
        r->streamAtReceive.push_back(Stream(link, r->drainStream));
        r->receiveThreads.push_back(std::this_thread::get_id());
        ++r->received;
        r->cv.notify_all();
    }
    static void OnSent(OrbalWire::Link::_THandle*, void* context) {
        auto* r = static_cast<Recorder*>(context);
        std::lock_guard<std::mutex> lock(r->m);
        r->sendThreads.push_back(std::this_thread::get_id());
        ++r->sent;
        r->cv.notify_all();
    }
    static void OnGone(OrbalWire::Link::_THandle*, void* context) {
        auto* r = static_cast<Recorder*>(context);
        std::lock_guard<std::mutex> lock(r->m);
        ++r->gone;
        r->cv.notify_all();
    }
    static void OnDisconnected(OrbalWire::Link::_THandle*, void* context) {
        auto* r = static_cast<Recorder*>(context);
        std::lock_guard<std::mutex> lock(r->m);
        ++r->disconnected;
        r->cv.notify_all();
    }

    OrbalCore::ThreadPool::_THandle* pool_;
    OrbalWire::Impl::LinkOwner* owner_;
    std::vector<OrbalWire::Link::_THandle*> links_;
    std::vector<int> peers_;
    int made_ = 0;
};

}  // namespace wiretest
