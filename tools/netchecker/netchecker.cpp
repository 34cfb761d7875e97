// netchecker: a NetChecker server on 127.0.0.1. It answers the logins (the
// newer map reply and the older enciphered one), the public address checks
// over TCP and UDP, connects back to a client's listen port on request, and
// sends UDP messages on request. One thread, one poll loop over non-blocking
// sockets: every connection keeps its unparsed input and its unsent output,
// so a client that does not read holds up no one.
//
// Serving under abuse (each refusal prints "refused <reason> <address>
// total=<refusals so far>"):
//   - a connection that completes no request within `idleMs` ends, and so
//     does a connection back that its client leaves open that long;
//   - a header announcing more than the largest request ends its
//     connection at once;
//   - unread output past `maxOutput` ends the connection; past `maxMemory`
//     in all buffers the largest holder ends;
//   - at `maxConnections`, or out of descriptors, the oldest connection
//     that has asked nothing yet makes room, or accepts pause for a while
//     (never a loop on a listener that stays readable);
//   - a client has at most `kMaxBacksPerClient` connections back at a time.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VuqBase/QuorReader.h"
#include "VuqBase/Vuq_DES.h"
#include "plat/host.h"
#include "plat/socket.h"
#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "zarik/NetCheckerCmd.h"
#include "toolargs/ToolArgs.h"

namespace {

struct Options {
    uint16_t port = 0;
    uint16_t udp1 = 0;
    uint16_t udp2 = 0;
    std::string other = "127.0.0.1:0";
    std::string crestpeer = "127.0.0.1:7000";
    std::string sheaf = "127.0.0.1:0";
    std::string logsheaf;
    std::string logfile = "zarik.html";
    std::string connectBackFrom;
    int version = 5;
    bool upnp = false;
    bool dropUdp = false;         // no answer to UDP address checks (UDP blocked)
    bool alterUdpPort = false;    // UDP address checks answered with another port
    bool noUdpMessage = false;    // UDP messages on request are not sent
    bool noConnectBack = false;   // no TCP connection back to the client
    bool connectBackTwoValues = false;  // the packet sent back holds two values instead of one
    bool noLogin2 = false;        // the newer login closes the connection (an older server)
    bool silentLogin2 = false;    // the newer login gets no answer
    uint64_t idleMs = 30000;
    size_t maxConnections = 1024;
    size_t maxOutput = 256u * 1024;
    size_t maxMemory = 64u << 20;
};

// The largest request taken (header and body): every request is a short
// Hessian call; input past it ends the connection.
constexpr size_t kMaxInput = 0x10400;
constexpr size_t kReadChunk = 16384;
// Connections back that one client may have open at once.
constexpr int kMaxBacksPerClient = 2;
// How long accepts pause when no descriptor can be had and none can be freed.
constexpr uint64_t kAcceptPauseMs = 250;

struct Client {
    int fd = -1;
    std::string buffer;  // input not yet parsed
    std::string output;  // not yet sent
    char ip[32] = {};
    uint16_t port = 0;
    bool back = false;        // a connection back to a client's listen port
    bool connecting = false;  // a connection back whose connect goes on
    bool asked = false;       // completed a request (a connection back: always)
    bool dead = false;
    uint64_t accepted = 0;
    uint64_t lastRequest = 0;
    int owner = -1;  // a connection back: the descriptor of the client that asked
    int backs = 0;   // a client: its connections back open now
};

const char kLocalIp[] = "127.0.0.1";

const char kUsageText[] =
                 "usage: netchecker --port P --udp1 R1 --udp2 R2 [--other HOST:PORT] [--crestpeer HOST:PORT]\n"
                 "         [--sheaf HOST:PORT] [--logsheaf HOST:PORT] [--logfile NAME] [--version N] [--upnp]\n"
                 "         [--drop-udp] [--alter-udp-port] [--no-udp-message] [--no-connect-back]\n"
                 "         [--connect-back-from IP] [--connect-back-two-values] [--no-login2] [--silent-login2]\n"
                 "         [--idle-ms MS] [--max-connections N] [--max-output BYTES] [--max-memory BYTES]\n"
                 "A NetChecker on 127.0.0.1 (port 0: any free port); --version N is the protocol version\n"
                 "it announces, --version alone prints the build's version.\n";

int Usage() {
    std::fputs(kUsageText, stderr);
    return 2;
}

bool ParsePort(const char* text, uint16_t* port) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

plat::SockAddrIn Address(const char* ip, uint16_t port) {
    plat::SockAddrIn address;
    address.family = plat::kAfInet;
    address.port = plat::HostToNet16(port);
    address.address = plat::ParseIPv4(ip);
    return address;
}

void ToText(const plat::SockAddrIn& address, char ip[32], uint16_t* port) {
    plat::FormatIPv4(address.address, ip, 32);
    *port = plat::NetToHost16(address.port);
}

uint16_t LocalPort(int socket) {
    plat::SockAddrIn bound;
    plat::SocketLocalName(socket, &bound);
    return plat::NetToHost16(bound.port);
}

// A socket bound to the port of 127.0.0.1 (listening, for a stream one);
// -1 with the system's reason in `why`.
int OpenBound(plat::SockType type, uint16_t port, std::string* why) {
    const int fd = plat::SocketOpen(type);
    if (fd < 0) {
        *why = plat::SocketErrorText(plat::GetLastError());
        return -1;
    }
    plat::SocketSetOption(fd, plat::SockOption::kReuseAddr, 1);
    if (plat::SocketBind(fd, Address(kLocalIp, port)) != 0 ||
        (type == plat::SockType::kStream && plat::SocketListen(fd) != 0)) {
        *why = plat::SocketErrorText(plat::GetLastError());
        plat::SocketClose(fd);
        return -1;
    }
    return fd;
}

std::string Reply(const wisp::VariantList& values) {
    wisp::HessianMessage message;
    message.SetKind(wisp::HessianMessage::KIND_REPLY);
    wisp::MemoryWriter writer;
    message.Write(writer, values);
    return std::string(writer.GetData(), writer.GetLength());
}

std::string Text(const wisp::Variant& value) {
    const char* text = value.GetString();
    return text != nullptr ? std::string(text, value.GetDataSize()) : std::string();
}

class Server {
public:
    explicit Server(const Options& options) : m_options(options) {}

    // False with the port that cannot be had and why in `failure`.
    bool Open(std::string* failure) {
        const struct {
            int* fd;
            plat::SockType type;
            uint16_t port;
            const char* what;
        } ports[] = {{&m_listen, plat::SockType::kStream, m_options.port, "TCP port (--port)"},
                     {&m_udp1, plat::SockType::kDatagram, m_options.udp1, "UDP port (--udp1)"},
                     {&m_udp2, plat::SockType::kDatagram, m_options.udp2, "UDP port (--udp2)"}};
        for (const auto& p : ports) {
            std::string why;
            *p.fd = OpenBound(p.type, p.port, &why);
            if (*p.fd < 0) {
                *failure = std::string("cannot open the ") + p.what + " " + kLocalIp + ":" + std::to_string(p.port) +
                           ": " + why;
                return false;
            }
        }
        plat::SocketSetBlocking(m_listen, false);
        m_port = LocalPort(m_listen);
        m_r1 = LocalPort(m_udp1);
        m_r2 = LocalPort(m_udp2);
        std::printf("port=%u udp1=%u udp2=%u\n", m_port, m_r1, m_r2);
        std::fflush(stdout);
        return true;
    }

    void Run() {
        char buffer[70000];
        for (;;) {
            const uint64_t now = plat::TickCount64();
            const bool accepting = now >= m_acceptPausedUntil;
            std::vector<plat::PollItem> items;
            items.push_back(Item(accepting ? m_listen : -1, plat::kPollIn));
            items.push_back(Item(m_udp1, plat::kPollIn));
            items.push_back(Item(m_udp2, plat::kPollIn));
            std::vector<Client*> order;
            for (auto& [fd, client] : m_clients) {
                uint16_t want = client->connecting ? plat::kPollOut : plat::kPollIn;
                if (!client->output.empty()) want |= plat::kPollOut;
                items.push_back(Item(fd, want));
                order.push_back(client.get());
            }
            int wait = static_cast<int>(std::clamp<uint64_t>(m_options.idleMs / 4, 10, 1000));
            if (!accepting) wait = static_cast<int>(std::min<uint64_t>(wait, m_acceptPausedUntil - now + 1));
            if (plat::SocketPoll(items.data(), items.size(), wait) < 0) continue;
            if (items[0].ready & plat::kPollIn) Accept();
            for (int i : {1, 2}) {
                if (!(items[i].ready & plat::kPollIn)) continue;
                // A bounded batch, so that a flood of datagrams cannot starve TCP.
                for (int n = 0; n < 64; ++n) {
                    plat::SockAddrIn from;
                    const int got = plat::SocketRecvFrom(items[i].descriptor, buffer, sizeof(buffer), &from, false);
                    if (got < 0) break;
                    if (got > 0 && items[i].descriptor == m_udp1)
                        OnDatagram(reinterpret_cast<uint8_t*>(buffer), got, from);
                }
            }
            for (size_t i = 0; i < order.size(); ++i) {
                Client* client = order[i];
                const uint16_t ready = items[i + 3].ready;
                if (client->dead) continue;
                if (client->connecting) {
                    if (ready & (plat::kPollOut | plat::kPollError)) Connected(client);
                    continue;
                }
                if (ready & (plat::kPollIn | plat::kPollError)) Read(client, buffer, sizeof(buffer));
                if (!client->dead && (ready & plat::kPollOut)) Flush(client);
            }
            ExpireIdle();
            KeepMemoryCap();
            Reap();
        }
    }

private:
    static plat::PollItem Item(int fd, uint16_t want) {
        plat::PollItem item;
        item.descriptor = fd;
        item.want = want;
        return item;
    }

    void Refuse(const char* reason, const Client* client) {
        ++m_refusals;
        std::printf("refused %s %s total=%zu\n", reason, client != nullptr ? client->ip : "-", m_refusals);
        std::fflush(stdout);
    }

    size_t Live() const {
        size_t live = 0;
        for (auto& [fd, client] : m_clients) live += client->dead ? 0 : 1;
        return live;
    }

    // Ends the oldest connection that asked nothing yet; false when none.
    bool EvictOldest() {
        Client* oldest = nullptr;
        for (auto& [fd, client] : m_clients) {
            if (!client->dead && !client->asked && (oldest == nullptr || client->accepted < oldest->accepted))
                oldest = client.get();
        }
        if (oldest == nullptr) return false;
        Refuse("evicted", oldest);
        Close(oldest);
        return true;
    }

    void Accept() {
        for (int n = 0; n < 64; ++n) {
            plat::SockAddrIn peer;
            const int accepted = plat::SocketAccept(m_listen, &peer);
            if (accepted < 0) {
                const uint32_t error = plat::GetLastError();
                if (error == plat::ioerr::kWsaEwouldblock) return;
                // Out of descriptors: the listener stays readable, so make
                // room, or pause accepts instead of spinning.
                Refuse("no-descriptor", nullptr);
                if (!EvictOldest()) m_acceptPausedUntil = plat::TickCount64() + kAcceptPauseMs;
                return;
            }
            plat::SocketSetBlocking(accepted, false);
            auto client = std::make_unique<Client>();
            client->fd = accepted;
            ToText(peer, client->ip, &client->port);
            client->accepted = client->lastRequest = plat::TickCount64();
            if (Live() >= m_options.maxConnections && !EvictOldest()) {
                Refuse("connection-cap", client.get());
                plat::SocketClose(accepted);
                continue;
            }
            m_clients[accepted] = std::move(client);
        }
    }

    void Read(Client* client, char* buffer, size_t size) {
        const int n = plat::SocketRecv(client->fd, buffer, static_cast<uint32_t>(size), false);
        if (n < 0 && plat::GetLastError() == plat::ioerr::kWsaEwouldblock) return;
        if (n <= 0) {
            Close(client);
            return;
        }
        // A connection back ends when the client closes it; what it sends is
        // not read as requests.
        if (client->back) return;
        client->buffer.append(buffer, static_cast<size_t>(n));
        if (!OnBytes(*client)) Close(client);
    }

    void Queue(Client* client, const std::string& bytes) {
        if (client->dead) return;
        client->output += bytes;
        if (client->output.size() > m_options.maxOutput) {
            Refuse("output-cap", client);
            Close(client);
            return;
        }
        Flush(client);
    }

    void Flush(Client* client) {
        while (!client->output.empty()) {
            const int sent = plat::SocketSend(client->fd, client->output.data(),
                                              static_cast<uint32_t>(client->output.size()), false);
            if (sent < 0) {
                if (plat::GetLastError() != plat::ioerr::kWsaEwouldblock) Close(client);
                return;
            }
            client->output.erase(0, static_cast<size_t>(sent));
        }
    }

    void ExpireIdle() {
        const uint64_t now = plat::TickCount64();
        if (now - m_lastExpiry < 100) return;
        m_lastExpiry = now;
        for (auto& [fd, client] : m_clients) {
            if (!client->dead && now - client->lastRequest >= m_options.idleMs) {
                Refuse(client->back ? "idle-back" : "idle", client.get());
                Close(client.get());
            }
        }
    }

    void KeepMemoryCap() {
        size_t total = 0;
        for (auto& [fd, client] : m_clients)
            if (!client->dead) total += client->buffer.size() + client->output.size();
        while (total > m_options.maxMemory) {
            Client* largest = nullptr;
            for (auto& [fd, client] : m_clients) {
                if (!client->dead && (largest == nullptr || client->output.size() > largest->output.size()))
                    largest = client.get();
            }
            if (largest == nullptr || largest->output.empty()) return;
            total -= std::min(total, largest->buffer.size() + largest->output.size());
            Refuse("memory", largest);
            Close(largest);
        }
    }

    void Close(Client* client) {
        if (client->dead) return;
        client->dead = true;
        if (client->back) {
            auto owner = m_clients.find(client->owner);
            if (owner != m_clients.end() && owner->second->backs > 0) --owner->second->backs;
            return;
        }
        // Its connections back no longer count for anyone (the descriptor
        // number may come back as another client).
        for (auto& [fd, other] : m_clients)
            if (other->back && other->owner == client->fd) other->owner = -1;
    }

    void Reap() {
        for (auto it = m_clients.begin(); it != m_clients.end();) {
            if (it->second->dead) {
                plat::SocketClose(it->first);
                it = m_clients.erase(it);
            } else {
                ++it;
            }
        }
    }

    // True when the bytes begin with a whole header that announces a request
    // larger than any taken (the body need not have come).
    static bool AnnouncesTooMuch(const std::string& bytes) {
        wisp::MemoryReader reader(bytes.data(), bytes.size());
        QuorReader header;
        if (!header.ReadTransport(reader)) return false;
        size_t fieldLength = 0;
        if (header.GetField(1, QuorTransport::kFieldPayloadSize, &fieldLength) == nullptr) return false;
        return uint64_t{header.GetTransportSize()} + header.GetPayloadSize() > kMaxInput;
    }

    // False: close the connection.
    bool OnBytes(Client& client) {
        while (!client.buffer.empty()) {
            QuorReader reader;
            const int header = reader.Parse(client.buffer.data(), client.buffer.size());
            if (header < 0) {
                Refuse("malformed", &client);
                return false;
            }
            if (header == 0) {
                if (AnnouncesTooMuch(client.buffer) || client.buffer.size() > kMaxInput) {
                    // Refused now rather than held until the bytes come.
                    Refuse("too-long", &client);
                    return false;
                }
                return true;
            }
            const size_t whole = static_cast<size_t>(header) + reader.GetPayloadSize();
            if (whole > kMaxInput) {
                Refuse("too-long", &client);
                return false;
            }
            if (client.buffer.size() < whole) return true;
            wisp::VariantList values;
            const bool read = NetCheckerCmd::ReadMessage(reinterpret_cast<const uint8_t*>(client.buffer.data()) + header,
                                                         reader.GetPayloadSize(), values);
            const uint32_t trid = reader.GetTrID();
            client.buffer.erase(0, whole);
            if (!read) return false;
            client.asked = true;
            client.lastRequest = plat::TickCount64();
            if (!OnRequest(client, trid, values)) return false;
            if (client.dead) return true;
        }
        return true;
    }

    bool OnRequest(Client& client, uint32_t trid, const wisp::VariantList& args) {
        switch (trid) {
        case NetCheckerCmd::kTrLogin2:
            if (m_options.noLogin2) return false;
            if (!m_options.silentLogin2) Send(client, trid, Login2Reply(client));
            return true;
        case NetCheckerCmd::kTrLogin:
            Send(client, trid, LoginReply());
            return true;
        case NetCheckerCmd::kTrPublicAddressCheck: {
            wisp::VariantList values;
            values.Append(wisp::Variant());
            values.Append(wisp::Variant(client.ip));
            values.Append(wisp::Variant(static_cast<int32_t>(client.port)));
            Send(client, trid, Reply(values));
            return true;
        }
        case NetCheckerCmd::kTrTcpMessageRequest:
            // Only to the address this connection comes from: the server
            // never connects to hosts a client merely names.
            if (args.GetCount() >= 3 && args[1].GetType() == wisp::Variant::TYPE_STRING &&
                args[2].GetType() == wisp::Variant::TYPE_INT && !m_options.noConnectBack &&
                Text(args[1]) == client.ip)
                ConnectBack(client, Text(args[1]), static_cast<uint16_t>(args[2].GetInt()));
            return true;
        case NetCheckerCmd::kTrUdpMessageRequest:
            if (args.GetCount() >= 4 && args[1].GetType() == wisp::Variant::TYPE_STRING &&
                args[2].GetType() == wisp::Variant::TYPE_INT && args[3].GetType() == wisp::Variant::TYPE_INT &&
                !m_options.noUdpMessage && Text(args[1]) == client.ip) {
                const uint16_t source = static_cast<uint16_t>(args[3].GetInt());
                const int fd = source == m_r1 ? m_udp1 : m_udp2;
                wisp::VariantList values;
                values.Append(wisp::Variant("udpmsg"));
                const std::string packet = NetCheckerCmd::BuildPacket(0, trid, Reply(values));
                const std::string ip = Text(args[1]);
                plat::SocketSendTo(fd, packet.data(), static_cast<uint32_t>(packet.size()),
                                   Address(ip.c_str(), static_cast<uint16_t>(args[2].GetInt())), false);
            }
            return true;
        default:
            return true;
        }
    }

    void Send(Client& client, uint32_t trid, const std::string& body) {
        Queue(&client, NetCheckerCmd::BuildPacket(0, trid, body));
    }

    std::string Login2Reply(const Client& client) {
        wisp::Variant map;
        wisp::VariantMap& m = map.SetMap();
        auto put = [&m](const char* key, const wisp::Variant& value) { m.Insert(wisp::Variant(key), value); };
        put("ReservedPort1", wisp::Variant(static_cast<int32_t>(m_r1)));
        put("ReservedPort2", wisp::Variant(static_cast<int32_t>(m_r2)));
        put("AnotherNC", wisp::Variant(m_options.other.c_str()));
        put("Sheaf", wisp::Variant(m_options.sheaf.c_str()));
        wisp::Variant list;
        wisp::VariantList& crestpeers = list.SetList();
        if (!m_options.crestpeer.empty()) crestpeers.Append(wisp::Variant(m_options.crestpeer.c_str()));
        put("Crestpeer", list);
        if (m_options.version > 0) {
            put("Version", wisp::Variant(static_cast<int32_t>(m_options.version)));
            const std::string logsheaf =
                m_options.logsheaf.empty() ? std::string("127.0.0.1:0") : m_options.logsheaf;
            put("Logsheaf", wisp::Variant(logsheaf.c_str()));
            put("Logfile", wisp::Variant(m_options.logfile.c_str()));
            put("UPnP", wisp::Variant(m_options.upnp));
            put("PublicIP", wisp::Variant(client.ip));
            put("PublicPort", wisp::Variant(static_cast<int32_t>(client.port)));
            wisp::Variant appl;
            wisp::Variant data;
            data.SetMap().Insert(wisp::Variant("motd"), wisp::Variant("hello"));
            appl.SetMap().Insert(wisp::Variant("portal"), data);
            put("ApplData", appl);
            put("NCLocalIP", wisp::Variant(kLocalIp));
        }
        wisp::VariantList values;
        values.Append(map);
        return Reply(values);
    }

    std::string LoginReply() {
        char other[32] = {};
        uint16_t otherPort = 0;
        NetCheckerCmd::GetAddressFromString(m_options.other.c_str(), other, otherPort);
        char crest[32] = {};
        uint16_t crestPort = 0;
        NetCheckerCmd::GetAddressFromString(m_options.crestpeer.c_str(), crest, crestPort);
        char sheaf[32] = {};
        uint16_t sheafPort = 0;
        NetCheckerCmd::GetAddressFromString(m_options.sheaf.c_str(), sheaf, sheafPort);
        std::string text = std::string(other) + "|" + std::to_string(otherPort) + "|" + crest + "|" +
                           std::to_string(crestPort) + "|" + std::to_string(m_r1) + "|" + std::to_string(m_r2) + "|" +
                           sheaf + "|" + std::to_string(sheafPort);
        if (text.size() > 119) text.resize(119);
        unsigned char key[8];
        NetCheckerCmd::GetDesKey(key);
        unsigned char cipher[128] = {};
        int cipherLength = 0;
        Vuq_DES::EncryptECB(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()),
                            key, cipher, &cipherLength);
        wisp::VariantList values;
        wisp::Variant ticket;
        const std::string ticketText = "ticket-" + std::to_string(++m_tickets);
        ticket.SetBytes(ticketText.data(), static_cast<uint32_t>(ticketText.size()), 1);
        values.Append(ticket);
        wisp::Variant sealed;
        sealed.SetBytes(cipher, static_cast<uint32_t>(cipherLength), 1);
        values.Append(sealed);
        return Reply(values);
    }

    // A non-blocking connect; the packet goes once it is connected.
    void ConnectBack(Client& client, const std::string& ip, uint16_t port) {
        if (client.backs >= kMaxBacksPerClient) {
            Refuse("connect-back-quota", &client);
            return;
        }
        if (Live() >= m_options.maxConnections) {
            Refuse("connection-cap", &client);
            return;
        }
        const int fd = plat::SocketOpen(plat::SockType::kStream);
        if (fd < 0) {
            Refuse("no-descriptor", &client);
            return;
        }
        plat::SocketSetBlocking(fd, false);
        if (!m_options.connectBackFrom.empty())
            plat::SocketBind(fd, Address(m_options.connectBackFrom.c_str(), 0));
        if (plat::SocketConnect(fd, Address(ip.c_str(), port)) != 0 &&
            plat::GetLastError() != plat::ioerr::kWsaEwouldblock) {
            plat::SocketClose(fd);
            return;
        }
        auto back = std::make_unique<Client>();
        back->fd = fd;
        back->back = true;
        back->connecting = true;
        back->asked = true;
        back->owner = client.fd;
        std::snprintf(back->ip, sizeof(back->ip), "%s", ip.c_str());
        back->port = port;
        back->accepted = back->lastRequest = plat::TickCount64();
        ++client.backs;
        m_clients[fd] = std::move(back);
    }

    void Connected(Client* back) {
        int error = 0;
        plat::SocketGetOption(back->fd, plat::SockOption::kError, &error);
        if (error != 0) {
            Close(back);
            return;
        }
        back->connecting = false;
        wisp::VariantList values;
        values.Append(wisp::Variant("tcpmsg"));
        if (m_options.connectBackTwoValues) values.Append(wisp::Variant("extra"));
        Queue(back, NetCheckerCmd::BuildPacket(0x1008, 0, Reply(values), true));
    }

    void OnDatagram(const uint8_t* data, int length, const plat::SockAddrIn& from) {
        uint32_t trid = 0;
        wisp::VariantList values;
        if (NetCheckerCmd::ParseUdpPacket(data, static_cast<uint32_t>(length), &trid, values) != 0) return;
        // 10004: the address check of the UDP connect items, answered alike.
        if (trid != NetCheckerCmd::kTrPublicAddressCheck2 && trid != NetCheckerCmd::kTrUdpMessageRequest &&
            trid != 10004)
            return;
        if (m_options.dropUdp) return;
        char ip[32];
        uint16_t port = 0;
        ToText(from, ip, &port);
        if (m_options.alterUdpPort) port = static_cast<uint16_t>(port + 1);
        wisp::VariantList answer;
        answer.Append(wisp::Variant(ip));
        answer.Append(wisp::Variant(static_cast<int32_t>(port)));
        const std::string packet = NetCheckerCmd::BuildPacket(0, trid, Reply(answer));
        plat::SocketSendTo(m_udp1, packet.data(), static_cast<uint32_t>(packet.size()), from, false);
    }

    Options m_options;
    int m_listen = -1;
    int m_udp1 = -1;
    int m_udp2 = -1;
    uint16_t m_port = 0;
    uint16_t m_r1 = 0;
    uint16_t m_r2 = 0;
    std::map<int, std::unique_ptr<Client>> m_clients;  // clients and connections back
    uint64_t m_acceptPausedUntil = 0;
    uint64_t m_lastExpiry = 0;
    size_t m_refusals = 0;
    unsigned m_tickets = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const toolargs::Tool tool{"netchecker", kUsageText};
    toolargs::HandleHelp(tool, argc, argv);
    toolargs::HandleStandardAlone(tool, argc, argv);
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--port" && hasValue) {
            if (!ParsePort(argv[++i], &options.port)) return Usage();
        } else if (arg == "--udp1" && hasValue) {
            if (!ParsePort(argv[++i], &options.udp1)) return Usage();
        } else if (arg == "--udp2" && hasValue) {
            if (!ParsePort(argv[++i], &options.udp2)) return Usage();
        } else if (arg == "--other" && hasValue) {
            options.other = argv[++i];
        } else if (arg == "--crestpeer" && hasValue) {
            options.crestpeer = argv[++i];
        } else if (arg == "--sheaf" && hasValue) {
            options.sheaf = argv[++i];
        } else if (arg == "--logsheaf" && hasValue) {
            options.logsheaf = argv[++i];
        } else if (arg == "--logfile" && hasValue) {
            options.logfile = argv[++i];
        } else if (arg == "--version" && hasValue) {
            options.version = std::atoi(argv[++i]);
        } else if ((arg == "--idle-ms" || arg == "--max-connections" || arg == "--max-output" ||
                    arg == "--max-memory") &&
                   hasValue) {
            char* end = nullptr;
            const unsigned long long value = std::strtoull(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || value == 0) return Usage();
            if (arg == "--idle-ms") options.idleMs = value;
            if (arg == "--max-connections") options.maxConnections = static_cast<size_t>(value);
            if (arg == "--max-output") options.maxOutput = static_cast<size_t>(value);
            if (arg == "--max-memory") options.maxMemory = static_cast<size_t>(value);
        } else if (arg == "--connect-back-from" && hasValue) {
            options.connectBackFrom = argv[++i];
        } else if (arg == "--upnp") {
            options.upnp = true;
        } else if (arg == "--drop-udp") {
            options.dropUdp = true;
        } else if (arg == "--alter-udp-port") {
            options.alterUdpPort = true;
        } else if (arg == "--no-udp-message") {
            options.noUdpMessage = true;
        } else if (arg == "--no-connect-back") {
            options.noConnectBack = true;
        } else if (arg == "--connect-back-two-values") {
            options.connectBackTwoValues = true;
        } else if (arg == "--no-login2") {
            options.noLogin2 = true;
        } else if (arg == "--silent-login2") {
            options.silentLogin2 = true;
        } else {
            return toolargs::Reject(tool, arg);
        }
    }
    // The socket service starts its machinery (descriptors and a thread) on
    // the first close: have that happen now, not at the descriptor limit.
    plat::SocketClose(plat::SocketOpen(plat::SockType::kStream));
    Server server(options);
    std::string failure;
    if (!server.Open(&failure)) return toolargs::Fail(tool, failure);
    server.Run();
    return 0;
}
