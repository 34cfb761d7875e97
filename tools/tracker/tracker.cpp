// tracker: a tracker and load balancer for the download engine, on
// 127.0.0.1 only. Peers register their content by its 20-byte hash; a
// peer-list request gets every other registered peer of the same content.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/ListenReason.h"
#include "heldport.h"
#include "OrbalCore/ThreadPool.h"
#include "VuqBase/VuqQuorSession.h"
#include "plat/socket.h"
#include "tamvexcore/TvfpPacket.h"
#include "OrbalWire/Acceptor.h"
#include "vuqorbaladapter/OrbalAcceptor.h"
#include "vuqorbaladapter/OrbalSession.h"
#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "wisp/Table.h"
#include "wisp/VariantMap.h"
#include "toolargs/ToolArgs.h"

namespace {

struct Options {
    uint16_t port = 0;
    uint16_t lbPort = 0;
    bool noBalancer = false;
    int refuseRegistrations = 0;   // answer '1' to this many registrations first
    bool noPeerTable = false;      // peer lists without "PeerInfoTable"
    char lbResult = '0';
    bool lbNoAddresses = false;
    int requestInterval = 5;
    int reportInterval = 30;
    std::vector<int> cdnRates;
    int minSpeed = 0;              // "MinContentDownloadSpeed"
    int minRequestQueue = 0;       // "MinPeerReqQLength" (0: not sent)
};

Options g_options;
std::mutex g_lock;
std::atomic<int> g_refusalsLeft{0};

struct Peer {
    std::string id;
    std::string ip;
    int port = 0;
    std::string brokerIp;
    int brokerPort = 0;
    int contactType = 0;
    int localId = 0;
};
std::map<std::string, std::map<std::string, Peer>> g_swarms;  // content hash -> peers by id
int g_nextLocalId = 1;

const toolargs::Tool kTool{"tracker",
                           "usage: tracker [--port P] [--lb-port Q | --no-lb] [--refuse-registrations N]\n"
                           "               [--no-peer-table] [--lb-result C] [--lb-no-addresses]\n"
                           "               [--request-interval S] [--report-interval S] [--cdn-rates A,B,...]\n"
                           "               [--min-speed BYTES] [--min-req-queue N]\n"
                           "A tracker and its load balancer on 127.0.0.1 (port 0: any free port). Exit codes:\n"
                           "0 stopped, 1 failure, 2 usage.\n"};

bool ParseNumber(const char* text, long max, long* value) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || n < 0 || n > max) return false;
    *value = n;
    return true;
}

// Accepts TCP connections on 127.0.0.1 only and hands each one, as an
// OrbalSession, to a receiver of _IOrbalAcceptorEvents.
class LoopbackAcceptor {
public:
    explicit LoopbackAcceptor(_IOrbalAcceptorEvents* events) : m_events(events) {}
    // Only on the way out of a run that could not listen (a running
    // tracker is stopped as a process).
    ~LoopbackAcceptor() {
        if (m_handle == nullptr) return;
        OrbalWire::Acceptor::Stop(m_handle);
        OrbalWire::Acceptor::DestroyHandle(m_handle);
    }
    LoopbackAcceptor(const LoopbackAcceptor&) = delete;
    LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;
    bool Listen(uint16_t port, OrbalCore::ThreadPool::_THandle* pool) {
        using namespace OrbalWire;
        if (m_handle == nullptr) m_handle = Acceptor::CreateHandle(pool);
        if (m_handle == nullptr) return false;
        Acceptor::ClearBindings(m_handle);  // a listen tried again on another port
        Acceptor::SetOnAccepted(m_handle, &LoopbackAcceptor::OnAccepted, this);
        Acceptor::SetOnReceived(m_handle, [](Acceptor::_THandle*, Link::_THandle* link, void*) {
            OrbalSession::OnLinkReceived(link);
        }, this);
        Acceptor::SetOnClosed(m_handle, [](Acceptor::_THandle*, Link::_THandle* link, void*) {
            OrbalSession::OnLinkClosed(link);
        }, this);
        Acceptor::SetOnSent(m_handle, [](Acceptor::_THandle*, Link::_THandle* link, void*) {
            OrbalSession::OnLinkSent(link);
        }, this);
        return Acceptor::AddBinding(m_handle, "127.0.0.1", port, true) && Acceptor::Start(m_handle);
    }

private:
    static void OnAccepted(OrbalWire::Acceptor::_THandle*, OrbalWire::Link::_THandle* link, void* user) {
        auto* self = static_cast<LoopbackAcceptor*>(user);
        auto* session = new OrbalSession(link);
        self->m_events->OrbalAcceptor_OnAccepted(session);
        session->PostFirstReceives();
    }
    _IOrbalAcceptorEvents* m_events;
    OrbalWire::Acceptor::_THandle* m_handle = nullptr;
};

const wisp::Variant* Find(const wisp::VariantMap& map, const char* key) { return map.Find(wisp::Variant(key)); }

int IntOf(const wisp::VariantMap& map, const char* key) {
    const wisp::Variant* v = Find(map, key);
    return v != nullptr ? v->GetInt() : 0;
}

std::string StringOf(const wisp::VariantMap& map, const char* key) {
    const wisp::Variant* v = Find(map, key);
    const char* text = v != nullptr && v->GetType() == wisp::Variant::TYPE_STRING ? v->GetString() : nullptr;
    return text != nullptr ? text : "";
}

std::string BytesOf(const wisp::VariantMap& map, const char* key) {
    const wisp::Variant* v = Find(map, key);
    if (v == nullptr || v->GetType() != wisp::Variant::TYPE_BINARY) return "";
    return std::string(static_cast<const char*>(v->GetData()), v->GetDataSize());
}

void PutChar(wisp::VariantMap& map, const char* key, char value) {
    wisp::Variant v;
    v.SetChar(static_cast<int8_t>(value));
    map.Insert(wisp::Variant(key), v);
}

void PutInt(wisp::VariantMap& map, const char* key, int value) { map.Insert(wisp::Variant(key), wisp::Variant(value)); }

// The answer to one tracker request (a map), by its command.
void Answer(int command, const wisp::VariantMap& request, wisp::VariantMap& answer) {
    const std::string id = StringOf(request, "GlobalPeerId");
    const std::string hash = BytesOf(request, "HashKey");
    std::printf("request %d %s\n", command, id.c_str());
    std::fflush(stdout);
    std::lock_guard<std::mutex> hold(g_lock);
    switch (command) {
    case 1000: {
        if (g_refusalsLeft.load() > 0) {
            --g_refusalsLeft;
            PutChar(answer, "ResultCode", '1');
            return;
        }
        Peer peer;
        peer.id = id;
        char ip[64];
        std::snprintf(ip, sizeof ip, "%d.%d.%d.%d", IntOf(request, "PeerAccessIpA"), IntOf(request, "PeerAccessIpB"),
                      IntOf(request, "PeerAccessIpC"), IntOf(request, "PeerAccessIpD"));
        peer.ip = ip;
        peer.port = IntOf(request, "PeerAccessPort");
        std::snprintf(ip, sizeof ip, "%d.%d.%d.%d", IntOf(request, "ContactBrokerIpA"),
                      IntOf(request, "ContactBrokerIpB"), IntOf(request, "ContactBrokerIpC"),
                      IntOf(request, "ContactBrokerIpD"));
        peer.brokerIp = ip;
        peer.brokerPort = IntOf(request, "ContactBrokerPort");
        peer.contactType = IntOf(request, "P2PContactType");
        peer.localId = g_nextLocalId++;
        g_swarms[hash][id] = peer;
        PutChar(answer, "ResultCode", '0');
        PutInt(answer, "LocalPeerId", peer.localId);
        PutInt(answer, "ASNs", 0);
        PutInt(answer, "ISPs", 0);
        PutInt(answer, "StartUpTime", static_cast<int>(std::time(nullptr) & 0x7FFFFFFF));
        return;
    }
    case 1001: {
        PutChar(answer, "ResultCode", '0');
        if (!g_options.cdnRates.empty()) {
            wisp::Variant list;
            wisp::VariantList& items = list.SetList();
            for (int rate : g_options.cdnRates) items.Append(wisp::Variant(rate));
            answer.Insert(wisp::Variant("CDNRateList"), list);
        }
        PutInt(answer, "RequestInterval", g_options.requestInterval);
        PutInt(answer, "DynamicReportInterval", g_options.reportInterval);
        if (g_options.minSpeed > 0) PutInt(answer, "MinContentDownloadSpeed", g_options.minSpeed);
        // The request queue a peer starts with, before its first rate is
        // measured (a second after it joins).
        if (g_options.minRequestQueue > 0) PutInt(answer, "MinPeerReqQLength", g_options.minRequestQueue);
        if (g_options.noPeerTable) return;
        wisp::Variant tableValue;
        wisp::Table& table = tableValue.SetTable();
        table.AddColumn("GlobalPeerId", wisp::Variant::TYPE_STRING);
        table.AddColumn("PeerAccessIp", wisp::Variant::TYPE_STRING);
        table.AddColumn("PeerAccessPort", wisp::Variant::TYPE_INT);
        table.AddColumn("ContactBrokerIp", wisp::Variant::TYPE_STRING);
        table.AddColumn("ContactBrokerPort", wisp::Variant::TYPE_INT);
        table.AddColumn("P2PContactType", wisp::Variant::TYPE_INT);
        table.AddColumn("ASNs", wisp::Variant::TYPE_INT);
        table.AddColumn("ISPs", wisp::Variant::TYPE_INT);
        for (const auto& [peerId, peer] : g_swarms[hash]) {
            if (peerId == id) continue;
            wisp::VariantList& cells = table.AddRow(false).GetCells();
            cells.Append(wisp::Variant(peer.id.c_str(), 1));
            cells.Append(wisp::Variant(peer.ip.c_str(), 1));
            cells.Append(wisp::Variant(peer.port));
            cells.Append(wisp::Variant(peer.brokerIp.c_str(), 1));
            cells.Append(wisp::Variant(peer.brokerPort));
            cells.Append(wisp::Variant(peer.contactType));
            cells.Append(wisp::Variant(0));
            cells.Append(wisp::Variant(0));
        }
        answer.Insert(wisp::Variant("PeerInfoTable"), tableValue);
        return;
    }
    case 1002:
        for (auto& [content, peers] : g_swarms) peers.erase(id);
        PutChar(answer, "ResultCode", '0');
        return;
    case 1003:
        PutChar(answer, "ResultCode", '0');
        return;
    default:
        PutChar(answer, "ResultCode", '3');
        return;
    }
}

// One tracker connection: requests in, answers out, until the peer closes.
class TrackerConnection : public _IOrbalSessionEvents {
public:
    int OrbalSession_OnRecv(IOrbalSession* session) override {
        OrbalWire::Link::_THandle* link = session->GetLink();
        if (link == nullptr) return 0;
        OrbalFlow::_THandle* stream = OrbalWire::Link::LockReadStream(link);
        if (stream != nullptr) {
            const int length = OrbalFlow::GetLength(stream);
            if (length > 0) {
                const size_t at = m_buffer.size();
                m_buffer.resize(at + static_cast<size_t>(length));
                OrbalFlow::Read(stream, m_buffer.data() + at, length);
            }
        }
        OrbalWire::Link::UnlockReadStream(link);
        for (;;) {
            TvfpPacket request;
            TvfpPacket::ParseFailure why;
            const int used = request.Parse(m_buffer.data(), static_cast<int>(m_buffer.size()), &why);
            if (used < 0) {
                if (why == TvfpPacket::ParseFailure::kMalformed || m_buffer.size() > (1u << 20)) session->Close();
                break;
            }
            m_buffer.erase(m_buffer.begin(), m_buffer.begin() + used);
            const wisp::VariantMap* map = request.GetValueCount() == 1 ? request.GetValues()[0].GetMap() : nullptr;
            if (map == nullptr) continue;
            TvfpPacket reply;
            reply.SetCommandCode(request.GetCommandCode());
            reply.GetMessage().SetKind(wisp::HessianMessage::KIND_REPLY);
            wisp::Variant body;
            Answer(request.GetCommandCode(), *map, body.SetMap());
            reply.GetValues().Append(body);
            std::vector<uint8_t> out(1u << 20);
            const int n = reply.Build(out.data(), static_cast<int>(out.size()));
            if (n > 0) session->Send(out.data(), n);
        }
        return 0;
    }
    void OrbalSession_OnClose(IOrbalSession*, int) override { delete this; }
    void OrbalSession_OnSent(IOrbalSession*) override {}

private:
    std::vector<uint8_t> m_buffer;
};

class TrackerListener : public _IOrbalAcceptorEvents {
public:
    void OrbalAcceptor_OnAccepted(IOrbalSession* session) override { session->SetEvents(new TrackerConnection); }
};

// The load balancer: CL2LB_GetList answered with the tracker's address.
class Balancer : public _IOrbalAcceptorEvents, public _IVuqQuorSessionEvents {
public:
    explicit Balancer(uint16_t trackerPort) : m_trackerPort(trackerPort) {}
    void OrbalAcceptor_OnAccepted(IOrbalSession* session) override {
        VuqQuorSession* quor = VuqQuorSession::Create();
        if (quor == nullptr) {
            session->Close();
            return;
        }
        quor->SetEvents(this);
        quor->Attach(session, nullptr, 0);
    }
    void VuqQuorSession_OnConnected(IVuqQuorSession*, int) override {}
    uint32_t VuqQuorSession_OnRecvRawData(IVuqQuorSession*, const uint8_t*, uint32_t) override { return 0; }
    void VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) override {
        wisp::HessianMessage message;
        wisp::VariantList values;
        wisp::MemoryReader reader(packet->GetBody(), packet->GetBodyDataLen());
        if (!message.Read(values, reader) || std::strcmp(message.GetMethod(), "CL2LB_GetList") != 0) {
            session->Close();
            return;
        }
        std::printf("request CL2LB_GetList\n");
        std::fflush(stdout);
        wisp::Variant body;
        wisp::VariantMap& map = body.SetMap();
        PutChar(map, "ResultCode", g_options.lbResult);
        if (!g_options.lbNoAddresses) {
            wisp::Variant list;
            char address[64];
            std::snprintf(address, sizeof address, "tvfp://127.0.0.1:%u", m_trackerPort);
            list.SetList().Append(wisp::Variant(address, 1));
            map.Insert(wisp::Variant("Server-Addresses"), list);
        }
        wisp::HessianMessage reply;
        reply.SetKind(wisp::HessianMessage::KIND_REPLY);
        wisp::VariantList out;
        out.Append(body);
        wisp::MemoryWriter writer;
        if (reply.Write(writer, out)) {
            session->Send(static_cast<uint16_t>(packet->GetCMMD() | 0x8000), packet->GetTrID(), writer.GetData(),
                          static_cast<uint32_t>(writer.GetLength()));
        }
    }
    void VuqQuorSession_OnClose(IVuqQuorSession* session, int) override { session->Release(); }

private:
    uint16_t m_trackerPort;
};

}  // namespace

int main(int argc, char** argv) {
    toolargs::HandleStandard(kTool, argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&](long max, long* value) { return i + 1 < argc && ParseNumber(argv[++i], max, value); };
        long value = 0;
        if (arg == "--port" && next(65535, &value)) {
            g_options.port = static_cast<uint16_t>(value);
        } else if (arg == "--lb-port" && next(65535, &value)) {
            g_options.lbPort = static_cast<uint16_t>(value);
        } else if (arg == "--no-lb") {
            g_options.noBalancer = true;
        } else if (arg == "--refuse-registrations" && next(1000, &value)) {
            g_options.refuseRegistrations = static_cast<int>(value);
        } else if (arg == "--no-peer-table") {
            g_options.noPeerTable = true;
        } else if (arg == "--lb-result" && i + 1 < argc) {
            const char* text = argv[++i];
            g_options.lbResult = std::strcmp(text, "NUL") == 0 ? '\0' : text[0];
        } else if (arg == "--lb-no-addresses") {
            g_options.lbNoAddresses = true;
        } else if (arg == "--request-interval" && next(32767, &value)) {
            g_options.requestInterval = static_cast<int>(value);
        } else if (arg == "--report-interval" && next(32767, &value)) {
            g_options.reportInterval = static_cast<int>(value);
        } else if (arg == "--min-speed" && next(0x7FFFFFFF, &value)) {
            g_options.minSpeed = static_cast<int>(value);
        } else if (arg == "--min-req-queue" && next(65535, &value)) {
            g_options.minRequestQueue = static_cast<int>(value);
        } else if (arg == "--cdn-rates" && i + 1 < argc) {
            const std::string list = argv[++i];
            size_t at = 0;
            while (at <= list.size()) {
                const size_t comma = list.find(',', at);
                g_options.cdnRates.push_back(std::atoi(list.substr(at, comma - at).c_str()));
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
        } else {
            return toolargs::Reject(kTool, arg);
        }
    }
    g_refusalsLeft = g_options.refuseRegistrations;

    // The pool outlives the acceptors that run on it (declared after it).
    const std::unique_ptr<OrbalCore::ThreadPool::_THandle, void (*)(OrbalCore::ThreadPool::_THandle*)> poolHolder(
        OrbalCore::ThreadPool::CreateHandle(4), OrbalCore::ThreadPool::DestroyHandle);
    OrbalCore::ThreadPool::_THandle* pool = poolHolder.get();
    TrackerListener trackerEvents;
    LoopbackAcceptor tracker(&trackerEvents);
    // Without a port given, the system picks one that this process keeps
    // for as long as it runs (the acceptor listens there with address
    // reuse): no other program can take it between the pick and the listen.
    const pelmora::test::HeldPort heldTracker(pelmora::test::HeldPort::Use::kOurServer);
    const pelmora::test::HeldPort heldBalancer(pelmora::test::HeldPort::Use::kOurServer);
    const auto listen = [pool](LoopbackAcceptor& acceptor, uint16_t given, const pelmora::test::HeldPort& held,
                               uint16_t* port) {
        *port = given != 0 ? given : held.port();
        return acceptor.Listen(*port, pool);
    };
    uint16_t port = 0;
    if (!listen(tracker, g_options.port, heldTracker, &port)) {
        std::fprintf(stderr, "tracker: cannot listen on 127.0.0.1:%u: %s\n", port, tools::ListenReason(port).c_str());
        return 1;
    }
    Balancer balancerEvents(port);
    uint16_t lbPort = 0;
    LoopbackAcceptor balancer(&balancerEvents);
    if (!g_options.noBalancer) {
        if (!listen(balancer, g_options.lbPort, heldBalancer, &lbPort)) {
            std::fprintf(stderr, "tracker: cannot listen on 127.0.0.1:%u (--lb-port): %s\n", lbPort,
                         tools::ListenReason(lbPort).c_str());
            return 1;
        }
    }
    std::printf("port=%u lb=%u\n", port, lbPort);
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // until the process is stopped
}
