// crestpeer: a contact broker and TCP relay on 127.0.0.1. One thread polls
// every socket; each connection keeps its unparsed input and its unsent
// output, so a slow or misbehaving peer never holds up the others.
//
// TCP relay: a connection binds a relay session (P2P_TCP_RELAY_BIND) and
// gets a ticket; a second connection joins with that ticket
// (P2P_TCP_RELAY_JOIN); the binder is told (P2P_TCP_RELAY_INIT_COMPLETE) and
// from then on the two connections are a pipe. A pipe buffers at most
// `relayBuffer` bytes (plus one read) towards each side: past that the
// other side is not read until the bytes drain. A side that takes none of
// its bytes for `relayStallMs` ends the pair.
//
// UDP relay: a pair request (P2P_REQUEST_UDP_RELAY) on a connection makes a
// pair of reliable-UDP sessions on two ports of their own (UdpRelay.h); the
// answer names its ticket and both ports. The connection only asks.
//
// Serving under abuse (every refusal is one "refused <reason> ..." line on
// the output and counted in the "status" control answer):
//   - a connection that completes no request for `idleMs` (a claim on a
//     held id counts from the broker's answer), or a bound one that sends
//     nothing for `boundIdleMs` (three keep-alive periods), ends;
//     so does a relay pipe through which nothing went either way for
//     `relayIdleMs` (as long as a bound endpoint's silence: the endpoints'
//     sessions have no keep-alive of their own, and a peer that uploads
//     slowly sends nothing while it saves up for a whole slice; the room a
//     pipe holds counts against whoever it was granted to meanwhile);
//   - a header announcing more than the largest packet ends its connection
//     at once; so does input past that size;
//   - a connection whose unread output passes `maxOutput` ends, and past
//     `maxMemory` held in all buffers the largest holders end;
//   - at `maxConnections`, or when the process is out of descriptors, the
//     oldest connection that has proven nothing (no binding, relay, claim
//     on its own address's id, or authorised control; or one closing, such
//     as a pipe's side left behind by the other) makes room, whoever asks;
//     with none such, accepts pause for a while instead of spinning on a
//     listener that stays readable;
//   - one address holds at most `connectionsPerAddress` connections (past
//     it its own oldest unproven one makes room) and `idsPerAddress` bound
//     ids, so that no address fills the cap with bindings, which never make
//     room;
//   - held room is what never makes room: bound ids, claims, and two places
//     for each TCP relay from its bind on (its binder and its joiner, who
//     is let in by the ticket alone and so counts for the address and id
//     the relay was granted to). The last `connectionReserve` places of the
//     cap are kept: once held room reaches the cap less the reserve, an
//     address takes a place of the reserve only for a first thing of each
//     road: a first id, a first TCP relay, a first claim on an id it holds
//     (an endpoint taking its old session's id back). So a few addresses,
//     whatever roads they take, use up at most a few places of the reserve
//     each, and newcomers, relays of bound endpoints and reclaims still get
//     in;
//   - every cap is what the descriptors allow: with fewer than the caps
//     need, the connection cap (and with it the room that may be held, its
//     reserve, the share of an address, never below what one endpoint
//     needs, and the TCP relays), and the UDP pool shrink to fit (main), or
//     a crowd would run the process out of descriptors before any cap
//     began; a connection that ends gives its descriptor back at once, so
//     making room at the cap needs none beyond it; and a UDP relay pair
//     that still meets no descriptor (a pair's sockets outlive its end for
//     a moment) makes room as an accept does, from the oldest connection
//     that proved nothing;
//   - the control port is never behind the crowd's cap: when the cap has
//     nothing to give, a control connection takes a place of a small room
//     of its own beyond it (kControlRoom), which only control connections
//     use and whose descriptors are kept aside;
//   - relays are asked for in the name of an id bound here, from the address
//     that bound it, within quotas per address and per id; a TCP relay bind
//     not joined within `relayWaitMs` ends; one address holds at most
//     `udpRelaysPerAddress` UDP relay pairs, and the last `udpRelayReserve`
//     pairs of the pool go only to addresses that hold none, so that a few
//     addresses cannot take the pool from everyone else;
//   - with a key file, bindings and relay requests must show that key;
//   - a second binding of a live id wins only when the holder does not
//     answer a P2P_Ping within `bindProbeMs` (a half-open session of a peer
//     that reconnected): the holder is then kicked (P2P_Kick), never
//     replaced unseen; a holder that answers keeps its id and the newcomer
//     is refused; a holder is pinged at most once per kClaimWindowMs (a
//     claim meanwhile waits for the next window), and the refused claims
//     of an id are printed as one line per window with their count;
//   - control connections must first show the token of a 0600 file that
//     only the server's user can read.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "RelayHandshake.h"
#include "UdpRelay.h"
#include "VuqBase/QuorReader.h"
#include "VuqBase/QuorWriter.h"
#include "plat/host.h"
#include "plat/ioport.h"
#include "plat/paths.h"
#include "plat/random.h"
#include "plat/socket.h"
#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"
#include "toolargs/ToolArgs.h"

namespace {

constexpr uint16_t kPing = 0x1000;
constexpr uint16_t kPong = 0x9000;
constexpr uint16_t kBind = 0x1001;
constexpr uint16_t kBindAck = 0x9001;
constexpr uint16_t kUnbind = 0x1002;
constexpr uint16_t kUnbindAck = 0x9002;
constexpr uint16_t kKick = 0x1003;
constexpr uint16_t kRoute = 0x1005;
constexpr uint16_t kRouteFail = 0x9005;

// The largest packet (header and body) taken: a Route carries at most 64 KiB
// of channel data plus its map and header. Input past it ends the connection.
constexpr size_t kMaxInput = 0x10400;
constexpr size_t kMaxControlLine = 512;
// How long accepts pause when no descriptor can be had and none can be freed.
constexpr uint64_t kAcceptPauseMs = 250;
// One read: a pipe's buffer grows past its limit by at most this much.
constexpr size_t kReadChunk = 16384;
// Relay sessions bound and not yet joined, at most (each holds a
// connection and a ticket), unless the connection cap allows fewer.
constexpr size_t kMaxWaitingRelays = 4096;
// Control connections that may be held beyond the connection cap when it
// has no place to give (the server's own user asking for "status" or a
// "kick" of a crowd that fills it); a few suffice for a person and a script.
constexpr size_t kControlRoom = 8;
// A claim on a held id costs its holder at most one P2P_Ping per window,
// and the claims refused within it cost one output line: a loop of claims
// cannot make the broker flood a live peer, nor its own output.
constexpr uint64_t kClaimWindowMs = 1000;

enum class RelayState {
    kNone,
    kWaiting,  // bound, waiting for the join
    kPiped,    // joined: bytes go to relayPeer
};

struct Connection {
    int socket = -1;  // -1 once it ended (Drop closes it at once)
    bool control = false;
    bool controlAuthorised = false;
    std::string address;              // the peer's IP text
    uint64_t accepted = 0;            // when accepted
    uint64_t lastRequest = 0;         // when it last completed a packet (or line), or piped bytes came
    uint64_t relaySince = 0;          // when its relay bind began to wait
    std::string relayAccount;         // the id a relay was asked for (binder side)
    std::string input;
    std::string output;
    std::string boundId;  // empty until bound
    // An id this connection asked for while another connection holds it:
    // answered once the holder's keep-alive round trip tells.
    std::string claimId;
    bool reclaim = false;  // the claim comes from the address that holds the id
    uint32_t claimTrid = 0;
    uint64_t claimSince = 0;
    uint64_t probeSince = 0;  // when a P2P_Ping went to this holder (0: none out)
    uint64_t lastProbe = 0;   // when the last one went (0: never)
    bool closing = false;  // close once the output is written
    bool dead = false;
    bool flushQueued = false;  // listed to be written at the end of the round
    RelayState relay = RelayState::kNone;
    std::string relayTicket;          // while waiting
    Connection* relayPeer = nullptr;  // while piped
    uint64_t lastProgress = 0;        // when output last drained (or began to wait)
};

struct Options {
    size_t relayBuffer = 256 * 1024;
    uint64_t relayStallMs = 30000;
    crestpeer::UdpRelayOptions udp;
    uint64_t idleMs = 30000;
    // Three keep-alive periods of the endpoints (300 s each).
    uint64_t boundIdleMs = 900000;
    uint64_t relayIdleMs = 900000;
    uint64_t relayWaitMs = 30000;
    // Also the places bound ids, claims and TCP relays may hold in all;
    // fewer when the process has too few descriptors for it (main).
    size_t maxConnections = 4096;
    size_t maxWaitingRelays = kMaxWaitingRelays;
    size_t maxOutput = 1u << 20;
    size_t maxMemory = 256u << 20;
    size_t relaysPerAddress = 64;
    size_t relaysPerId = 16;
    // The holder of an id that another connection binds has this long to
    // answer a P2P_Ping; a few seconds are many round trips even on a slow
    // link, and the newcomer's bind waits as long.
    uint64_t bindProbeMs = 5000;
    // 0: derived from maxConnections (a quarter, a sixteenth).
    size_t connectionsPerAddress = 0;
    size_t idsPerAddress = 0;
    // Unset: a quarter of maxConnections, as the UDP pool keeps a quarter.
    // Kept of the cap (in the same share when descriptors make it smaller).
    std::optional<size_t> connectionReserve;
    // 0: derived from the UDP pairs (a sixteenth, at least one).
    size_t udpRelaysPerAddress = 0;
    // Unset: a quarter of the UDP pairs.
    std::optional<size_t> udpRelayReserve;
    std::string authKey;  // empty: bindings show no key
    bool checkAuthKey = false;
    std::string controlToken;
};

struct Packet {
    uint16_t command = 0;
    uint32_t trid = 0;
    std::string field6;
    std::string field7;
    std::string body;
    const char* raw = nullptr;  // the whole packet, valid while it is handled
    size_t rawLength = 0;
};

const char kUsageText[] =
    "usage: crestpeer [--port P] [--control C] [--relay-buffer BYTES] [--relay-stall-ms MS]\n"
    "                 [--udp-relay-pairs N] [--udp-relay-wait-ms MS] [--udp-relay-buffer BYTES]\n"
    "                 [--idle-ms MS] [--bound-idle-ms MS] [--relay-idle-ms MS] [--relay-wait-ms MS]\n"
    "                 [--max-connections N] [--max-output BYTES] [--max-memory BYTES]\n"
    "                 [--relays-per-address N] [--relays-per-id N] [--udp-relays-per-address N]\n"
    "                 [--udp-relay-reserve N] [--connections-per-address N] [--ids-per-address N]\n"
    "                 [--bind-probe-ms MS] [--connection-reserve N] [--auth-key-file F]\n"
    "                 [--control-token-file F]\n"
    "A contact broker and relay on 127.0.0.1 (port 0: any free port).\n";

// A whole decimal number of at least `least`, else null.
std::optional<unsigned long long> Count(const char* text, unsigned long long least) {
    char* end = nullptr;
    if (text[0] < '0' || text[0] > '9') return std::nullopt;  // no sign, no blank
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0' || value < least || errno == ERANGE) return std::nullopt;
    return value;
}

// "crestpeer: --option VALUE: rule", a usage error.
int BadValue(const toolargs::Tool& tool, const std::string& option, const std::string& value, const std::string& rule) {
    return toolargs::UsageError(tool, option + " " + (value.empty() ? "\"\"" : value) + ": " + rule);
}

// Same length and bytes, compared in a time that does not tell where they
// first differ.
bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool ParsePort(const char* text, uint16_t* port) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value > 0xFFFF) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// -1 with the system's reason in `why`.
int ListenLoopback(uint16_t* port, std::string* why) {
    const int s = plat::SocketOpen(plat::SockType::kStream);
    if (s < 0) {
        *why = plat::SocketErrorText(plat::GetLastError());
        return -1;
    }
    plat::SocketSetOption(s, plat::SockOption::kReuseAddr, 1);
    plat::SockAddrIn address;
    address.family = plat::kAfInet;
    address.address = plat::HostToNet32(0x7F000001);
    address.port = plat::HostToNet16(*port);
    if (plat::SocketBind(s, address) != 0 || plat::SocketListen(s) != 0) {
        *why = plat::SocketErrorText(plat::GetLastError());
        plat::SocketClose(s);
        return -1;
    }
    plat::SockAddrIn bound;
    plat::SocketLocalName(s, &bound);
    *port = plat::NetToHost16(bound.port);
    plat::SocketSetBlocking(s, false);
    return s;
}

std::string PeerAddress(int socket) {
    plat::SockAddrIn peer;
    char text[32] = {};
    if (plat::SocketPeerName(socket, &peer) != 0 || !plat::FormatIPv4(peer.address, text, sizeof(text))) return "?";
    return text;
}

std::string TextOf(const char* bytes, size_t length) { return bytes != nullptr ? std::string(bytes, length) : ""; }

wisp::Variant Char(int value) {
    wisp::Variant variant;
    variant.SetChar(static_cast<int8_t>(value));
    return variant;
}

// A relay session ticket: 128 random bits as hex (the ticket is all a
// joiner shows).
std::string NewTicket() {
    uint8_t bytes[16] = {};
    if (!plat::RandomBytes(bytes, sizeof(bytes))) return std::string();
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

class Broker {
public:
    Broker(int listener, int control, const Options& options, crestpeer::UdpRelay* udpRelay)
        : m_listener(listener), m_control(control), m_options(options), m_udpRelay(udpRelay) {}

    void Run() {
        // Often enough to see a stalled pipe within a fraction of its limit,
        // and time-outs within a second.
        const uint64_t shortest =
            std::min({m_options.relayStallMs, m_options.idleMs, m_options.relayIdleMs, m_options.relayWaitMs,
                      m_options.bindProbeMs});
        const int waitMs = static_cast<int>(std::clamp<uint64_t>(shortest / 4, 10, 1000));
        for (;;) {
            const uint64_t now = plat::TickCount64();
            const bool accepting = now >= m_acceptPausedUntil;
            std::vector<plat::PollItem> items(2);
            items[0].descriptor = accepting ? m_listener : -1;
            items[0].want = plat::kPollIn;
            items[1].descriptor = accepting ? m_control : -1;
            items[1].want = plat::kPollIn;
            std::vector<Connection*> order;
            order.reserve(m_connections.size());
            for (auto& [serial, connection] : m_connections) {
                plat::PollItem item;
                item.descriptor = connection->socket;
                // A pipe whose other side has its fill is not read meanwhile.
                const bool held = connection->relay == RelayState::kPiped && connection->relayPeer != nullptr &&
                                  connection->relayPeer->output.size() >= m_options.relayBuffer;
                item.want = held ? 0 : plat::kPollIn;
                if (!connection->output.empty()) item.want |= plat::kPollOut;
                items.push_back(item);
                order.push_back(connection.get());
            }
            int wait = waitMs;
            if (!accepting) wait = static_cast<int>(std::min<uint64_t>(wait, m_acceptPausedUntil - now + 1));
            if (plat::SocketPoll(items.data(), items.size(), wait) < 0) continue;
            if (items[0].ready & plat::kPollIn) Accept(m_listener, false);
            if (items[1].ready & plat::kPollIn) Accept(m_control, true);
            for (size_t i = 0; i < order.size(); ++i) {
                Connection* connection = order[i];
                const uint16_t ready = items[i + 2].ready;
                if (connection->dead) continue;
                if (ready & (plat::kPollIn | plat::kPollError)) Read(connection);
                if (!connection->dead && (ready & plat::kPollOut)) Flush(connection);
            }
            if (m_settleClaims) SettleClaims();
            FlushQueued();
            // The sweeps look at every connection: a few times a second is
            // enough for limits counted in seconds.
            if (plat::TickCount64() - m_lastSweep >= 100) {
                m_lastSweep = plat::TickCount64();
                DropStalledPipes();
                ExpireIdle();
                KeepMemoryCap();
                m_udpRelay->ExpireWaiting();
                SettleClaims();
                FlushClaimRefusals();
                FlushQueued();
            }
            if (m_someDead) Reap();
        }
    }

private:
    // One line per refusal, counted by reason for "status".
    void Refuse(const char* reason, const std::string& detail) {
        ++m_refusals[reason];
        std::printf("refused %s %s\n", reason, detail.c_str());
        std::fflush(stdout);
    }

    // A connection that proved nothing yet: the first to make room. An
    // endpoint taking back its own id has proven its address and waits
    // only for the old session's silence; a control connection proves
    // itself with the token. One that is closing proves nothing any more:
    // a pipe's side whose other side ended holds no relay (the relay's
    // places went with its binder), however slowly it takes its last bytes.
    static bool Unproven(const Connection& c) {
        if (c.dead) return false;
        if (c.closing) return true;
        return !(c.control && c.controlAuthorised) && c.boundId.empty() && c.relay == RelayState::kNone &&
               !(c.reclaim && !c.claimId.empty());
    }

    // Room that never makes room: bound ids, claims, and two places per TCP
    // relay from its bind on (the binder and the joiner its ticket lets in).
    size_t HeldRoom() const { return m_bound.size() + m_claims.size() + 2 * m_relayGrants; }
    // Taking `more` places would pass the room there is, or dip into its
    // reserve.
    bool PastCap(size_t more) const { return HeldRoom() + more > m_options.maxConnections; }
    bool InReserve(size_t more) const {
        return HeldRoom() + more + *m_options.connectionReserve > m_options.maxConnections;
    }

    // The oldest unproven connection (of one address, when given), never
    // `spare`; null when there is none.
    Connection* OldestUnproven(const std::string* address, const Connection* spare = nullptr) {
        Connection* oldest = nullptr;
        for (auto& [serial, connection] : m_connections) {
            if (connection.get() == spare || (address != nullptr && connection->address != *address)) continue;
            if (Unproven(*connection) && (oldest == nullptr || connection->accepted < oldest->accepted))
                oldest = connection.get();
        }
        return oldest;
    }

    // Ends the oldest unproven connection (of one address, when given),
    // never `spare`; its descriptor is free at once (Drop). False when there
    // is none.
    bool EvictOldest(const std::string* address = nullptr, const Connection* spare = nullptr) {
        Connection* oldest = OldestUnproven(address, spare);
        if (oldest == nullptr) return false;
        Refuse(address != nullptr ? "address-evicted" : "evicted", oldest->address);
        Drop(oldest);
        return true;
    }

    size_t ControlConnections() const {
        size_t count = 0;
        for (auto& [serial, connection] : m_connections) count += !connection->dead && connection->control ? 1 : 0;
        return count;
    }

    static size_t CountOf(const std::map<std::string, size_t>& counts, const std::string& address) {
        auto found = counts.find(address);
        return found != counts.end() ? found->second : 0;
    }

    static void Decrement(std::map<std::string, size_t>* counts, const std::string& address) {
        auto found = counts->find(address);
        if (found == counts->end()) return;
        if (--found->second == 0) counts->erase(found);
    }

    size_t LiveConnections() const {
        size_t live = 0;
        for (auto& [serial, connection] : m_connections) live += connection->dead ? 0 : 1;
        return live;
    }

    void Accept(int listener, bool control) {
        // A bounded batch: a flood of connects cannot starve the reads.
        for (int n = 0; n < 64; ++n) {
            const int socket = plat::SocketAccept(listener, nullptr);
            if (socket < 0) {
                const uint32_t error = plat::GetLastError();
                if (error == plat::ioerr::kWsaEwouldblock) return;
                // Out of descriptors (or memory): the listener stays readable,
                // so make room, or pause accepts instead of spinning.
                Refuse("no-descriptor", std::to_string(error));
                if (!EvictOldest()) m_acceptPausedUntil = plat::TickCount64() + kAcceptPauseMs;
                return;
            }
            plat::SocketSetBlocking(socket, false);
            auto connection = std::make_unique<Connection>();
            connection->socket = socket;
            connection->control = control;
            connection->address = PeerAddress(socket);
            connection->accepted = plat::TickCount64();
            connection->lastRequest = connection->accepted;
            // A control connection the crowd's caps have no place for takes
            // one of its own room: the control port stays reachable however
            // the crowd fills the cap (its token proves it, or it makes room
            // for the next control connection like any unproven one).
            const bool controlRoom = control && ControlConnections() < kControlRoom;
            // An address past its share makes room from its own connections
            // that proved nothing, never from others'.
            if (CountOf(m_connectionsByAddress, connection->address) >= m_options.connectionsPerAddress &&
                !EvictOldest(&connection->address) && !controlRoom) {
                Refuse("address-connections", connection->address);
                plat::SocketClose(socket);
                continue;
            }
            // Anyone's oldest unproven connection makes room: a connection
            // is not yet anything (a relay request, an endpoint taking its
            // own id back, a newcomer), and the reserve that keeps room for
            // newcomers is one of ids (OnBind), which never make room.
            if (LiveConnections() >= m_options.maxConnections && !EvictOldest() && !controlRoom) {
                Refuse("connection-cap", connection->address);
                plat::SocketClose(socket);
                continue;
            }
            ++m_connectionsByAddress[connection->address];
            m_connections[++m_lastSerial] = std::move(connection);
        }
    }

    void Read(Connection* connection) {
        char buffer[kReadChunk];
        const int got = plat::SocketRecv(connection->socket, buffer, sizeof(buffer), false);
        if (got == 0 || (got < 0 && plat::GetLastError() != plat::ioerr::kWsaEwouldblock)) {
            Drop(connection);
            return;
        }
        if (got < 0) return;
        if (connection->closing) return;  // nothing more is read from it
        if (connection->relay == RelayState::kPiped) {
            connection->lastRequest = plat::TickCount64();
            Pipe(connection, std::string(buffer, static_cast<size_t>(got)));
            return;
        }
        connection->input.append(buffer, static_cast<size_t>(got));
        if (connection->control) {
            ReadControl(connection);
        } else {
            ReadPackets(connection);
        }
    }

    // True when the bytes begin with a whole header that announces a packet
    // larger than any taken here (the body need not have come).
    static bool AnnouncesTooMuch(const char* bytes, size_t length, bool* chunked) {
        *chunked = false;
        wisp::MemoryReader reader(bytes, length);
        QuorReader header;
        if (!header.ReadTransport(reader)) return false;  // not all there yet
        size_t fieldLength = 0;
        if (header.GetField(1, QuorTransport::kFieldPayloadSize, &fieldLength) == nullptr) {
            *chunked = true;
            return false;
        }
        return uint64_t{header.GetTransportSize()} + header.GetPayloadSize() > kMaxInput;
    }

    void ReadPackets(Connection* connection) {
        size_t used = 0;
        while (!connection->dead && !connection->closing && connection->relay != RelayState::kPiped &&
               used < connection->input.size()) {
            const char* bytes = connection->input.data() + used;
            const size_t length = connection->input.size() - used;
            QuorReader reader;
            const int header = reader.Parse(bytes, length);
            if (header == QuorReader::kMalformed) {
                Refuse("malformed", connection->address);
                Drop(connection);
                return;
            }
            if (header == QuorReader::kIncomplete) {
                bool chunked = false;
                if (AnnouncesTooMuch(bytes, length, &chunked) || chunked) {
                    // Refused now rather than held until the bytes come.
                    Refuse(chunked ? "chunked" : "too-long", connection->address);
                    Drop(connection);
                    return;
                }
                break;
            }
            size_t fieldLength = 0;
            if (reader.GetField(1, QuorTransport::kFieldPayloadSize, &fieldLength) == nullptr) {
                Refuse("chunked", connection->address);
                Drop(connection);  // chunked bodies are not spoken here
                return;
            }
            const size_t total = static_cast<size_t>(header) + reader.GetPayloadSize();
            if (total > kMaxInput) {
                Refuse("too-long", connection->address);
                Drop(connection);
                return;
            }
            if (total > length) break;
            Packet packet;
            packet.command = reader.GetCmmd();
            packet.trid = reader.GetTrID();
            size_t n = 0;
            const char* text = reader.GetField(1, QuorTransport::kFieldText6, &n);
            packet.field6 = TextOf(text, n);
            text = reader.GetField(1, QuorTransport::kFieldText7, &n);
            packet.field7 = TextOf(text, n);
            packet.body.assign(bytes + header, reader.GetPayloadSize());
            packet.raw = bytes;
            packet.rawLength = total;
            used += total;
            connection->lastRequest = plat::TickCount64();
            Handle(connection, packet);
        }
        connection->input.erase(0, used);
        if (!connection->dead && connection->relay == RelayState::kPiped) {
            // Bytes after the join are the peer's, not packets.
            std::string rest;
            rest.swap(connection->input);
            if (!rest.empty()) Pipe(connection, rest);
            return;
        }
        if (!connection->dead && connection->input.size() > kMaxInput) {
            Refuse("too-long", connection->address);
            Drop(connection);
        }
    }

    void Handle(Connection* connection, const Packet& packet) {
        switch (packet.command) {
        case kPing: Send(connection, kPong, 0, "", "", ""); break;
        case kPong: OnPong(connection); break;
        case kBind: OnBind(connection, packet); break;
        case kUnbind:
            Unbind(connection);
            Send(connection, kUnbindAck, packet.trid, "", "", "");
            break;
        case kRoute: OnRoute(connection, packet); break;
        case crestpeer::kTcpRelayBind: OnRelayBind(connection, packet); break;
        case crestpeer::kTcpRelayJoin: OnRelayJoin(connection, packet); break;
        case crestpeer::kUdpRelayRequest: OnUdpRelayRequest(connection, packet); break;
        default: break;  // answers and other relay commands: not served here
        }
    }

    // --- relay rights ----------------------------------------------------------

    // Null when the request may make a relay (a UDP pair with `udp`); else
    // the refusal's reason.
    const char* RelayRefusal(const Connection* connection, const crestpeer::RelayBind& request, bool udp) {
        auto bound = m_bound.find(request.account);
        // Only an id bound here, asked for from the address that bound it.
        if (bound == m_bound.end() || bound->second->dead) return "relay-unbound";
        if (bound->second->address != connection->address) return "relay-address";
        if (m_options.checkAuthKey && !SameSecret(request.authKey, m_options.authKey)) return "relay-auth-key";
        size_t byAddress = 0;
        size_t byAccount = 0;
        m_udpRelay->OwnerCounts(connection->address, request.account, &byAddress, &byAccount);
        if (udp) {
            // The UDP pool is small (two ports and two sessions a pair): one
            // address gets a share of it, and its last pairs are kept for
            // addresses that hold none yet. Only this loop makes pairs, so
            // the counts can only fall before the pair is made.
            if (byAddress >= m_options.udpRelaysPerAddress) return "udp-relay-address-quota";
            const crestpeer::UdpRelayCounts counts = m_udpRelay->Counts();
            const size_t live = counts.pairs + counts.waiting;
            if (byAddress > 0 && live + m_options.udpRelayReserve.value_or(0) >= m_options.udp.maxPairs)
                return "udp-relay-reserved";
        }
        size_t tcpByAddress = 0;
        for (auto& [serial, c] : m_connections) {
            if (c->dead || c->relayAccount.empty()) continue;
            if (c->address == connection->address) ++tcpByAddress;
            if (c->relayAccount == request.account) ++byAccount;
        }
        byAddress += tcpByAddress;
        if (byAddress >= m_options.relaysPerAddress) return "relay-address-quota";
        if (byAccount >= m_options.relaysPerId) return "relay-id-quota";
        // A TCP relay holds two connections until it ends, its joiner's
        // included: past the cap less its reserve an address has one at a
        // time, so that relays of a few addresses leave room for everyone
        // else's.
        if (!udp && (PastCap(2) || (InReserve(2) && tcpByAddress > 0))) return "relay-reserved";
        return nullptr;
    }

    // --- TCP relay ---------------------------------------------------------

    void OnRelayBind(Connection* connection, const Packet& packet) {
        crestpeer::RelayBind bind;
        std::string ticket;
        const char* refusal = nullptr;
        if (connection->relay != RelayState::kNone || !crestpeer::ReadRelayBind(packet.body, &bind)) {
            refusal = "relay-bind";
        } else if ((refusal = RelayRefusal(connection, bind, false)) == nullptr) {
            if (m_waiting.size() >= m_options.maxWaitingRelays) {
                refusal = "relay-full";
            } else if ((ticket = NewTicket()).empty() || m_waiting.find(ticket) != m_waiting.end()) {
                refusal = "relay-ticket";
            }
        }
        if (refusal != nullptr) {
            Refuse(refusal, connection->address + " " + bind.account);
            Send(connection, crestpeer::kTcpRelayBindAck, packet.trid, "", "", crestpeer::RelayBindAckBody(1, ""));
            return;
        }
        connection->relay = RelayState::kWaiting;
        connection->relayTicket = ticket;
        connection->relayAccount = bind.account;
        ++m_relayGrants;
        connection->relaySince = plat::TickCount64();
        m_waiting[ticket] = connection;
        Send(connection, crestpeer::kTcpRelayBindAck, packet.trid, "", "", crestpeer::RelayBindAckBody(0, ticket));
    }

    void OnRelayJoin(Connection* connection, const Packet& packet) {
        std::string ticket;
        auto found = m_waiting.end();
        if (connection->relay == RelayState::kNone && crestpeer::ReadRelayJoin(packet.body, &ticket))
            found = m_waiting.find(ticket);
        if (found == m_waiting.end() || found->second == connection || found->second->dead) {
            // An unknown ticket: refused, and the connection ends.
            Refuse("relay-join", connection->address);
            Send(connection, crestpeer::kTcpRelayJoinAck, packet.trid, "", "", crestpeer::RelayJoinAckBody(1));
            connection->closing = true;
            if (connection->output.empty()) Drop(connection);
            return;
        }
        Connection* binder = found->second;
        m_waiting.erase(found);  // a ticket joins once
        binder->relayTicket.clear();
        Send(connection, crestpeer::kTcpRelayJoinAck, packet.trid, "", "", crestpeer::RelayJoinAckBody(0));
        Send(binder, crestpeer::kTcpRelayInitComplete, 0, "", "", "");
        binder->relay = RelayState::kPiped;
        connection->relay = RelayState::kPiped;
        binder->relayPeer = connection;
        connection->relayPeer = binder;
        // What the binder sent after its bind is already the peer's.
        std::string early;
        early.swap(binder->input);
        if (!early.empty()) Pipe(binder, early);
    }

    // --- UDP relay -----------------------------------------------------------

    void OnUdpRelayRequest(Connection* connection, const Packet& packet) {
        crestpeer::RelayBind request;
        std::string ticket;
        uint16_t bindPort = 0;
        uint16_t joinPort = 0;
        const char* refusal = nullptr;
        if (connection->relay != RelayState::kNone || !crestpeer::ReadRelayBind(packet.body, &request)) {
            refusal = "udp-relay-request";
        } else if ((refusal = RelayRefusal(connection, request, true)) == nullptr) {
            crestpeer::PairResult made =
                m_udpRelay->CreatePair(&ticket, &bindPort, &joinPort, connection->address, request.account);
            // Out of descriptors, connections that proved nothing make room
            // for the pair, as they do for an accept: one at a time, as many
            // as it lacks (its sockets and a few to spare).
            for (int freed = 0; made == crestpeer::PairResult::kNoDescriptor && freed < 4 &&
                                EvictOldest(nullptr, connection);
                 ++freed) {
                made = m_udpRelay->CreatePair(&ticket, &bindPort, &joinPort, connection->address, request.account);
            }
            if (made == crestpeer::PairResult::kFull) refusal = "udp-relay-full";
            if (made == crestpeer::PairResult::kNoDescriptor) refusal = "udp-relay-no-descriptor";
            if (made == crestpeer::PairResult::kFailed) refusal = "udp-relay-failed";
        }
        if (refusal != nullptr) {
            Refuse(refusal, connection->address + " " + request.account);
            Send(connection, crestpeer::kUdpRelayRequestAck, packet.trid, "", "",
                 crestpeer::UdpRelayAckBody(1, "", 0, 0));
            return;
        }
        Send(connection, crestpeer::kUdpRelayRequestAck, packet.trid, "", "",
             crestpeer::UdpRelayAckBody(0, ticket, bindPort, joinPort));
    }

    // Bytes read from one side of a pipe, for the other.
    void Pipe(Connection* from, const std::string& bytes) {
        Connection* to = from->relayPeer;
        if (to == nullptr || to->dead) return;
        Queue(to, bytes);
    }

    void DropStalledPipes() {
        const uint64_t now = plat::TickCount64();
        for (auto& [serial, connection] : m_connections) {
            Connection* c = connection.get();
            if (c->dead || c->relay != RelayState::kPiped || c->output.empty()) continue;
            if (now - c->lastProgress < m_options.relayStallMs) continue;
            // It takes nothing of what it is sent: the pair ends.
            std::printf("relaydrop buffered=%zu\n", c->output.size());
            std::fflush(stdout);
            Connection* peer = c->relayPeer;
            c->relayPeer = nullptr;
            if (peer != nullptr) {
                peer->relayPeer = nullptr;
                Drop(peer);
            }
            Drop(c);
        }
    }

    // Connections that asked nothing for too long, bound ones silent for
    // three keep-alive periods, relay binds nobody joined, and pipes through
    // which nothing went either way for as long as a bound one may be
    // silent.
    void ExpireIdle() {
        const uint64_t now = plat::TickCount64();
        if (now - m_lastExpiry < 100) return;
        m_lastExpiry = now;
        for (auto& [serial, connection] : m_connections) {
            Connection* c = connection.get();
            if (c->dead) continue;
            if (c->relay == RelayState::kPiped) {
                Connection* peer = c->relayPeer;
                // Bytes read from a side, or written to it.
                uint64_t last = std::max(c->lastRequest, c->lastProgress);
                if (peer != nullptr) last = std::max({last, peer->lastRequest, peer->lastProgress});
                if (now - last < m_options.relayIdleMs) continue;
                const Connection* binder = c->relayAccount.empty() && peer != nullptr ? peer : c;
                Refuse("relay-idle", binder->address + " " + binder->relayAccount);
                c->relayPeer = nullptr;
                if (peer != nullptr) {
                    peer->relayPeer = nullptr;
                    Drop(peer);
                }
                Drop(c);
                continue;
            }
            if (c->relay == RelayState::kWaiting) {
                if (now - c->relaySince >= m_options.relayWaitMs) {
                    Refuse("relay-wait", c->address + " " + c->relayAccount);
                    Drop(c);
                }
                continue;
            }
            // A claim waits for the holder's probe, which ends it within
            // the probe time: its idle time counts from the answer.
            if (!c->claimId.empty()) continue;
            const uint64_t limit = c->boundId.empty() ? m_options.idleMs : m_options.boundIdleMs;
            if (now - c->lastRequest >= limit) {
                Refuse(c->boundId.empty() ? "idle" : "bound-idle", c->address + " " + c->boundId);
                Drop(c);
            }
        }
    }

    // Past the overall cap the largest holders of unsent bytes end first.
    void KeepMemoryCap() {
        size_t total = 0;
        for (auto& [serial, connection] : m_connections)
            if (!connection->dead) total += connection->input.size() + connection->output.size();
        while (total > m_options.maxMemory) {
            Connection* largest = nullptr;
            for (auto& [serial, connection] : m_connections) {
                if (!connection->dead && (largest == nullptr || connection->output.size() > largest->output.size()))
                    largest = connection.get();
            }
            if (largest == nullptr || largest->output.empty()) return;
            total -= std::min(total, largest->input.size() + largest->output.size());
            Refuse("memory", largest->address + " " + std::to_string(largest->output.size()));
            Drop(largest);
        }
    }

    void OnBind(Connection* connection, const Packet& packet) {
        std::string id;
        std::string key;
        wisp::VariantList values;
        wisp::MemoryReader reader(packet.body.data(), packet.body.size());
        wisp::HessianMessage message;
        if (!packet.body.empty() && message.Read(values, reader) && values.GetCount() >= 1 &&
            values[0].GetMap() != nullptr) {
            wisp::Variant value;
            if (values[0].GetMap()->Get(wisp::Variant("GlobalPeerId", 0), value) &&
                value.GetType() == wisp::Variant::TYPE_STRING) {
                id = TextOf(value.GetString(), value.GetDataSize());
            }
            if (values[0].GetMap()->Get(wisp::Variant("AuthKey", 0), value) &&
                value.GetType() == wisp::Variant::TYPE_STRING) {
                key = TextOf(value.GetString(), value.GetDataSize());
            }
        }
        const bool badId = id.empty() || id.size() > 255 || id.find('\0') != std::string::npos;
        const bool badKey = !badId && m_options.checkAuthKey && !SameSecret(key, m_options.authKey);
        if (badId || badKey) {
            Refuse(badId ? "bind" : "bind-auth-key", connection->address + " " + id);
            SendBindAck(connection, packet.trid, false);
            return;
        }
        const bool again = connection->boundId == id;  // its own id once more
        Unbind(connection);
        if (!again && m_claims.count(id) != 0) {
            // Someone already waits for this id's holder to answer.
            RefuseClaim(connection->address, id);
            SendBindAck(connection, packet.trid, false);
            return;
        }
        auto found = m_bound.find(id);
        // An endpoint taking back its own id from the address that holds it
        // (its old session went silent) adds no id: once settled one of the
        // two sessions keeps it. Quota and reserve are for new ids only.
        const bool reclaim = found != m_bound.end() && found->second != connection && !found->second->dead &&
                             found->second->address == connection->address;
        if (!reclaim && CountOf(m_idsByAddress, connection->address) >= m_options.idsPerAddress) {
            Refuse("bind-address-quota", connection->address + " " + id);
            SendBindAck(connection, packet.trid, false);
            return;
        }
        // Bindings and claims never make room: the last places of the cap
        // are kept for a first id of an address that holds none, and for a
        // first reclaim of an address (its claimant is not evicted while
        // the old session is probed, so it holds a place meanwhile).
        const bool firstOfItsRoad =
            reclaim ? ClaimsOf(connection->address) == 0 : CountOf(m_idsByAddress, connection->address) == 0;
        if (PastCap(1) || (InReserve(1) && !firstOfItsRoad)) {
            Refuse("bind-reserved", connection->address + " " + id);
            SendBindAck(connection, packet.trid, false);
            return;
        }
        if (found != m_bound.end() && found->second != connection && !found->second->dead) {
            // The id is held: by a half-open session of a peer that
            // reconnected, or by a live peer that someone else names. Only
            // the holder's silence over a keep-alive round trip tells them
            // apart; the answer to this bind waits for it.
            Connection* holder = found->second;
            connection->claimId = id;
            connection->reclaim = reclaim;
            connection->claimTrid = packet.trid;
            connection->claimSince = plat::TickCount64();
            m_claims[id] = connection;
            ++m_idsByAddress[connection->address];
            // Otherwise SettleClaims pings it when its window comes.
            if (holder->probeSince == 0 && MayProbe(*holder, connection->claimSince)) Probe(holder);
            return;
        }
        Bind(connection, id, packet.trid);
    }

    // Claims waiting from an address.
    size_t ClaimsOf(const std::string& address) const {
        size_t claims = 0;
        for (auto& [id, claimant] : m_claims) claims += claimant->address == address ? 1 : 0;
        return claims;
    }

    void Bind(Connection* connection, const std::string& id, uint32_t trid) {
        m_bound[id] = connection;
        connection->boundId = id;
        ++m_idsByAddress[connection->address];
        SendBindAck(connection, trid, true);
    }

    void SendBindAck(Connection* connection, uint32_t trid, bool bound) {
        wisp::VariantMap answer;
        answer.Insert(wisp::Variant("ResultCode", 1), Char(bound ? 0 : 1));
        answer.Insert(wisp::Variant("LocalPeerId", 1),
                      wisp::Variant(bound ? static_cast<int32_t>(++m_nextLocalId) : 0));
        Send(connection, kBindAck, trid, "", "", wisp::MapMessageBody(answer));
    }

    static bool MayProbe(const Connection& holder, uint64_t now) {
        return holder.lastProbe == 0 || now - holder.lastProbe >= kClaimWindowMs;
    }

    void Probe(Connection* holder) {
        holder->probeSince = plat::TickCount64();
        holder->lastProbe = holder->probeSince;
        Send(holder, kPing, 0, "", holder->boundId, "");
    }

    // A holder answered the keep-alive: it lives, keeps its id, and whoever
    // asked for the id meanwhile is refused.
    void OnPong(Connection* holder) {
        if (holder->probeSince == 0) return;
        holder->probeSince = 0;
        auto claim = m_claims.find(holder->boundId);
        if (holder->boundId.empty() || claim == m_claims.end()) return;
        Connection* claimant = claim->second;
        const uint32_t trid = claimant->claimTrid;
        RefuseClaim(claimant->address, holder->boundId);
        DropClaim(claimant);
        SendBindAck(claimant, trid, false);
    }

    // A refused claim on a held id: counted for "status" each time, printed
    // once per window and id: the first at once, the rest of the window as
    // one line with their count when it ends (FlushClaimRefusals).
    void RefuseClaim(const std::string& address, const std::string& id) {
        auto [entry, opened] = m_refusedClaims.try_emplace(id);
        ClaimRefusals& refusals = entry->second;
        if (opened) {
            refusals.windowStart = plat::TickCount64();
            Refuse("bind-taken", address + " " + id);
            return;
        }
        ++m_refusals["bind-taken"];
        ++refusals.count;
        refusals.address = address;
    }

    void FlushClaimRefusals() {
        const uint64_t now = plat::TickCount64();
        for (auto it = m_refusedClaims.begin(); it != m_refusedClaims.end();) {
            ClaimRefusals& refusals = it->second;
            if (now - refusals.windowStart < kClaimWindowMs) {
                ++it;
                continue;
            }
            if (refusals.count == 0) {
                it = m_refusedClaims.erase(it);
                continue;
            }
            // Refusals went on: the next window follows at once and is
            // printed when it ends.
            std::printf("refused bind-taken %s %s count=%zu\n", refusals.address.c_str(), it->first.c_str(),
                        refusals.count);
            std::fflush(stdout);
            refusals.windowStart = now;
            refusals.count = 0;
            ++it;
        }
    }

    void DropClaim(Connection* claimant) {
        if (claimant->claimId.empty()) return;
        auto claim = m_claims.find(claimant->claimId);
        if (claim != m_claims.end() && claim->second == claimant) m_claims.erase(claim);
        Decrement(&m_idsByAddress, claimant->address);
        claimant->claimId.clear();
        claimant->reclaim = false;
        claimant->lastRequest = plat::TickCount64();  // answered now
    }

    // Claims whose holder went, or stayed silent past the probe time: the
    // claimant binds, and a silent holder is kicked (it may still read).
    void SettleClaims() {
        m_settleClaims = false;
        if (m_claims.empty()) return;
        const uint64_t now = plat::TickCount64();
        std::vector<Connection*> claimants;
        for (auto& [id, claimant] : m_claims) claimants.push_back(claimant);
        for (Connection* claimant : claimants) {
            const std::string id = claimant->claimId;
            auto found = m_bound.find(id);
            Connection* holder = found != m_bound.end() && !found->second->dead ? found->second : nullptr;
            if (holder != nullptr && holder->probeSince == 0) {
                // Its last ping was answered within the window: asked again
                // when the window is over.
                if (MayProbe(*holder, now)) Probe(holder);
                continue;
            }
            if (holder != nullptr && now - holder->probeSince < m_options.bindProbeMs) continue;
            const uint32_t trid = claimant->claimTrid;
            DropClaim(claimant);
            if (claimant->dead) continue;
            if (holder != nullptr) {
                std::printf("rebound %s %s %s\n", id.c_str(), holder->address.c_str(), claimant->address.c_str());
                std::fflush(stdout);
                Send(holder, kKick, 0, "", id, "");
                Unbind(holder);
                holder->probeSince = 0;
                holder->closing = true;
                if (!holder->dead && holder->output.empty()) Drop(holder);
            }
            Bind(claimant, id, trid);
        }
    }

    void OnRoute(Connection* connection, const Packet& packet) {
        if (connection->boundId.empty()) {
            Refuse("route-unbound", connection->address);
            Drop(connection);  // only bound endpoints route
            return;
        }
        auto found = m_bound.find(packet.field7);
        if (found != m_bound.end() && !found->second->dead) {
            // The sender is named by its binding, never by what it wrote.
            Send(found->second, kRoute, packet.trid, connection->boundId, packet.field7, packet.body);
            return;
        }
        wisp::VariantMap answer;
        answer.Insert(wisp::Variant("ResultCode", 1), Char(1));
        wisp::Variant data;
        data.SetBytes(packet.raw, static_cast<uint32_t>(packet.rawLength), 1);
        answer.Insert(wisp::Variant("Data", 1), data);
        Send(connection, kRouteFail, packet.trid, packet.field7, connection->boundId, wisp::MapMessageBody(answer));
    }

    void ReadControl(Connection* connection) {
        size_t end;
        while (!connection->dead && !connection->closing && (end = connection->input.find('\n')) != std::string::npos) {
            std::string line = connection->input.substr(0, end);
            connection->input.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            connection->lastRequest = plat::TickCount64();
            if (!connection->controlAuthorised) {
                // The first line shows the token of the file only this
                // server's user can read; anything else ends the connection.
                if (line.rfind("auth ", 0) == 0 && !m_options.controlToken.empty() &&
                    SameSecret(line.substr(5), m_options.controlToken)) {
                    connection->controlAuthorised = true;
                    continue;
                }
                Refuse("control-auth", connection->address);
                Queue(connection, "refused\n");
                connection->closing = true;
                if (!connection->dead && connection->output.empty()) Drop(connection);
                return;
            }
            Queue(connection, Control(line));
        }
        if (!connection->dead && connection->input.size() > kMaxControlLine) {
            Refuse("control-line", connection->address);
            Drop(connection);
        }
    }

    std::string Control(const std::string& line) {
        if (line.rfind("kick ", 0) == 0) {
            auto found = m_bound.find(line.substr(5));
            if (found == m_bound.end()) return "unknown\n";
            Connection* target = found->second;
            Send(target, kKick, 0, "", target->boundId, "");
            Unbind(target);
            return "ok\n";
        }
        if (line == "relays") {
            // Pairs, bound sessions waiting, and the largest buffer of a pipe.
            size_t pairs = 0;
            size_t largest = 0;
            for (auto& [serial, connection] : m_connections) {
                if (connection->dead || connection->relay != RelayState::kPiped) continue;
                ++pairs;
                largest = std::max(largest, connection->output.size());
            }
            return "relays " + std::to_string(pairs / 2) + " " + std::to_string(m_waiting.size()) + " " +
                   std::to_string(largest) + "\n";
        }
        if (line == "udprelays") {
            // Complete pairs, pairs waiting for a side, the most bytes held
            // for one side.
            const crestpeer::UdpRelayCounts counts = m_udpRelay->Counts();
            return "udprelays " + std::to_string(counts.pairs) + " " + std::to_string(counts.waiting) + " " +
                   std::to_string(counts.buffered) + "\n";
        }
        if (line == "list") {
            std::string text;
            for (auto& [id, connection] : m_bound) text += id + "\n";
            return text + ".\n";
        }
        if (line == "status") {
            // Live connections, bound ids, refusals in all and by reason.
            size_t refused = 0;
            std::string reasons;
            for (auto& [reason, count] : m_refusals) {
                refused += count;
                reasons += " " + reason + "=" + std::to_string(count);
            }
            return "status connections=" + std::to_string(LiveConnections()) + " bound=" +
                   std::to_string(m_bound.size()) + " refused=" + std::to_string(refused) + reasons + "\n";
        }
        return "?\n";
    }

    void Send(Connection* connection, uint16_t command, uint32_t trid, const std::string& field6,
              const std::string& field7, const std::string& body) {
        QuorWriter writer;
        writer.Build(command, field6.c_str(), field7.c_str(), trid, static_cast<uint32_t>(body.size()), false);
        std::string bytes(writer.GetData(), writer.GetLength());
        bytes += body;
        Queue(connection, bytes);
    }

    void Queue(Connection* connection, const std::string& bytes) {
        if (connection->dead) return;
        if (connection->output.empty()) connection->lastProgress = plat::TickCount64();
        connection->output += bytes;
        // A pipe has its own bound (reads held, stall time); anyone else that
        // lets this much pile up does not read.
        if (connection->relay != RelayState::kPiped && connection->output.size() > m_options.maxOutput) {
            Refuse("output-cap", connection->address + " " + connection->boundId);
            Drop(connection);
            return;
        }
        // Written once at the end of the round, with whatever else comes
        // for it meanwhile: one send for many packets.
        if (!connection->flushQueued) {
            connection->flushQueued = true;
            m_flushQueue.push_back(connection);
        }
    }

    void FlushQueued() {
        std::vector<Connection*> queued;
        queued.swap(m_flushQueue);
        for (Connection* connection : queued) {
            connection->flushQueued = false;
            if (!connection->dead) Flush(connection);
        }
    }

    void Flush(Connection* connection) {
        while (!connection->output.empty()) {
            const int sent = plat::SocketSend(connection->socket, connection->output.data(),
                                              static_cast<uint32_t>(connection->output.size()), false);
            if (sent < 0) {
                if (plat::GetLastError() != plat::ioerr::kWsaEwouldblock) Drop(connection);
                return;
            }
            connection->output.erase(0, static_cast<size_t>(sent));
            if (sent > 0) connection->lastProgress = plat::TickCount64();
        }
        if (connection->closing && connection->output.empty()) Drop(connection);
    }

    // Its binding (or its claim on an id) goes.
    void Unbind(Connection* connection) {
        DropClaim(connection);
        if (connection->boundId.empty()) return;
        auto found = m_bound.find(connection->boundId);
        if (found != m_bound.end() && found->second == connection) {
            m_bound.erase(found);
            // Whoever waits for this id has it at the end of the round.
            if (m_claims.count(connection->boundId) != 0) m_settleClaims = true;
        }
        Decrement(&m_idsByAddress, connection->address);
        connection->boundId.clear();
    }

    // Ends a connection. Its descriptor closes now, not at the end of the
    // round: whoever it made room for (an accept, a UDP relay pair) may
    // need that very descriptor, and a batch of them at the cap needs none
    // beyond it. Nothing reads or writes a dead connection, and it is kept
    // by accept order, so its number taken again meanwhile is no harm.
    void Drop(Connection* connection) {
        if (connection->dead) return;
        Unbind(connection);
        connection->dead = true;
        plat::SocketClose(connection->socket);
        connection->socket = -1;
        // A relay's two places go with its binder (its joiner, if any, is
        // closed with it below).
        if (!connection->relayAccount.empty()) --m_relayGrants;
        Decrement(&m_connectionsByAddress, connection->address);
        m_someDead = true;
        if (connection->relay == RelayState::kWaiting) {
            auto found = m_waiting.find(connection->relayTicket);
            if (found != m_waiting.end() && found->second == connection) m_waiting.erase(found);
        }
        Connection* peer = connection->relayPeer;
        connection->relayPeer = nullptr;
        if (peer != nullptr) {
            // The other side gets what is on its way, then its close.
            peer->relayPeer = nullptr;
            peer->closing = true;
            if (peer->output.empty()) Drop(peer);
        }
    }

    void Reap() {
        m_someDead = false;
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if (it->second->dead) {
                it = m_connections.erase(it);  // its socket closed with Drop
            } else {
                ++it;
            }
        }
    }

    int m_listener;
    int m_control;
    Options m_options;
    crestpeer::UdpRelay* m_udpRelay;
    std::map<std::string, Connection*> m_waiting;  // relay sessions by ticket
    // By accept order: a descriptor number comes back as soon as its
    // connection ends, before that connection is reaped.
    std::map<uint64_t, std::unique_ptr<Connection>> m_connections;
    uint64_t m_lastSerial = 0;
    std::map<std::string, Connection*> m_bound;
    std::map<std::string, Connection*> m_claims;  // id -> the connection waiting for its holder's answer
    bool m_settleClaims = false;                  // a claimed id came free this round
    std::map<std::string, size_t> m_connectionsByAddress;  // live connections
    std::map<std::string, size_t> m_idsByAddress;          // bound ids and claims
    std::map<std::string, size_t> m_refusals;
    struct ClaimRefusals {
        uint64_t windowStart = 0;
        size_t count = 0;     // refused in this window and not yet printed
        std::string address;  // the last claimant's
    };
    std::map<std::string, ClaimRefusals> m_refusedClaims;  // by id
    uint64_t m_acceptPausedUntil = 0;
    uint64_t m_lastExpiry = 0;
    uint64_t m_lastSweep = 0;
    bool m_someDead = false;
    std::vector<Connection*> m_flushQueue;  // connections with output to write this round
    int32_t m_nextLocalId = 0;
    size_t m_relayGrants = 0;  // TCP relays bound and not ended (two places each)
};

// Descriptors the process holds besides its connections and the sockets
// of its UDP relay pairs (standard streams, listeners, the socket service's
// own), with a margin.
constexpr size_t kOtherDescriptors = 32;

// The descriptors the process may hold: its soft limit, first raised
// towards `wanted` as far as the hard limit allows.
size_t DescriptorLimit(size_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(limit.rlim_max, wanted);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? wanted : static_cast<size_t>(limit.rlim_cur);
}

// `value` of `whole`, in the same share of `part` (rounded up, below
// `part` when it was below `whole`).
size_t ShareOf(size_t value, size_t whole, size_t part) {
    if (part >= whole) return value;
    const size_t share = (value * part + whole - 1) / whole;
    return value < whole ? std::min(share, part - 1) : share;
}

// The least share of an address that still serves one endpoint from it:
// connections that prove themselves make no room for one another, and one
// endpoint may hold three at once (its bound session, a TCP relay's binder,
// and one more that asks for a relay or takes its id back, the claimant
// holding its place while the old session is probed); one id (taking it
// back adds none) and one UDP relay pair.
constexpr size_t kEndpointConnections = 3;
constexpr size_t kEndpointIds = 1;
constexpr size_t kEndpointUdpRelays = 1;

// A share the user gave, fitted as the cap it divides shrank (ShareOf), but
// never below what one endpoint needs (`least`) nor above what was given.
size_t FittedShare(size_t given, size_t whole, size_t part, size_t least) {
    return std::min(given, std::max(least, ShareOf(given, whole, part)));
}

// The control token goes to a file only this user may read: made empty,
// closed to others, then written (never readable by others with the token
// in it). An old file is replaced.
bool WriteToken(const std::string& path, const std::string& token) {
    std::error_code error;
    std::filesystem::remove(path, error);
    { std::ofstream create(path, std::ios::binary | std::ios::trunc); if (!create) return false; }
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, error);
    if (error) return false;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << token << "\n";
    return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
    uint16_t port = 0;
    uint16_t control = 0;
    Options options;
    std::string authKeyFile;
    std::string tokenFile;
    const toolargs::Tool tool{"crestpeer", kUsageText};
    toolargs::HandleStandard(tool, argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        // Each numeric value is a whole decimal number, named with its rule
        // when it is not.
        const char* const kAboveZero = "must be a whole number above 0";
        if ((arg == "--port" || arg == "--control") && hasValue) {
            if (!ParsePort(argv[i + 1], arg == "--port" ? &port : &control) ||
                !Count(argv[i + 1], 0))
                return BadValue(tool, arg, argv[i + 1], "must be a port number from 0 to 65535 (0: any free port)");
            ++i;
        } else if ((arg == "--udp-relay-pairs" || arg == "--udp-relay-wait-ms" || arg == "--udp-relay-buffer") &&
                   hasValue) {
            const std::optional<unsigned long long> parsed = Count(argv[i + 1], 1);
            if (!parsed) return BadValue(tool, arg, argv[i + 1], kAboveZero);
            const unsigned long long value = *parsed;
            if (arg == "--udp-relay-pairs") {
                options.udp.maxPairs = static_cast<size_t>(value);
            } else if (arg == "--udp-relay-wait-ms") {
                options.udp.halfBoundMs = value;
            } else {
                options.udp.maxBuffered = static_cast<size_t>(value);
            }
            ++i;
        } else if ((arg == "--relay-buffer" || arg == "--relay-stall-ms") && hasValue) {
            const std::optional<unsigned long long> parsed = Count(argv[i + 1], 1);
            if (!parsed) return BadValue(tool, arg, argv[i + 1], kAboveZero);
            const unsigned long long value = *parsed;
            if (arg == "--relay-buffer") {
                options.relayBuffer = static_cast<size_t>(value);
            } else {
                options.relayStallMs = value;
            }
            ++i;
        } else if ((arg == "--idle-ms" || arg == "--bound-idle-ms" || arg == "--relay-idle-ms" ||
                    arg == "--relay-wait-ms" ||
                    arg == "--max-connections" || arg == "--max-output" || arg == "--max-memory" ||
                    arg == "--relays-per-address" || arg == "--relays-per-id" || arg == "--bind-probe-ms" ||
                    arg == "--connections-per-address" || arg == "--ids-per-address" ||
                    arg == "--udp-relays-per-address") &&
                   hasValue) {
            const std::optional<unsigned long long> parsed = Count(argv[i + 1], 1);
            if (!parsed) return BadValue(tool, arg, argv[i + 1], kAboveZero);
            const unsigned long long value = *parsed;
            if (arg == "--idle-ms") options.idleMs = value;
            if (arg == "--bound-idle-ms") options.boundIdleMs = value;
            if (arg == "--relay-idle-ms") options.relayIdleMs = value;
            if (arg == "--relay-wait-ms") options.relayWaitMs = value;
            if (arg == "--max-connections") options.maxConnections = static_cast<size_t>(value);
            if (arg == "--max-output") options.maxOutput = static_cast<size_t>(value);
            if (arg == "--max-memory") options.maxMemory = static_cast<size_t>(value);
            if (arg == "--relays-per-address") options.relaysPerAddress = static_cast<size_t>(value);
            if (arg == "--relays-per-id") options.relaysPerId = static_cast<size_t>(value);
            if (arg == "--bind-probe-ms") options.bindProbeMs = value;
            if (arg == "--connections-per-address") options.connectionsPerAddress = static_cast<size_t>(value);
            if (arg == "--ids-per-address") options.idsPerAddress = static_cast<size_t>(value);
            if (arg == "--udp-relays-per-address") options.udpRelaysPerAddress = static_cast<size_t>(value);
            ++i;
        } else if ((arg == "--udp-relay-reserve" || arg == "--connection-reserve") && hasValue) {
            // 0 is allowed here: nothing kept back.
            const std::optional<unsigned long long> parsed = Count(argv[i + 1], 0);
            if (!parsed) return BadValue(tool, arg, argv[i + 1], "must be a whole number (0: nothing kept back)");
            const unsigned long long value = *parsed;
            if (arg == "--udp-relay-reserve") {
                options.udpRelayReserve = static_cast<size_t>(value);
            } else {
                options.connectionReserve = static_cast<size_t>(value);
            }
            ++i;
        } else if (arg == "--auth-key-file" && hasValue) {
            authKeyFile = argv[++i];
        } else if (arg == "--control-token-file" && hasValue) {
            tokenFile = argv[++i];
        } else {
            return toolargs::Reject(tool, arg);
        }
    }
    if (!options.udpRelayReserve) options.udpRelayReserve = options.udp.maxPairs / 4;
    if (*options.udpRelayReserve > options.udp.maxPairs)
        return BadValue(tool, "--udp-relay-reserve", std::to_string(*options.udpRelayReserve),
                        "must not exceed --udp-relay-pairs " + std::to_string(options.udp.maxPairs));
    if (!options.connectionReserve) options.connectionReserve = options.maxConnections / 4;
    if (*options.connectionReserve >= options.maxConnections)
        return BadValue(tool, "--connection-reserve", std::to_string(*options.connectionReserve),
                        "must be below --max-connections " + std::to_string(options.maxConnections));
    // Every connection and each side of a UDP relay pair is a descriptor.
    // With fewer than the caps need, a crowd would run the process out of
    // descriptors before any cap began: bindings (which never make room)
    // before the reserve, plain connections (which do, but only once an
    // accept fails) before the UDP pool had a socket. Then no newcomer,
    // relay or reclaim gets in. So every cap is fitted to the descriptors:
    // the UDP pool (a quarter of them at most) and the connection cap, which
    // is also the room that may be held, shrink to fit, and the reserves
    // and shares, given or not, follow them in the same proportion (a
    // share never below what one endpoint needs from its address, or the
    // endpoint's own proven connections would leave it no place). The
    // control room's descriptors are kept aside.
    const size_t configuredPairs = options.udp.maxPairs;
    const size_t configuredConnections = options.maxConnections;
    const size_t wanted = options.maxConnections + kControlRoom + 2 * options.udp.maxPairs + kOtherDescriptors;
    const size_t descriptors = DescriptorLimit(wanted);
    if (descriptors < wanted) {
        if (descriptors < kOtherDescriptors + kControlRoom + 16) {
            std::fprintf(stderr, "crestpeer: %zu descriptors (the process's limit) are too few to serve\n",
                         descriptors);
            return 1;
        }
        const size_t usable = descriptors - kOtherDescriptors - kControlRoom;
        options.udp.maxPairs = std::clamp<size_t>(usable / 8, 1, options.udp.maxPairs);
        options.maxConnections = std::min(options.maxConnections, usable - 2 * options.udp.maxPairs);
        options.udpRelayReserve = ShareOf(*options.udpRelayReserve, configuredPairs, options.udp.maxPairs);
        options.connectionReserve =
            ShareOf(*options.connectionReserve, configuredConnections, options.maxConnections);
        if (options.connectionsPerAddress != 0)
            options.connectionsPerAddress = FittedShare(options.connectionsPerAddress, configuredConnections,
                                                        options.maxConnections, kEndpointConnections);
        if (options.idsPerAddress != 0)
            options.idsPerAddress =
                FittedShare(options.idsPerAddress, configuredConnections, options.maxConnections, kEndpointIds);
        if (options.udpRelaysPerAddress != 0)
            options.udpRelaysPerAddress = FittedShare(options.udpRelaysPerAddress, configuredPairs,
                                                      options.udp.maxPairs, kEndpointUdpRelays);
    }
    // Shares not given follow the caps they divide (connections that prove
    // nothing make room, also when descriptors run out; ids hold room), and
    // an address has what one endpoint needs when the cap holds that much.
    if (options.connectionsPerAddress == 0)
        options.connectionsPerAddress =
            std::max(std::min(kEndpointConnections, options.maxConnections), options.maxConnections / 4);
    if (options.idsPerAddress == 0) options.idsPerAddress = std::max<size_t>(1, options.maxConnections / 16);
    if (options.udpRelaysPerAddress == 0) options.udpRelaysPerAddress = std::max<size_t>(1, options.udp.maxPairs / 16);
    // Each TCP relay bound and not joined holds a connection, and two
    // places of the room from its bind on.
    options.maxWaitingRelays = std::clamp<size_t>(options.maxConnections / 2, 1, kMaxWaitingRelays);
    if (!authKeyFile.empty()) {
        // The whole file is the key, less a final line end.
        std::ifstream file(authKeyFile, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        options.authKey = text.str();
        while (!options.authKey.empty() && (options.authKey.back() == '\n' || options.authKey.back() == '\r'))
            options.authKey.pop_back();
        if (!file || options.authKey.empty()) {
            std::fprintf(stderr, "crestpeer: cannot read a key from %s\n", authKeyFile.c_str());
            return 1;
        }
        options.checkAuthKey = true;
    }
    // The socket service starts its machinery (descriptors and a thread) on
    // the first close: have that happen now, not at the descriptor limit.
    plat::SocketClose(plat::SocketOpen(plat::SockType::kStream));
    std::string why;
    const int listener = ListenLoopback(&port, &why);
    if (listener < 0) {
        std::fprintf(stderr, "crestpeer: cannot listen on 127.0.0.1:%u (--port): %s\n", port, why.c_str());
        return 1;
    }
    const int controlListener = ListenLoopback(&control, &why);
    if (controlListener < 0) {
        std::fprintf(stderr, "crestpeer: cannot listen on 127.0.0.1:%u (--control): %s\n", control, why.c_str());
        return 1;
    }
    options.controlToken = NewTicket();
    if (tokenFile.empty()) tokenFile = (plat::RuntimeDir() / ("crestpeer-control-" + std::to_string(control) + ".token")).string();
    if (options.controlToken.empty() || !WriteToken(tokenFile, options.controlToken)) {
        std::fprintf(stderr, "crestpeer: cannot write the control token to %s\n", tokenFile.c_str());
        return 1;
    }
    crestpeer::UdpRelay udpRelay(options.udp);
    if (!udpRelay.Start()) {
        std::fprintf(stderr, "crestpeer: cannot start the UDP relay\n");
        return 1;
    }
    std::printf("port=%u control=%u token=%s\n", port, control, tokenFile.c_str());
    if (descriptors < wanted) {
        std::printf("descriptors=%zu room=%zu reserve=%zu udp-relay-pairs=%zu connections-per-address=%zu\n",
                    descriptors, options.maxConnections, *options.connectionReserve, options.udp.maxPairs,
                    options.connectionsPerAddress);
    }
    std::fflush(stdout);
    Broker broker(listener, controlListener, options, &udpRelay);
    broker.Run();
    return 0;
}
