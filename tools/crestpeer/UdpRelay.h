// The crestpeer's UDP relay: pairs of reliable-UDP sessions joined by a
// ticket. A pair request (over the TCP protocol) makes a pair: a random
// 128-bit ticket and two listening reliable-UDP sessions, one port for the
// asking side (which binds the ticket, P2P_UDP_RELAY_BIND) and one for its
// peer (which joins with it, P2P_UDP_RELAY_JOIN). Once both are in, the
// binding side is told (P2P_UDP_RELAY_INIT_COMPLETE) and every message one
// side sends goes to the other: reliable ones reliably, in order, plain ones
// plainly (lost when they cannot go at once).
//
// Limits, so that no caller can hold the relay's ports or memory:
//   - a wrong first message (command or ticket) ends the pair;
//   - a pair not complete within `halfBoundMs` of its making ends;
//   - at most `maxPairs` pairs exist (each holds two UDP ports);
//   - a side that takes its messages slower than the other sends holds
//     the other's reads back; past `maxBuffered` bytes held for it the pair
//     ends.
// Datagrams from other addresses than 127.0.0.0/8 are dropped unread (the
// UDP layer binds every address; only loopback peers are served).
//
// Threads: the reliable-UDP sessions' events (a thread pool of its own and
// the sessions' timer thread) and the caller's. One lock guards all pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "OrbalCore/ThreadPool.h"

namespace crestpeer {

struct UdpRelayOptions {
    size_t maxPairs = 256;
    uint64_t halfBoundMs = 30000;
    size_t maxBuffered = 256 * 1024;
};

// What became of a pair request.
enum class PairResult {
    kMade,
    kFull,          // `maxPairs` pairs live
    kNoDescriptor,  // the process is out of descriptors for a side's socket
    kFailed,        // no port, no ticket, or the relay not started
};

struct UdpRelayCounts {
    size_t pairs = 0;     // complete pairs
    size_t waiting = 0;   // pairs still waiting for a side
    size_t buffered = 0;  // the most bytes held for one side
};

class UdpRelay {
public:
    explicit UdpRelay(const UdpRelayOptions& options);
    // Ends every pair and waits until their sessions have ended.
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // Starts the thread pool and the sessions' timer thread; false on failure.
    bool Start();
    // A new pair: its ticket and the UDP ports of the binding and the joining
    // side, or why there is none (nothing of a pair not made is left open:
    // a caller that frees descriptors may ask again at once). The pair
    // counts for its owner (the asking address and bound id) until it ends.
    PairResult CreatePair(std::string* ticket, uint16_t* bindPort, uint16_t* joinPort, const std::string& ownerAddress = "",
                    const std::string& ownerAccount = "");
    // Live pairs (complete or waiting) of an owner address and of an account.
    void OwnerCounts(const std::string& address, const std::string& account, size_t* byAddress, size_t* byAccount);
    // Ends the pairs that waited too long (call now and then).
    void ExpireWaiting();
    UdpRelayCounts Counts();

    struct Pair;
    struct Side;

private:
    friend struct Side;
    // Locked. `cause` (null: none) goes to the output as a "udprelayend"
    // line, so that a test's failure shows why a pair ended.
    void EndPair(Pair* pair, const char* cause);
    // Sends what is held for a side until it would block (locked).
    void Drain(Side* side);
    // A reliable message from one side of a complete pair (locked).
    void Forward(Side* from, const void* data, uint32_t length);
    void OnSideClosed(Side* side, int reason);

    UdpRelayOptions m_options;
    OrbalCore::ThreadPool::_THandle* m_pool = nullptr;
    std::recursive_mutex m_lock;
    // Every pair until both its sessions have ended; keyed by the ticket.
    std::map<std::string, std::unique_ptr<Pair>> m_pairs;
};

}  // namespace crestpeer
