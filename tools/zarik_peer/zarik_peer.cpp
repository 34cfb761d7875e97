// zarik_peer: one Zarik endpoint driven from the command line (see
// CMakeLists.txt for the options and the lines it prints).
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Zarik.h"
#include "toolargs/ToolArgs.h"

namespace {

std::mutex g_printLock;

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* format, ...) {
    std::lock_guard<std::mutex> lock(g_printLock);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

// Prints what arrives on a channel; with `echo`, answers each message.
class Channel : public _IZarikSignalingChannelEvents {
public:
    Channel(IZarikSignalingChannel* channel, bool echo) : m_channel(channel), m_echo(echo) {}
    int GetVersion() override { return 1; }
    void ZarikSignalingChannel_OnReceive(IZarikSignalingChannel* channel, const uint8_t* data,
                                         uint32_t length) override {
        const std::string text(reinterpret_cast<const char*>(data), length);
        Print("recv %s", text.c_str());
        if (m_echo) {
            const std::string answer = "echo:" + text;
            channel->Send(answer.data(), static_cast<uint32_t>(answer.size()));
        }
    }
    void ZarikSignalingChannel_OnClosed(IZarikSignalingChannel*, int reason, const char* text) override {
        Print("closed %d %s", reason, text != nullptr ? text : "");
        std::lock_guard<std::mutex> lock(m_lock);
        m_channel = nullptr;
    }
    IZarikSignalingChannel* Get() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_channel;
    }

private:
    std::mutex m_lock;
    IZarikSignalingChannel* m_channel;
    const bool m_echo;
};

// Echoes what arrives on an accepted TCP session.
class EchoSession : public _IZarikTcpSessionEvents {
public:
    int GetVersion() override { return 1; }
    void ZarikTcpSession_OnConnect(IZarikTcpSession*, int, const char*) override {}
    void ZarikTcpSession_OnRecv(IZarikTcpSession* session) override {
        IZarikStream* stream = session->LockReadStream();
        if (stream == nullptr) return;
        // One buffer per thread, grown as needed: not one per delivery.
        thread_local std::vector<char> buffer;
        const int length = stream->GetLength();
        if (length > 0 && buffer.size() < static_cast<size_t>(length)) buffer.resize(static_cast<size_t>(length));
        const int got = length > 0 ? stream->Read(buffer.data(), length) : 0;
        session->UnlockReadStream();
        if (got > 0) session->Send(buffer.data(), got);
    }
    void ZarikTcpSession_OnClose(IZarikTcpSession*, int error, const char*) override { Print("tcpclosed %d", error); }
};

// Sends a pattern on a connected session and counts what comes back. At most
// kWindow bytes wait in the session at a time: more go as those leave.
class TcpClient : public _IZarikTcpSessionEvents2 {
public:
    static constexpr size_t kChunk = 65536;
    static constexpr size_t kWindow = 4u << 20;

    explicit TcpClient(size_t bytes) : m_total(bytes) {}
    int GetVersion() override { return 2; }
    static char PatternAt(size_t i) { return static_cast<char>(i % 251); }
    // The pattern from offset `at` on, for up to kPatternRun bytes: filling
    // and checking go by blocks, not byte by byte with a division each.
    static constexpr size_t kPatternRun = 65536;
    static const char* PatternFrom(size_t at) {
        static const std::vector<char> table = [] {
            std::vector<char> t(kPatternRun + 251);
            for (size_t i = 0; i < t.size(); ++i) t[i] = PatternAt(i);
            return t;
        }();
        return table.data() + at % 251;
    }
    void ZarikTcpSession_OnConnect(IZarikTcpSession* session, int error, const char* text) override {
        if (error != 0) {
            Print("tcpfail %d %s", error, text != nullptr ? text : "");
            return;
        }
        Print("tcpconnected peer=%s secure=%d relay=%d", session->GetHisServiceId(), session->IsSecure() ? 1 : 0,
              session->IsRelay() ? 1 : 0);
        m_start = std::chrono::steady_clock::now();
        std::lock_guard<std::recursive_mutex> hold(m_sendLock);
        m_session = session;
        Pump();
    }
    void ZarikTcpSession_OnSent(IZarikTcpSession*) override {
        std::lock_guard<std::recursive_mutex> hold(m_sendLock);
        m_queued -= std::min(m_queued, kChunk);
        Pump();
    }
    void ZarikTcpSession_OnRecv(IZarikTcpSession* session) override {
        IZarikStream* stream = session->LockReadStream();
        if (stream == nullptr) return;
        thread_local std::vector<char> buffer;
        const int length = stream->GetLength();
        if (length > 0 && buffer.size() < static_cast<size_t>(length)) buffer.resize(static_cast<size_t>(length));
        const int got = length > 0 ? stream->Read(buffer.data(), length) : 0;
        session->UnlockReadStream();
        for (size_t done = 0; done < static_cast<size_t>(got > 0 ? got : 0);) {
            const size_t n = std::min(kPatternRun, static_cast<size_t>(got) - done);
            if (std::memcmp(buffer.data() + done, PatternFrom(m_received + done), n) != 0) m_bad = true;
            done += n;
        }
        if (got > 0) m_received += static_cast<size_t>(got);
        if (m_received >= m_total && !m_reported) {
            m_reported = true;
            Print("echoed %zu %s", m_received, m_bad ? "bad" : "ok");
            const auto ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start).count();
            Print("echotime %.3f", ms);
        }
    }
    void ZarikTcpSession_OnClose(IZarikTcpSession*, int error, const char*) override { Print("tcpclosed %d", error); }

private:
    // Under m_sendLock.
    void Pump() {
        while (m_session != nullptr && !m_failed && m_sent < m_total && m_queued < kWindow) {
            const size_t n = std::min(kChunk, m_total - m_sent);
            m_chunk.assign(PatternFrom(m_sent), n);
            m_queued += kChunk;
            m_sent += n;
            if (!m_session->Send(m_chunk.data(), static_cast<int>(n))) {
                m_failed = true;
                Print("tcpsendfail");
            }
        }
    }

    const size_t m_total;
    std::recursive_mutex m_sendLock;  // the fields up to m_chunk
    IZarikTcpSession* m_session = nullptr;
    size_t m_sent = 0;
    size_t m_queued = 0;
    bool m_failed = false;
    std::string m_chunk;
    size_t m_received = 0;
    bool m_bad = false;
    bool m_reported = false;
    std::chrono::steady_clock::time_point m_start;
};

// The datagrams the UDP client sends: "dg 0" .. "dg N-1", then "end". With a
// size, each "dg i" is followed by a zero byte and filler bytes up to it.
std::string Datagram(size_t i, size_t total, size_t size = 0) {
    if (i >= total) return "end";
    std::string datagram = "dg " + std::to_string(i);
    if (size > datagram.size() + 1) {
        datagram += '\0';
        for (size_t k = datagram.size(); k < size; ++k) datagram += static_cast<char>((i + k) % 251);
    }
    return datagram;
}

// Echoes every datagram of an accepted UDP session and checks that they
// come in order; at "end" prints what arrived and the session's counters.
// The echoes go out in order from a thread of their own, which waits while
// a full send window refuses them (the receive events must not wait).
class UdpEcho : public _IZarikUdpSessionEvents {
public:
    int GetVersion() override { return 1; }
    void ZarikUdpSession_OnConnect(IZarikUdpSession*, int, const char*) override {}
    void ZarikUdpSession_OnRecv(IZarikUdpSession* session, const uint8_t* data, uint32_t length) override {
        Take(session, data, length);
    }
    void ZarikUdpSession_OnClose(IZarikUdpSession*, int error, const char*) override { Print("udpclosed %d", error); }
    // Every datagram, the first one (handed over with the session) too.
    void Take(IZarikUdpSession* session, const uint8_t* data, uint32_t length) {
        const std::string text(reinterpret_cast<const char*>(data), length);
        session->AddRef();  // until its echo went out
        {
            std::lock_guard<std::mutex> lock(m_queueLock);
            m_queue.emplace_back(session, text);
            if (!m_sender.joinable()) m_sender = std::thread([this] { SendEchoes(); });
        }
        m_queued.notify_one();
        std::lock_guard<std::mutex> lock(m_lock);
        if (text == "end") {
            uint32_t reliable = 0;
            uint32_t plain = 0;
            Zarik_GetRecvDGramCountInfo(session, &reliable, &plain);
            Print("udpreceived %zu %s reliable=%u plain=%u", m_count, m_inOrder ? "inorder" : "outoforder", reliable,
                  plain);
            return;
        }
        if (text.substr(0, text.find('\0')) != Datagram(m_count, m_count + 1)) m_inOrder = false;
        ++m_count;
    }
    ~UdpEcho() {
        {
            std::lock_guard<std::mutex> lock(m_queueLock);
            m_stop = true;
        }
        m_queued.notify_one();
        if (m_sender.joinable()) m_sender.join();
        for (auto& [session, text] : m_queue) session->Release();
    }

private:
    void SendEchoes() {
        for (;;) {
            std::pair<IZarikUdpSession*, std::string> echo;
            {
                std::unique_lock<std::mutex> lock(m_queueLock);
                m_queued.wait(lock, [&] { return m_stop || !m_queue.empty(); });
                if (m_stop) return;
                echo = std::move(m_queue.front());
                m_queue.pop_front();
            }
            IZarikUdpSession* session = echo.first;
            const std::string& text = echo.second;
            // A full send window refuses with 101 until it drains.
            for (int tries = 0; !session->Send(text.data(), static_cast<int>(text.size())); ++tries) {
                if (session->GetLastErrorCode() != 101 || tries > 20000) {
                    Print("udpechofail %d", session->GetLastErrorCode());
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            session->Release();
        }
    }

    std::mutex m_lock;
    size_t m_count = 0;
    bool m_inOrder = true;
    std::mutex m_queueLock;
    std::condition_variable m_queued;
    std::deque<std::pair<IZarikUdpSession*, std::string>> m_queue;
    std::thread m_sender;
    bool m_stop = false;
};

// Sends N datagrams with the session's QoS once connected and checks the
// echoes; also tries one datagram above the largest size.
class UdpClient final : public _IZarikUdpSessionEvents2 {
public:
    UdpClient(size_t datagrams, size_t size) : m_total(datagrams), m_size(size) {}
    int GetVersion() override { return 2; }
    void ZarikUdpSession_OnConnect(IZarikUdpSession* session, int error, const char* text) override {
        if (error != 0) {
            Print("udpfail %d %s", error, text != nullptr ? text : "");
            return;
        }
        Print("udpconnected peer=%s qos=%d secure=%d relay=%d", session->GetHisServiceId(), session->GetQoS(),
              session->IsSecure() ? 1 : 0, session->IsRelay() ? 1 : 0);
        const std::string big(9000, 'x');
        if (session->Send(big.data(), static_cast<int>(big.size()))) {
            Print("udpbig sent");
        } else {
            Print("udpbig %d", session->GetLastErrorCode());
        }
        session->AddRef();
        m_sender = std::thread([this, session] {
            for (size_t i = 0; i <= m_total; ++i) {
                const std::string datagram = Datagram(i, m_total, m_size);
                int tries = 0;
                // A full send window refuses with 101 until it drains.
                while (!session->Send(datagram.data(), static_cast<int>(datagram.size()))) {
                    if (session->GetLastErrorCode() != 101 || ++tries > 20000) {
                        Print("udpsendfail %d", session->GetLastErrorCode());
                        session->Release();
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            session->Release();
        });
    }
    void ZarikUdpSession_OnRecv(IZarikUdpSession* session, const uint8_t* data, uint32_t length) override {
        const std::string text(reinterpret_cast<const char*>(data), length);
        std::lock_guard<std::mutex> lock(m_lock);
        if (text == "end") {
            uint32_t reliable = 0;
            uint32_t plain = 0;
            Zarik_GetRecvDGramCountInfo(session, &reliable, &plain);
            Print("udpbytes %zu", m_bytes);
            Print("udpechoed %zu %s reliable=%u plain=%u", m_count, m_inOrder ? "inorder" : "outoforder", reliable,
                  plain);
            return;
        }
        if (text != Datagram(m_count, m_total, m_size))
            m_inOrder = false;
        else
            m_bytes += length;
        ++m_count;
    }
    void ZarikUdpSession_OnClose(IZarikUdpSession*, int error, const char*) override { Print("udpclosed %d", error); }
    void ZarikUdpSession_OnSent(IZarikUdpSession*) override {}
    ~UdpClient() {
        if (m_sender.joinable()) m_sender.join();
    }

private:
    const size_t m_total;
    const size_t m_size;
    std::thread m_sender;
    std::mutex m_lock;
    size_t m_count = 0;
    size_t m_bytes = 0;
    bool m_inOrder = true;
};

class Host : public _IZarikNexusEvents2, public _IZarikSignalingNetworkEvents {
public:
    int GetVersion() override { return 3; }
    void ZarikNexus_OnInitComplete(IZarikNexus* nexus) override {
        _IZarikSignalingNetwork* network = nexus->Get_IZarikSignalingNetwork();
        if (network != nullptr) network->RegisterListener(this);
        Print("contact %s", nexus->GetContactAddress());
        if (nexus->GetVersion() >= 3) Print("listen %u", static_cast<IZarikNexus3*>(nexus)->GetListenPort());
        Finish(true);
    }
    void ZarikNexus_OnInitFail(IZarikNexus*, int error, const char* message) override {
        Print("initfail %d %s", error, message != nullptr ? message : "");
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_why = "error " + std::to_string(error);
            if (message != nullptr && *message != '\0') m_why += std::string(": ") + message;
        }
        Finish(false);
    }
    void ZarikNexus_OnAcceptedTcpSession(IZarikNexus*, IZarikTcpSession* session, const char* peerId,
                                         const uint8_t* data, uint32_t length) override {
        Print("tcpaccepted peer=%s first=%u secure=%d relay=%d", peerId != nullptr ? peerId : "", length,
              session->IsSecure() ? 1 : 0, session->IsRelay() ? 1 : 0);
        session->SetEvents(&m_echo);
        if (length > 0) session->Send(data, static_cast<int>(length));
    }
    void ZarikNexus_OnAcceptedUdpSession(IZarikNexus*, IZarikUdpSession* session, const char* peerId,
                                         const uint8_t* data, uint32_t length) override {
        Print("udpaccepted peer=%s first=%u qos=%d secure=%d relay=%d", peerId != nullptr ? peerId : "", length,
              session->GetQoS(), session->IsSecure() ? 1 : 0, session->IsRelay() ? 1 : 0);
        session->SetEvents(&m_udpEcho);
        if (length > 0) m_udpEcho.Take(session, data, length);
    }
    void ZarikNexus_OnNetworkType(IZarikNexus*, int type, bool) override { Print("networktype %d", type); }
    void ZarikNexus_OnKicked() override { Print("kicked"); }

    bool OnNewChannel(_IZarikSignalingNetwork*, IZarikSignalingChannel* channel, const uint8_t* data,
                      uint32_t length) override {
        Print("channel %s", channel->GetPeerId());
        Channel* events = new Channel(channel, true);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_channels.push_back(events);
        }
        channel->SetEvents(events);
        events->ZarikSignalingChannel_OnReceive(channel, data, length);
        return true;
    }

    bool WaitStarted() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [&] { return m_done; });
        return m_started;
    }
    // Why the start failed, once WaitStarted said it did.
    std::string Why() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_why;
    }
    // Channel events outlive the endpoint's channels: freed at exit.
    ~Host() override {
        for (Channel* channel : m_channels) delete channel;
    }
    void Keep(Channel* channel) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_channels.push_back(channel);
    }

private:
    void Finish(bool started) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_done = true;
            m_started = started;
        }
        m_changed.notify_all();
    }

    EchoSession m_echo;
    UdpEcho m_udpEcho;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_done = false;
    std::string m_why;
    bool m_started = false;
    std::vector<Channel*> m_channels;
};

const toolargs::Tool kTool{"zarik_peer",
                 "usage: zarik_peer --netchecker HOST:PORT --id ID [--code CODE] [--listen PORT]\n"
                 "                  [--crestpeer HOST:PORT] [--send-to \"CONTACT ADDRESS\"] [--messages A,B,C]\n"
                 "                  [--tcp-to \"CONTACT ADDRESS\"] [--bytes N] [--tcp-mode M] [--listen-type N]\n"
                 "                  [--udp-to \"CONTACT ADDRESS\"] [--datagrams N] [--datagram-size S] [--qos Q]\n"
                 "                  [--udp-mode M]\n"
                 "                  [--secure CRYPTO_FOLDER|-] [--run-ms N] [--stop-file PATH] [--auth-key KEY]\n"
                 "A P2P endpoint that logs in to a NetChecker and talks to other peers.\n"
                 "Exit codes: 0 done, 1 failure, 2 usage.\n"};

std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const size_t end = comma == std::string::npos ? text.size() : comma;
        if (end > start) parts.push_back(text.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

}  // namespace

int main(int argc, char** argv) {
    std::string netChecker;
    std::string id;
    std::string code = "TAMVEX";
    std::string crestpeer;
    std::string sendTo;
    std::string messages;
    std::string tcpTo;
    unsigned long bytes = 0;
    std::string udpTo;
    int udpMode = 1;
    unsigned long datagrams = 0;
    unsigned long datagramSize = 0;
    int qos = 2;
    bool secure = false;
    std::string cryptoFolder;
    unsigned long listen = 0;
    int listenType = 3;
    int tcpMode = 1;
    long runMs = -1;
    std::string stopFile;
    std::string authKey;
    toolargs::HandleStandard(kTool, argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return toolargs::Reject(kTool, arg);
        const char* value = argv[++i];
        if (arg == "--netchecker") {
            netChecker = value;
        } else if (arg == "--id") {
            id = value;
        } else if (arg == "--code") {
            code = value;
        } else if (arg == "--listen") {
            listen = std::strtoul(value, nullptr, 10);
        } else if (arg == "--crestpeer") {
            crestpeer = value;
        } else if (arg == "--send-to") {
            sendTo = value;
        } else if (arg == "--messages") {
            messages = value;
        } else if (arg == "--tcp-to") {
            tcpTo = value;
        } else if (arg == "--bytes") {
            bytes = std::strtoul(value, nullptr, 10);
        } else if (arg == "--tcp-mode") {
            tcpMode = std::atoi(value);
        } else if (arg == "--udp-to") {
            udpTo = value;
        } else if (arg == "--udp-mode") {
            udpMode = std::atoi(value);
        } else if (arg == "--datagrams") {
            datagrams = std::strtoul(value, nullptr, 10);
        } else if (arg == "--datagram-size") {
            datagramSize = std::strtoul(value, nullptr, 10);
        } else if (arg == "--qos") {
            qos = std::atoi(value);
        } else if (arg == "--listen-type") {
            listenType = std::atoi(value);
        } else if (arg == "--secure") {
            secure = true;
            cryptoFolder = value;
        } else if (arg == "--run-ms") {
            runMs = std::strtol(value, nullptr, 10);
        } else if (arg == "--stop-file") {
            stopFile = value;
        } else if (arg == "--auth-key") {
            authKey = value;
        } else {
            return toolargs::Reject(kTool, arg);
        }
    }
    if (netChecker.empty() || id.empty()) return toolargs::UsageError(kTool, "--netchecker and --id are needed");
    if (listen > 0xFFFF) return toolargs::UsageError(kTool, "--listen: a port number");
    // A broker named here is used even when this endpoint could be reached.
    if (!crestpeer.empty()) Zarik_SetCrestpeer(crestpeer.c_str(), true);
    if (!authKey.empty()) Zarik_SetAuthKey(authKey.c_str());
    // Whole lines reach the output file at once, even when the process is stopped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (const char* level = std::getenv("ZARIK_PEER_LOG")) Zarik_SetLogInfo(ZARIK_LOG_STDOUT, 0, std::atoi(level));

    Host host;
    IZarikNexus* nexus = CreateZarikNexus();
    if (nexus == nullptr) return 1;
    nexus->SetEvents(&host);
    // "-" names the module's own folder for the cipher library.
    const char* folder = cryptoFolder == "-" ? nullptr : cryptoFolder.c_str();
    IZarikNexus3* nexus3 = nexus->GetVersion() >= 3 ? static_cast<IZarikNexus3*>(nexus) : nullptr;
    if (secure && nexus3 == nullptr) {
        Print("initfail 0 secure sessions are not available");
        nexus->SelfDelete();
        return 1;
    }
    const bool initialized =
        secure ? nexus3->InitSecure(static_cast<uint16_t>(listen), netChecker.c_str(), code.c_str(), id.c_str(), folder,
                                   listenType)
               : nexus->Init(static_cast<uint16_t>(listen), netChecker.c_str(), code.c_str(), id.c_str(), listenType);
    if (!initialized) {
        Print("initfail %d %s", Zarik_GetLastError(), Zarik_GetLastErrorMessage());
        nexus->SelfDelete();
        return 1;
    }
    const bool started = host.WaitStarted();
    int status = started ? 0 : 1;
    if (!started) std::fprintf(stderr, "zarik_peer: the endpoint did not start: %s\n", host.Why().c_str());
    if (status == 0 && !sendTo.empty()) {
        _IZarikSignalingNetwork* network = nexus->Get_IZarikSignalingNetwork();
        IZarikSignalingChannel* channel = network->CreateChannel(sendTo.c_str());
        if (channel == nullptr) {
            Print("nochannel %d %s", network->GetLastErrorCode(), network->GetErrorMsg());
            status = 1;
        } else {
            Channel* events = new Channel(channel, false);
            host.Keep(events);
            channel->SetEvents(events);
            const std::vector<std::string> parts = SplitCommas(messages);
            for (const std::string& part : parts) channel->Send(part.data(), static_cast<uint32_t>(part.size()));
            Print("sent %zu", parts.size());
        }
    }
    std::unique_ptr<TcpClient> client;
    IZarikTcpSession* tcp = nullptr;
    if (status == 0 && !tcpTo.empty()) {
        client = std::make_unique<TcpClient>(bytes);
        tcp = secure ? nexus3->CreateZarikTcpSecureSession() : nexus->CreateZarikTcpSession();
        if (tcp == nullptr) {
            Print("tcpcreatefail %d %s", nexus->GetLastErrorCode(), nexus->GetErrorMsg());
            status = 1;
        } else {
            tcp->AddRef();
            tcp->SetEvents(client.get());
            if (!tcp->ConnectEx(tcpTo.c_str(), tcpMode, 0)) {
                Print("tcpfail %d %s", tcp->GetLastErrorCode(), tcp->GetErrorMsg());
                status = 1;
            }
        }
    }
    std::unique_ptr<UdpClient> udpClient;
    IZarikUdpSession* udp = nullptr;
    if (status == 0 && !udpTo.empty()) {
        udpClient = std::make_unique<UdpClient>(datagrams, datagramSize);
        udp = secure ? nexus3->CreateZarikUdpSecureSession() : nexus->CreateZarikUdpSession();
        if (udp == nullptr) {
            Print("udpcreatefail %d %s", nexus->GetLastErrorCode(), nexus->GetErrorMsg());
            status = 1;
        } else {
            udp->AddRef();
            udp->SetEvents(udpClient.get());
            if (!udp->ConnectEx(udpTo.c_str(), udpMode, qos)) {
                Print("udpfail %d %s", udp->GetLastErrorCode(), udp->GetErrorMsg());
                status = 1;
            }
        }
    }
    if (!started) {
        // Nothing to serve or wait for: the run ends at once.
    } else if (!stopFile.empty()) {
        // Runs until the file appears, then shuts down as with --run-ms.
        while (!std::filesystem::exists(stopFile)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (runMs < 0) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // until the process is stopped
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(runMs));
    }
    if (tcp != nullptr) {
        tcp->Close();
        tcp->Release();
    }
    if (udp != nullptr) {
        udp->Close();
        udp->Release();
    }
    nexus->SelfDelete();
    Zarik_ModuleUninit();
    Print("stopped");
    return status;
}
