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
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RelayHandshake.h"
#include "UdpRelay.h"
#include "VuqBase/QuorReader.h"
#include "VuqBase/QuorWriter.h"
#include "plat/host.h"
#include "plat/ioport.h"
#include "plat/random.h"
#include "plat/socket.h"
#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"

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

// Input waited upon for one packet, and output kept for a peer that does
// not read: past either the connection is dropped.
constexpr size_t kMaxInput = 0x10400;
constexpr size_t kMaxOutput = 8u << 20;
constexpr size_t kMaxControlLine = 512;
// One read: a pipe's buffer grows past its limit by at most this much.
constexpr size_t kReadChunk = 16384;
// Relay sessions bound and not yet joined, at most (each holds a
// connection and a ticket).
constexpr size_t kMaxWaitingRelays = 4096;

enum class RelayState {
    kNone,
    kWaiting,  // bound, waiting for the join
    kPiped,    // joined: bytes go to relayPeer
};

struct Connection {
    int socket = -1;
    bool control = false;
    std::string input;
    std::string output;
    std::string boundId;  // empty until bound
    bool closing = false;  // close once the output is written
    bool dead = false;
    RelayState relay = RelayState::kNone;
    std::string relayTicket;          // while waiting
    Connection* relayPeer = nullptr;  // while piped
    uint64_t lastProgress = 0;        // when output last drained (or began to wait)
};

struct Options {
    size_t relayBuffer = 256 * 1024;
    uint64_t relayStallMs = 30000;
    crestpeer::UdpRelayOptions udp;
};

struct Packet {
    uint16_t command = 0;
    uint32_t trid = 0;
    std::string field6;
    std::string field7;
    std::string body;
    std::string raw;  // the whole packet
};

int Usage() {
    std::fprintf(stderr,
                 "usage: crestpeer [--port P] [--control C] [--relay-buffer BYTES] [--relay-stall-ms MS]\n"
                 "                 [--udp-relay-pairs N] [--udp-relay-wait-ms MS] [--udp-relay-buffer BYTES]\n");
    return 2;
}

bool ParsePort(const char* text, uint16_t* port) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value > 0xFFFF) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

int ListenLoopback(uint16_t* port) {
    const int s = plat::SocketOpen(plat::SockType::kStream);
    if (s < 0) return -1;
    plat::SocketSetOption(s, plat::SockOption::kReuseAddr, 1);
    plat::SockAddrIn address;
    address.family = plat::kAfInet;
    address.address = plat::HostToNet32(0x7F000001);
    address.port = plat::HostToNet16(*port);
    if (plat::SocketBind(s, address) != 0 || plat::SocketListen(s) != 0) {
        plat::SocketClose(s);
        return -1;
    }
    plat::SockAddrIn bound;
    plat::SocketLocalName(s, &bound);
    *port = plat::NetToHost16(bound.port);
    plat::SocketSetBlocking(s, false);
    return s;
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
        // Often enough to see a stalled pipe within a fraction of its limit.
        const int waitMs = static_cast<int>(std::clamp<uint64_t>(m_options.relayStallMs / 4, 10, 1000));
        for (;;) {
            std::vector<plat::PollItem> items(2);
            items[0].descriptor = m_listener;
            items[0].want = plat::kPollIn;
            items[1].descriptor = m_control;
            items[1].want = plat::kPollIn;
            std::vector<Connection*> order;
            for (auto& [socket, connection] : m_connections) {
                plat::PollItem item;
                item.descriptor = socket;
                // A pipe whose other side has its fill is not read meanwhile.
                const bool held = connection->relay == RelayState::kPiped && connection->relayPeer != nullptr &&
                                  connection->relayPeer->output.size() >= m_options.relayBuffer;
                item.want = held ? 0 : plat::kPollIn;
                if (!connection->output.empty()) item.want |= plat::kPollOut;
                items.push_back(item);
                order.push_back(connection.get());
            }
            if (plat::SocketPoll(items.data(), items.size(), waitMs) < 0) continue;
            if (items[0].ready & plat::kPollIn) Accept(m_listener, false);
            if (items[1].ready & plat::kPollIn) Accept(m_control, true);
            for (size_t i = 0; i < order.size(); ++i) {
                Connection* connection = order[i];
                const uint16_t ready = items[i + 2].ready;
                if (connection->dead) continue;
                if (ready & (plat::kPollIn | plat::kPollError)) Read(connection);
                if (!connection->dead && (ready & plat::kPollOut)) Flush(connection);
            }
            DropStalledPipes();
            m_udpRelay->ExpireWaiting();
            Reap();
        }
    }

private:
    void Accept(int listener, bool control) {
        for (;;) {
            const int socket = plat::SocketAccept(listener, nullptr);
            if (socket < 0) return;
            plat::SocketSetBlocking(socket, false);
            auto connection = std::make_unique<Connection>();
            connection->socket = socket;
            connection->control = control;
            m_connections[socket] = std::move(connection);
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

    void ReadPackets(Connection* connection) {
        size_t used = 0;
        while (!connection->dead && !connection->closing && connection->relay != RelayState::kPiped &&
               used < connection->input.size()) {
            const char* bytes = connection->input.data() + used;
            const size_t length = connection->input.size() - used;
            QuorReader reader;
            const int header = reader.Parse(bytes, length);
            if (header == QuorReader::kMalformed) {
                Drop(connection);
                return;
            }
            if (header == QuorReader::kIncomplete) break;
            size_t fieldLength = 0;
            if (reader.GetField(1, QuorTransport::kFieldPayloadSize, &fieldLength) == nullptr) {
                Drop(connection);  // chunked bodies are not spoken here
                return;
            }
            const size_t total = static_cast<size_t>(header) + reader.GetPayloadSize();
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
            packet.raw.assign(bytes, total);
            used += total;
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
        if (connection->input.size() > kMaxInput) Drop(connection);
    }

    void Handle(Connection* connection, const Packet& packet) {
        switch (packet.command) {
        case kPing: Send(connection, kPong, 0, "", "", ""); break;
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

    // --- TCP relay ---------------------------------------------------------

    void OnRelayBind(Connection* connection, const Packet& packet) {
        crestpeer::RelayBind bind;
        std::string ticket;
        const bool usable = connection->relay == RelayState::kNone && crestpeer::ReadRelayBind(packet.body, &bind) &&
                            m_waiting.size() < kMaxWaitingRelays && !(ticket = NewTicket()).empty() &&
                            m_waiting.find(ticket) == m_waiting.end();
        if (!usable) {
            Send(connection, crestpeer::kTcpRelayBindAck, packet.trid, "", "", crestpeer::RelayBindAckBody(1, ""));
            return;
        }
        connection->relay = RelayState::kWaiting;
        connection->relayTicket = ticket;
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
        if (connection->relay != RelayState::kNone || !crestpeer::ReadRelayBind(packet.body, &request) ||
            !m_udpRelay->CreatePair(&ticket, &bindPort, &joinPort)) {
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
        for (auto& [socket, connection] : m_connections) {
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

    void OnBind(Connection* connection, const Packet& packet) {
        std::string id;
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
        }
        wisp::VariantMap answer;
        if (id.empty() || id.size() > 255 || id.find('\0') != std::string::npos) {
            answer.Insert(wisp::Variant("ResultCode", 1), Char(1));
            answer.Insert(wisp::Variant("LocalPeerId", 1), wisp::Variant(0));
            Send(connection, kBindAck, packet.trid, "", "", wisp::MapMessageBody(answer));
            return;
        }
        Unbind(connection);
        // A newer binding of the same id wins (the old connection may be a
        // half-open one of a peer that reconnected).
        auto found = m_bound.find(id);
        if (found != m_bound.end()) found->second->boundId.clear();
        m_bound[id] = connection;
        connection->boundId = id;
        answer.Insert(wisp::Variant("ResultCode", 1), Char(0));
        answer.Insert(wisp::Variant("LocalPeerId", 1), wisp::Variant(static_cast<int32_t>(++m_nextLocalId)));
        Send(connection, kBindAck, packet.trid, "", "", wisp::MapMessageBody(answer));
    }

    void OnRoute(Connection* connection, const Packet& packet) {
        if (connection->boundId.empty()) {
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
        data.SetBytes(packet.raw.data(), static_cast<uint32_t>(packet.raw.size()), 1);
        answer.Insert(wisp::Variant("Data", 1), data);
        Send(connection, kRouteFail, packet.trid, packet.field7, connection->boundId, wisp::MapMessageBody(answer));
    }

    void ReadControl(Connection* connection) {
        size_t end;
        while ((end = connection->input.find('\n')) != std::string::npos) {
            std::string line = connection->input.substr(0, end);
            connection->input.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            Queue(connection, Control(line));
        }
        if (connection->input.size() > kMaxControlLine) Drop(connection);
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
            for (auto& [socket, connection] : m_connections) {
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
        if (connection->output.size() > kMaxOutput) {
            Drop(connection);
            return;
        }
        Flush(connection);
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

    void Unbind(Connection* connection) {
        if (connection->boundId.empty()) return;
        auto found = m_bound.find(connection->boundId);
        if (found != m_bound.end() && found->second == connection) m_bound.erase(found);
        connection->boundId.clear();
    }

    void Drop(Connection* connection) {
        if (connection->dead) return;
        Unbind(connection);
        connection->dead = true;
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
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if (it->second->dead) {
                plat::SocketClose(it->first);
                it = m_connections.erase(it);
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
    std::map<int, std::unique_ptr<Connection>> m_connections;
    std::map<std::string, Connection*> m_bound;
    int32_t m_nextLocalId = 0;
};

}  // namespace

int main(int argc, char** argv) {
    uint16_t port = 0;
    uint16_t control = 0;
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--port" && hasValue && ParsePort(argv[i + 1], &port)) {
            ++i;
        } else if (arg == "--control" && hasValue && ParsePort(argv[i + 1], &control)) {
            ++i;
        } else if ((arg == "--udp-relay-pairs" || arg == "--udp-relay-wait-ms" || arg == "--udp-relay-buffer") &&
                   hasValue) {
            char* end = nullptr;
            const unsigned long long value = std::strtoull(argv[i + 1], &end, 10);
            if (end == argv[i + 1] || *end != '\0' || value == 0) return Usage();
            if (arg == "--udp-relay-pairs") {
                options.udp.maxPairs = static_cast<size_t>(value);
            } else if (arg == "--udp-relay-wait-ms") {
                options.udp.halfBoundMs = value;
            } else {
                options.udp.maxBuffered = static_cast<size_t>(value);
            }
            ++i;
        } else if ((arg == "--relay-buffer" || arg == "--relay-stall-ms") && hasValue) {
            char* end = nullptr;
            const unsigned long long value = std::strtoull(argv[i + 1], &end, 10);
            if (end == argv[i + 1] || *end != '\0' || value == 0) return Usage();
            if (arg == "--relay-buffer") {
                options.relayBuffer = static_cast<size_t>(value);
            } else {
                options.relayStallMs = value;
            }
            ++i;
        } else {
            return Usage();
        }
    }
    const int listener = ListenLoopback(&port);
    if (listener < 0) {
        std::fprintf(stderr, "crestpeer: cannot listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    const int controlListener = ListenLoopback(&control);
    if (controlListener < 0) {
        std::fprintf(stderr, "crestpeer: cannot listen on 127.0.0.1:%u\n", control);
        return 1;
    }
    crestpeer::UdpRelay udpRelay(options.udp);
    if (!udpRelay.Start()) {
        std::fprintf(stderr, "crestpeer: cannot start the UDP relay\n");
        return 1;
    }
    std::printf("port=%u control=%u\n", port, control);
    std::fflush(stdout);
    Broker broker(listener, controlListener, options, &udpRelay);
    broker.Run();
    return 0;
}
