// netchecker: a NetChecker server on 127.0.0.1. It answers the logins (the
// newer map reply and the older enciphered one), the public address checks
// over TCP and UDP, connects back to a client's listen port on request, and
// sends UDP messages on request. One thread, one poll loop.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VuqBase/QuorReader.h"
#include "VuqBase/Vuq_DES.h"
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
};

struct Client {
    int fd = -1;
    std::string buffer;
    char ip[32] = {};
    uint16_t port = 0;
};

const char kLocalIp[] = "127.0.0.1";

const char kUsageText[] =
                 "usage: netchecker --port P --udp1 R1 --udp2 R2 [--other HOST:PORT] [--crestpeer HOST:PORT]\n"
                 "         [--sheaf HOST:PORT] [--logsheaf HOST:PORT] [--logfile NAME] [--version N] [--upnp]\n"
                 "         [--drop-udp] [--alter-udp-port] [--no-udp-message] [--no-connect-back]\n"
                 "         [--connect-back-from IP] [--connect-back-two-values] [--no-login2] [--silent-login2]\n"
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

int OpenBound(plat::SockType type, uint16_t port) {
    const int fd = plat::SocketOpen(type);
    if (fd < 0) return -1;
    plat::SocketSetOption(fd, plat::SockOption::kReuseAddr, 1);
    if (plat::SocketBind(fd, Address(kLocalIp, port)) != 0) {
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

void SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const int n = plat::SocketSend(fd, bytes.data() + sent, static_cast<uint32_t>(bytes.size() - sent));
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

std::string Text(const wisp::Variant& value) {
    const char* text = value.GetString();
    return text != nullptr ? std::string(text, value.GetDataSize()) : std::string();
}

class Server {
public:
    explicit Server(const Options& options) : m_options(options) {}

    bool Open() {
        m_listen = OpenBound(plat::SockType::kStream, m_options.port);
        m_udp1 = OpenBound(plat::SockType::kDatagram, m_options.udp1);
        m_udp2 = OpenBound(plat::SockType::kDatagram, m_options.udp2);
        if (m_listen < 0 || m_udp1 < 0 || m_udp2 < 0 || plat::SocketListen(m_listen) != 0) return false;
        m_port = LocalPort(m_listen);
        m_r1 = LocalPort(m_udp1);
        m_r2 = LocalPort(m_udp2);
        std::printf("port=%u udp1=%u udp2=%u\n", m_port, m_r1, m_r2);
        std::fflush(stdout);
        return true;
    }

    void Run() {
        char buffer[70000];
        while (true) {
            std::vector<plat::PollItem> items;
            for (int fd : {m_listen, m_udp1, m_udp2}) items.push_back(Item(fd));
            for (const Client& client : m_clients) items.push_back(Item(client.fd));
            for (int fd : m_backs) items.push_back(Item(fd));
            if (plat::SocketPoll(items.data(), items.size(), -1) < 0) continue;
            std::vector<int> ready;
            for (const plat::PollItem& item : items)
                if (item.ready != 0) ready.push_back(item.descriptor);
            for (int fd : ready) {
                if (fd == m_listen) {
                    plat::SockAddrIn peer;
                    const int accepted = plat::SocketAccept(m_listen, &peer);
                    if (accepted < 0) continue;
                    Client client;
                    client.fd = accepted;
                    ToText(peer, client.ip, &client.port);
                    m_clients.push_back(client);
                } else if (fd == m_udp1 || fd == m_udp2) {
                    plat::SockAddrIn from;
                    const int n = plat::SocketRecvFrom(fd, buffer, sizeof(buffer), &from);
                    if (n > 0 && fd == m_udp1) OnDatagram(reinterpret_cast<uint8_t*>(buffer), n, from);
                } else if (IsBack(fd)) {
                    // A connection back ends when the client closes it.
                    if (plat::SocketRecv(fd, buffer, sizeof(buffer)) <= 0) CloseBack(fd);
                } else {
                    Client* client = Find(fd);
                    if (client == nullptr) continue;
                    const int n = plat::SocketRecv(fd, buffer, sizeof(buffer));
                    if (n <= 0) {
                        CloseClient(fd);
                        continue;
                    }
                    client->buffer.append(buffer, static_cast<size_t>(n));
                    if (!OnBytes(*client)) CloseClient(fd);
                }
            }
        }
    }

private:
    static plat::PollItem Item(int fd) {
        plat::PollItem item;
        item.descriptor = fd;
        item.want = plat::kPollIn;
        return item;
    }

    Client* Find(int fd) {
        for (Client& client : m_clients)
            if (client.fd == fd) return &client;
        return nullptr;
    }
    bool IsBack(int fd) const {
        for (int back : m_backs)
            if (back == fd) return true;
        return false;
    }
    void CloseClient(int fd) {
        for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
            if (it->fd == fd) {
                plat::SocketClose(fd);
                m_clients.erase(it);
                return;
            }
        }
    }
    void CloseBack(int fd) {
        for (auto it = m_backs.begin(); it != m_backs.end(); ++it) {
            if (*it == fd) {
                plat::SocketClose(fd);
                m_backs.erase(it);
                return;
            }
        }
    }

    // False: close the connection.
    bool OnBytes(Client& client) {
        while (!client.buffer.empty()) {
            QuorReader reader;
            const int header = reader.Parse(client.buffer.data(), client.buffer.size());
            if (header < 0) return false;
            if (header == 0) return true;
            const size_t whole = static_cast<size_t>(header) + reader.GetPayloadSize();
            if (client.buffer.size() < whole) return true;
            wisp::VariantList values;
            const bool read = NetCheckerCmd::ReadMessage(reinterpret_cast<const uint8_t*>(client.buffer.data()) + header,
                                                         reader.GetPayloadSize(), values);
            const uint32_t trid = reader.GetTrID();
            client.buffer.erase(0, whole);
            if (!read) return false;
            if (!OnRequest(client, trid, values)) return false;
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
                ConnectBack(Text(args[1]), static_cast<uint16_t>(args[2].GetInt()));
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
                                   Address(ip.c_str(), static_cast<uint16_t>(args[2].GetInt())));
            }
            return true;
        default:
            return true;
        }
    }

    void Send(const Client& client, uint32_t trid, const std::string& body) {
        SendAll(client.fd, NetCheckerCmd::BuildPacket(0, trid, body));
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

    void ConnectBack(const std::string& ip, uint16_t port) {
        const int fd = plat::SocketOpen(plat::SockType::kStream);
        if (fd < 0) return;
        if (!m_options.connectBackFrom.empty())
            plat::SocketBind(fd, Address(m_options.connectBackFrom.c_str(), 0));
        if (plat::SocketConnect(fd, Address(ip.c_str(), port)) != 0) {
            plat::SocketClose(fd);
            return;
        }
        wisp::VariantList values;
        values.Append(wisp::Variant("tcpmsg"));
        if (m_options.connectBackTwoValues) values.Append(wisp::Variant("extra"));
        SendAll(fd, NetCheckerCmd::BuildPacket(0x1008, 0, Reply(values), true));
        m_backs.push_back(fd);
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
        plat::SocketSendTo(m_udp1, packet.data(), static_cast<uint32_t>(packet.size()), from);
    }

    Options m_options;
    int m_listen = -1;
    int m_udp1 = -1;
    int m_udp2 = -1;
    uint16_t m_port = 0;
    uint16_t m_r1 = 0;
    uint16_t m_r2 = 0;
    std::vector<Client> m_clients;
    std::vector<int> m_backs;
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
    Server server(options);
    if (!server.Open()) {
        std::fprintf(stderr, "netchecker: cannot open its ports\n");
        return 1;
    }
    server.Run();
    return 0;
}
