// The first bytes of a peer session the endpoint accepted, as the incoming
// router reads them to find the download they name (48 bytes: 19, the
// protocol name, 8 reserved bytes, the info hash), delivered in pieces with
// the accept and then as received data. No job holds the named hash: the
// session must stay open exactly while the bytes start with 19 and are
// fewer than the prefix, and be closed once they are not.
//
// Input: one byte sets the size of the pieces, then the bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "../tests/FakeZarikSession.h"
#include "tamvexcore/IncomingP2PTcpSessionHandler.h"
#include "tamvexcore/JobRegistry.h"

using tamvex::IncomingP2PTcpSessionHandler;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    const size_t step = 1 + data[0] % 61;
    ++data;
    --size;
    tamvex::IncomingList list;
    tamvex::JobRegistry registry;
    FakeZarikSession accepted;
    FakeZarikSession remote;
    accepted.peer = &remote;
    remote.peer = &accepted;
    auto* router = new IncomingP2PTcpSessionHandler(&list, &registry, &accepted, "PEER");
    list.Add(router);
    const size_t first = std::min(size, step);
    router->OnAccepted(data, static_cast<uint32_t>(first));
    for (size_t at = first; at < size && !accepted.closeCalled; at += step) {
        accepted.inbox.append(reinterpret_cast<const char*>(data + at), std::min(step, size - at));
        accepted.Pump();
    }
    // What the bytes allow: a handshake's beginning, never a whole one (no
    // job has the hash). The router waits for the whole prefix before it
    // reads the name and the hash, and refuses a wrong first byte at once.
    // A refusal at the accept closes at the next data.
    const size_t kPrefix = IncomingP2PTcpSessionHandler::kPrefixSize;
    const bool beginning = size == 0 || (data[0] == 19 && size < kPrefix);
    const bool refusedAtAccept = !beginning && size <= first;
    if (beginning && accepted.closeCalled) std::abort();
    if (!beginning && !refusedAtAccept && !accepted.closeCalled) std::abort();
    // The session's close event ends the router, which lets the session go.
    accepted.Close();
    PumpAll(accepted, remote);
    if (list.Count() != 0) std::abort();
    if (accepted.refs != 0) std::abort();
    return 0;
}
