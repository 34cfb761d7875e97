#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include "OrbalCore/ThreadPool.h"
#include "plat/socket.h"
#include "tamvexcore/HttpSession.h"

namespace {

constexpr auto kPatience = std::chrono::seconds(30);  // safety net only
constexpr int kPatienceMs = 30000;

struct Delivery {
    HttpRequest* request;
    int status;
    std::string bytes;
    int finals = 0;
};

// Records what the session hands its owner, per request in event order.
class Recorder : public _IHttpSessionEvents {
public:
    void HttpSessionEvent_OnClose(HttpSession*, int error) override {
        Update([&] { closes.push_back(error); });
    }
    void HttpSessionEvent_OnHeader(HttpSession*, HttpRequest* request, HttpResponse* response) override {
        Update([&] { deliveries.push_back({request, response->m_status, "", 0}); });
    }
    void HttpSessionEvent_OnData(HttpSession*, HttpRequest* request, HttpResponse*, const uint8_t* bytes, int length,
                                 int final) override {
        Update([&] {
            if (deliveries.empty() || deliveries.back().request != request || deliveries.back().finals > 0) {
                deliveries.push_back({request, 0, "", 0});
            }
            if (length > 0) deliveries.back().bytes.append(reinterpret_cast<const char*>(bytes), length);
            deliveries.back().finals += final;
        });
    }
    bool WaitFor(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, done);
    }
    template <class F>
    bool Check(F predicate) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return predicate();
    }
    std::vector<Delivery> deliveries;
    std::vector<int> closes;

private:
    template <class F>
    void Update(F change) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            change();
        }
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// A session that believes it is connected (no link): bytes are fed directly.
struct Offline {
    Offline() {
        session.SetAutoDelete(false);
        session.SetEvents(&events);
        session.OnConnected(0);
    }
    bool Feed(const std::string& bytes) {
        return session.ProcessBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    Recorder events;
    HttpSession session;
};

HttpRequest* Ranged(int64_t start, uint32_t length) {
    auto* r = new HttpRequest;
    r->SetUrl("http://cdn.example:8080/a/b.bin");
    r->SetKeepAlive(true);
    r->SetRange(start, length);
    return r;
}

std::string Answer206(int64_t start, int64_t end, int64_t total, const std::string& body) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(start) + "-" +
           std::to_string(end) + "/" + std::to_string(total) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

}  // namespace

TEST(HttpRequest, UrlsAndRequestText) {
    HttpRequest r;
    ASSERT_TRUE(r.SetUrl("http://files.example:8080/dir/sub/file.bin?x=1&y=2"));
    EXPECT_EQ(r.m_host, "files.example");
    EXPECT_EQ(r.m_port, 8080);
    EXPECT_EQ(r.m_path, "/dir/sub/file.bin");
    EXPECT_EQ(r.m_query, "x=1&y=2");
    r.SetRange(100, 50);
    EXPECT_EQ(r.Build(),
              "GET /dir/sub/file.bin?x=1&y=2 HTTP/1.1\r\nRange: bytes=100-149\r\n"
              "Referer: http://files.example:8080/dir/sub/file.bin\r\nAccept-Language: ko\r\n"
              "User-Agent: Tamvex/1.5.7.0\r\nHost: files.example:8080\r\nConnection: close\r\n\r\n");

    HttpRequest bare;
    ASSERT_TRUE(bare.SetUrl("http://host.example"));
    EXPECT_EQ(bare.m_host, "host.example");
    EXPECT_EQ(bare.m_port, 0xFFFF);
    EXPECT_EQ(bare.m_path, "/");
    bare.SetKeepAlive(true);
    EXPECT_EQ(bare.Build(),
              "GET / HTTP/1.1\r\nReferer: http://host.example/\r\nAccept-Language: ko\r\n"
              "User-Agent: Tamvex/1.5.7.0\r\nHost: host.example\r\nConnection: Keep-Alive\r\n\r\n");
    EXPECT_FALSE(bare.SetUrl("no-slashes"));
}

TEST(HttpSessionParser, PipelinedAnswersPairWithTheirRequestsAcrossSplitsAndRefusals) {
    Offline o;
    std::unique_ptr<HttpRequest> a(Ranged(100, 50)), b(Ranged(150, 10)), c(Ranged(160, 4));
    EXPECT_TRUE(o.session.Request(a.get()));
    EXPECT_FALSE(o.session.Request(b.get()));
    EXPECT_FALSE(o.session.Request(c.get()));
    // a: matching 206 in LF-only form; b: 404 with a body that must be
    // skipped; c: a 206 for the wrong offset (refused, body skipped).
    std::string wire = "HTTP/1.1 206 Partial Content\nContent-Range: bytes 100-149/1000\nContent-Length: 50\n\n" +
                       std::string(50, 'a') + "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found" +
                       Answer206(0, 3, 1000, "zzzz");
    // Byte by byte: terminators and bodies straddle receives.
    for (char ch : wire) ASSERT_TRUE(o.Feed(std::string(1, ch)));
    ASSERT_EQ(o.events.deliveries.size(), 3u);
    EXPECT_EQ(o.events.deliveries[0].request, a.get());
    EXPECT_EQ(o.events.deliveries[0].bytes, std::string(50, 'a'));
    EXPECT_EQ(o.events.deliveries[0].finals, 1);
    EXPECT_EQ(o.events.deliveries[1].request, b.get());
    EXPECT_EQ(o.events.deliveries[1].status, 404);
    EXPECT_EQ(o.events.deliveries[1].bytes, "");
    EXPECT_EQ(o.events.deliveries[1].finals, 1);
    EXPECT_EQ(o.events.deliveries[2].request, c.get());
    EXPECT_EQ(o.events.deliveries[2].bytes, "");
    EXPECT_EQ(o.events.deliveries[2].finals, 1);
    EXPECT_EQ(o.session.GetHttpState(), HttpSession::HTTP_WAIT_HEADER);
}

TEST(HttpSessionParser, RangeAnswersAreCheckedAndNeverOverrunTheRequest) {
    struct Case {
        const char* name;
        std::string answer;
        std::string delivered;
    };
    const std::string whole(20, 'w');
    const Case cases[] = {
        {"206 exact", Answer206(0, 19, 20, whole), whole},
        {"206 longer than asked", Answer206(0, 29, 40, std::string(30, 'x')), ""},
        {"206 without Content-Range", "HTTP/1.1 206 OK\r\nContent-Length: 20\r\n\r\n" + whole, ""},
        {"200 whole file", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + whole, whole},
        {"200 bigger than the range", "HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\n" + std::string(25, 'y'), ""},
        {"206 length disagrees with range",
         "HTTP/1.1 206 OK\r\nContent-Range: bytes 0-19/20\r\nContent-Length: 25\r\n\r\n" + std::string(25, 'y'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Offline o;
        std::unique_ptr<HttpRequest> r(Ranged(0, 20)), next(Ranged(20, 2));
        o.session.Request(r.get());
        o.session.Request(next.get());
        ASSERT_TRUE(o.Feed(c.answer + Answer206(20, 21, 40, "nn")));
        ASSERT_EQ(o.events.deliveries.size(), 2u);
        EXPECT_EQ(o.events.deliveries[0].bytes, c.delivered);
        EXPECT_EQ(o.events.deliveries[0].finals, 1);
        // The following answer still pairs with its own request.
        EXPECT_EQ(o.events.deliveries[1].request, next.get());
        EXPECT_EQ(o.events.deliveries[1].bytes, "nn");
    }
}

TEST(HttpSessionParser, BodyWithoutLengthEndsAtTheClose) {
    Offline o;
    HttpRequest r;
    r.SetUrl("http://stats.example/report");
    o.session.Request(&r);
    ASSERT_TRUE(o.Feed("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello "));
    ASSERT_TRUE(o.Feed("world"));
    o.session.OnDisconnected(0);
    ASSERT_EQ(o.events.deliveries.size(), 1u);
    EXPECT_EQ(o.events.deliveries[0].bytes, "hello world");
    EXPECT_EQ(o.events.deliveries[0].finals, 1);
    EXPECT_EQ(o.events.closes, std::vector<int>{0});
    EXPECT_TRUE(o.session.IsIdle());
}

TEST(HttpSessionParser, CloseMidBodyAndBrokenAnswersReportAnError) {
    const std::string answer = Answer206(0, 9, 10, "0123456789");
    for (size_t cut : {answer.size() - 4, size_t{20}}) {  // mid-body, mid-header
        Offline o;
        std::unique_ptr<HttpRequest> r(Ranged(0, 10));
        o.session.Request(r.get());
        ASSERT_TRUE(o.Feed(answer.substr(0, cut)));
        o.session.OnDisconnected(0);
        EXPECT_EQ(o.events.closes, std::vector<int>{HttpSession::kErrorBrokenAnswer});
    }
    {
        Offline o;
        std::unique_ptr<HttpRequest> r(Ranged(0, 10));
        o.session.Request(r.get());
        ASSERT_TRUE(o.Feed("HTTP/1.1 200 OK\r\nX-Filler: "));
        bool open = true;
        for (int i = 0; i < 20 && open; ++i) open = o.Feed(std::string(4096, 'f'));
        EXPECT_FALSE(open) << "an endless header block must end the connection";
        o.session.OnDisconnected(0);
        EXPECT_EQ(o.events.closes, std::vector<int>{HttpSession::kErrorBrokenAnswer});
    }
    {
        Offline o;  // an answer with no request open
        EXPECT_FALSE(o.Feed("HTTP/1.1 200 OK\r\n\r\n"));
    }
}

namespace {

plat::SockAddrIn Loopback(uint16_t port) {
    plat::SockAddrIn a;
    a.family = plat::kAfInet;
    a.port = plat::HostToNet16(port);
    a.address = plat::HostToNet32(0x7F000001);
    return a;
}

bool WaitReadable(int descriptor) {
    plat::PollItem item;
    item.descriptor = descriptor;
    item.want = plat::kPollIn;
    return plat::SocketPoll(&item, 1, kPatienceMs) == 1;
}

// A scripted CDN on 127.0.0.1: one connection, reads request texts, writes
// what the test gives it.
class ScriptedServer {
public:
    ScriptedServer() : m_listener(plat::SocketOpen(plat::SockType::kStream)) {
        EXPECT_EQ(plat::SocketBind(m_listener, Loopback(0)), 0);
        EXPECT_EQ(plat::SocketListen(m_listener), 0);
        plat::SockAddrIn bound;
        plat::SocketLocalName(m_listener, &bound);
        port = plat::NetToHost16(bound.port);
    }
    ~ScriptedServer() {
        Close();
        plat::SocketClose(m_listener);
    }
    bool Accept() {
        if (!WaitReadable(m_listener)) return false;
        m_socket = plat::SocketAccept(m_listener, nullptr);
        return m_socket != -1;
    }
    // Reads until n request texts (blank-line terminated) have arrived.
    std::string ReadRequests(int n) {
        std::string out;
        char chunk[4096];
        auto count = [&] {
            int k = 0;
            for (size_t at = out.find("\r\n\r\n"); at != std::string::npos; at = out.find("\r\n\r\n", at + 4)) ++k;
            return k;
        };
        while (count() < n && WaitReadable(m_socket)) {
            const int got = plat::SocketRecv(m_socket, chunk, sizeof chunk);
            if (got <= 0) break;
            out.append(chunk, static_cast<size_t>(got));
        }
        return out;
    }
    void Write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const int n = plat::SocketSend(m_socket, bytes.data() + done, static_cast<uint32_t>(bytes.size() - done));
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    void Close() {
        if (m_socket != -1) plat::SocketClose(m_socket);
        m_socket = -1;
    }
    uint16_t port = 0;

private:
    int m_listener;
    int m_socket = -1;
};

struct Network {
    Network() : pool(OrbalCore::ThreadPool::CreateHandle(4)), connector(new OrbalConnector) {
        EXPECT_TRUE(connector->Start(pool));
    }
    ~Network() {
        connector->Release();
        OrbalCore::ThreadPool::DestroyHandle(pool);
    }
    OrbalCore::ThreadPool::_THandle* pool;
    OrbalConnector* connector;
};

std::string Body(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
    return s;
}

}  // namespace

TEST(HttpSessionLoopback, TwoPipelinedRangesArriveInOrderPacedByAnAllowance) {
    ScriptedServer server;
    Network net;
    Recorder events;
    int32_t allowance = 4096;  // small: the owner resumes receiving
    bool flag = false;
    std::recursive_mutex flowLock;
    {
        HttpSession session;
        session.SetAutoDelete(false);
        session.SetConnector(net.connector);
        session.SetEvents(&events);
        session.SetFlowControl(&allowance, &flag, &flowLock);
        HttpRequest first, second;
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/content.bin";
        ASSERT_TRUE(first.SetUrl(url.c_str()));
        ASSERT_TRUE(second.SetUrl(url.c_str()));
        first.SetKeepAlive(true);
        second.SetKeepAlive(true);
        first.SetRange(0, 30000);
        second.SetRange(30000, 20000);
        ASSERT_TRUE(session.Request(&first));
        EXPECT_FALSE(session.Request(&second));
        ASSERT_TRUE(server.Accept());
        const std::string requests = server.ReadRequests(2);
        EXPECT_NE(requests.find("Range: bytes=0-29999\r\n"), std::string::npos);
        EXPECT_NE(requests.find("Range: bytes=30000-49999\r\n"), std::string::npos);
        EXPECT_LT(requests.find("bytes=0-29999"), requests.find("bytes=30000-49999"));

        const std::string a = Body(30000, 'A'), b = Body(20000, 'a');
        server.Write(Answer206(0, 29999, 50000, a) + Answer206(30000, 49999, 50000, b));
        // The owner tops up the allowance as a rate limiter would.
        auto complete = [&] { return events.deliveries.size() == 2 && events.deliveries[1].finals == 1; };
        auto done = [&] { return events.Check(complete); };
        int resumes = 0;
        while (!done() && resumes < 1000) {
            {
                std::lock_guard<std::recursive_mutex> lock(flowLock);
                allowance = 4096;
            }
            session.ResumeRecv();
            ++resumes;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(done());
        EXPECT_EQ(events.deliveries[0].request, &first);
        EXPECT_EQ(events.deliveries[0].bytes, a);
        EXPECT_EQ(events.deliveries[0].finals, 1);
        EXPECT_EQ(events.deliveries[1].request, &second);
        EXPECT_EQ(events.deliveries[1].bytes, b);

        // 404 on the same connection, then the server drops mid-body.
        HttpRequest missing, third;
        ASSERT_TRUE(missing.SetUrl((url + "x").c_str()));
        missing.SetKeepAlive(true);
        ASSERT_TRUE(third.SetUrl(url.c_str()));
        third.SetKeepAlive(true);
        third.SetRange(0, 1000);
        {
            std::lock_guard<std::recursive_mutex> lock(flowLock);
            allowance = 1 << 20;
        }
        EXPECT_TRUE(session.Request(&missing));
        EXPECT_FALSE(session.Request(&third));
        server.ReadRequests(2);
        server.Write("HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope!" +
                     Answer206(0, 999, 50000, Body(1000, 'q')).substr(0, 200));
        session.ResumeRecv();
        ASSERT_TRUE(events.WaitFor([&] { return events.deliveries.size() >= 3 && events.deliveries[2].finals == 1; }));
        EXPECT_EQ(events.deliveries[2].request, &missing);
        EXPECT_EQ(events.deliveries[2].status, 404);
        EXPECT_EQ(events.deliveries[2].bytes, "");
        server.Close();
        ASSERT_TRUE(events.WaitFor([&] { return !events.closes.empty(); }));
        EXPECT_EQ(events.closes[0], HttpSession::kErrorBrokenAnswer);
        EXPECT_TRUE(session.IsIdle());
    }
}

namespace {

// A session whose close and failed-connect handlers take their time after
// the session's own handling has returned (the event is still running).
class SlowEventSession : public HttpSession {
public:
    void OnConnected(int error) override {
        HttpSession::OnConnected(error);
        if (error != 0) Linger();
    }
    void OnDisconnected(int error) override {
        HttpSession::OnDisconnected(error);
        Linger();
    }
    std::atomic<bool> lingering{false};

private:
    void Linger() {
        lingering.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(kLingerMs));
    }

public:
    static constexpr int kLingerMs = 300;
};

}  // namespace

// The close event (also the one of a refused connect) marks the session
// disconnected before its handlers run: a session destroyed meanwhile must
// wait until the event is over, never free what it still uses.
TEST(HttpSessionLoopback, DestroyingTheSessionWaitsForItsRunningCloseEvent) {
    for (const bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "the server closes the connection" : "the connect is refused");
        auto server = std::make_unique<ScriptedServer>();
        const uint16_t port = server->port;
        if (!listening) server.reset();
        Network net;
        Recorder events;
        auto session = std::make_unique<SlowEventSession>();
        session->SetAutoDelete(false);
        session->SetConnector(net.connector);
        session->SetEvents(&events);
        HttpRequest request;
        ASSERT_TRUE(request.SetUrl(("http://127.0.0.1:" + std::to_string(port) + "/x.bin").c_str()));
        request.SetKeepAlive(true);
        session->Request(&request);
        if (listening) {
            ASSERT_TRUE(server->Accept());
            server->ReadRequests(1);
            server->Close();
        }
        for (int i = 0; i < kPatienceMs && !session->lingering.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(session->lingering.load());
        const auto start = std::chrono::steady_clock::now();
        session.reset();
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(SlowEventSession::kLingerMs / 2))
            << "the session was destroyed under its running event";
        EXPECT_EQ(events.closes.size(), 1u);
    }
}
