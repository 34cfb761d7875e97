// The CDN session's address: the base path joined with the metainfo's entry
// and escaped, and the entries that cannot be joined; its answers, good and
// bad, and how their bytes and ends reach the job from its hand-on thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrbalCore/ThreadPool.h"
#include "httpstub.h"
#include "testsupport.h"
#include "tamvexcore/CdnSession.h"
#include "vuqorbaladapter/OrbalConnector.h"

namespace {

using tamvex::CdnSession;

TEST(CdnUrl, BaseAndEntryJoinWithExactlyOneSlash) {
    struct Case {
        const char* base;
        const char* entry;
        const char* url;
    };
    const std::vector<Case> cases = {
        {"http://cdn.example/base/", "/files/game.bin", "http://cdn.example/base/files/game.bin"},
        {"http://cdn.example/base", "files/game.bin", "http://cdn.example/base/files/game.bin"},
        {"http://cdn.example/base/", "files/game.bin", "http://cdn.example/base/files/game.bin"},
        {"http://cdn.example/base", "/files/game.bin", "http://cdn.example/base/files/game.bin"},
        // Without a base the entry is used as it is.
        {"", "http://cdn.example:8080/a/b.bin", "http://cdn.example:8080/a/b.bin"},
        // With a base an absolute entry cannot be joined.
        {"http://cdn.example/base", "http://other/b.bin", ""},
        // Escaping after the host: blanks and other bytes, kept characters.
        {"", "http://cdn.example/my game/a+b=c(1).bin", "http://cdn.example/my%20game/a+b=c(1).bin"},
        {"", "http://cdn.example/x?y#z\xC3\xA9", "http://cdn.example/x%3fy%23z%c3%a9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CdnSession::JoinUrl(c.base, c.entry), c.url) << c.base << " + " << c.entry;
    }
}

TEST(CdnUrl, TheHostIsCopiedAsItIs) {
    EXPECT_EQ(CdnSession::EscapeUrl("http://h\xC3\xB6st:80/\xC3\xB6"), "http://h\xC3\xB6st:80/%c3%b6");
    EXPECT_EQ(CdnSession::EscapeUrl("http://host"), "http://host");
    // Without "//" nothing is taken as the host.
    EXPECT_EQ(CdnSession::EscapeUrl("a b"), "a%20b");
}

constexpr uint32_t kPiece = 64 * 1024;

// The job side of a CDN session: hands out piece after piece and records
// what comes back.
class Owner : public tamvex::ICdnSessionOwner {
public:
    bool Cdn_IsEnabled(int) override { return true; }
    uint32_t Cdn_TakeQuota(uint32_t wanted) override { return wanted; }
    void Cdn_GiveBackQuota(uint32_t) override {}
    bool Cdn_RequireSlice(uint32_t, uint32_t* piece, uint32_t* offset, uint32_t* length) override {
        std::lock_guard<std::mutex> hold(lock);
        *piece = nextPiece++;
        *offset = 0;
        *length = kPiece;
        return true;
    }
    void Cdn_CancelSlice(uint32_t, uint32_t, uint32_t) override {}
    void Cdn_OnSliceData(CdnSession*, uint32_t piece, uint32_t offset, uint32_t length, const uint8_t* data) override {
        std::lock_guard<std::mutex> hold(lock);
        const std::string expected = httpstub::PatternBytes(uint64_t(piece) * kPiece + offset, length);
        good = good && std::string(reinterpret_cast<const char*>(data), length) == expected;
        received += length;
        changed.notify_all();
    }
    void Cdn_OnFailed(CdnSession*, int code) override {
        std::lock_guard<std::mutex> hold(lock);
        failures.push_back(code);
        changed.notify_all();
    }
    void Cdn_RequestsChanged(CdnSession*, int delta) override {
        std::lock_guard<std::mutex> hold(lock);
        inFlight += delta;
        changed.notify_all();
    }
    void Cdn_Wake() override {}

    bool WaitFailures(size_t n) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(10), [&] { return failures.size() >= n; });
    }
    // The bytes of an answer may reach the job after the answer counts as
    // ended.
    bool WaitReceived(uint64_t n) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(10), [&] { return received >= n; });
    }
    bool WaitIdle() {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(10), [&] { return inFlight == 0; });
    }

    std::mutex lock;
    std::condition_variable changed;
    uint32_t nextPiece = 0;
    int inFlight = 0;
    uint64_t received = 0;
    bool good = true;
    std::vector<int> failures;
};

class CdnAnswers : public ::testing::Test {
protected:
    CdnAnswers() : pool(OrbalCore::ThreadPool::CreateHandle(4)), connector(new OrbalConnector) {
        EXPECT_TRUE(connector->Start(pool));
    }
    ~CdnAnswers() override {
        connector->Release();
        OrbalCore::ThreadPool::DestroyHandle(pool);
    }
    // One request at a time, each to its end (and its connection's end).
    void Ask(CdnSession& session, int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(session.StartRequest());
            ASSERT_TRUE(owner.WaitIdle());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    static httpstub::Reply Missing() {
        httpstub::Reply r;
        r.status = 404;
        r.body = "no";
        return r;
    }
    static httpstub::Reply Content() {
        httpstub::Reply r;
        r.generatedSize = 16 * kPiece;
        return r;
    }

    OrbalCore::ThreadPool::_THandle* pool;
    OrbalConnector* connector;
    httpstub::Server server;
    Owner owner;
};

TEST_F(CdnAnswers, TwoBadAnswersThenAGoodOneDoNotFailTheSession) {
    server.RouteSequence("/c.bin", {Missing(), Missing(), Content()});
    CdnSession session;
    session.SetUp(0, &owner, connector, "", server.Url("/c.bin"), kPiece);
    session.Start();
    Ask(session, 4);
    EXPECT_EQ(session.GetState(), CdnSession::RUNNING);
    EXPECT_TRUE(owner.WaitReceived(2u * kPiece));
    {
        std::lock_guard<std::mutex> hold(owner.lock);
        EXPECT_TRUE(owner.failures.empty());
        EXPECT_EQ(owner.received, 2u * kPiece);
        EXPECT_TRUE(owner.good);
    }
    EXPECT_EQ(server.RequestsFor("/c.bin").back().Header("Range"), "bytes=196608-262143");
    session.Stop();
}

TEST_F(CdnAnswers, ThreeBadAnswersInARowFailTheSessionUntilItsRetry) {
    server.Route("/c.bin", Missing());
    CdnSession session;
    session.SetUp(0, &owner, connector, "", server.Url("/c.bin"), kPiece);
    session.Start();
    Ask(session, 3);
    ASSERT_TRUE(owner.WaitFailures(1));
    EXPECT_EQ(session.GetState(), CdnSession::FAILED);
    EXPECT_EQ(owner.failures, std::vector<int>{404});
    EXPECT_EQ(session.GetLastCode(), 404);
    EXPECT_FALSE(session.StartRequest());

    // Usable again at the 20th second after set-up.
    for (int second = 1; second < 20; ++second) session.TickB();
    EXPECT_EQ(session.GetState(), CdnSession::FAILED);
    session.TickB();
    EXPECT_EQ(session.GetState(), CdnSession::RUNNING);
    EXPECT_EQ(owner.failures, (std::vector<int>{404, 0}));
    session.Stop();
}

TEST_F(CdnAnswers, AServerThatCannotBeReachedFailsWith406) {
    const httpstub::ClosedPort nobody;
    const uint16_t closed = nobody.port();
    CdnSession session;
    session.SetUp(0, &owner, connector, "", "http://127.0.0.1:" + std::to_string(closed) + "/c.bin", kPiece);
    session.Start();
    ASSERT_TRUE(session.StartRequest());
    ASSERT_TRUE(owner.WaitFailures(1));
    EXPECT_EQ(owner.failures, std::vector<int>{406});
    EXPECT_EQ(session.GetFailureText(), "127.0.0.1");
}

TEST_F(CdnAnswers, AnAbsoluteEntryWithABasePathFailsWithMinusOne) {
    CdnSession session;
    session.SetUp(0, &owner, connector, "http://base", "http://cdn/c.bin", kPiece);
    session.Start();
    EXPECT_EQ(session.GetState(), CdnSession::FAILED);
    EXPECT_EQ(owner.failures, std::vector<int>{-1});
}


// A job whose writes wait at a gate, recording in what order bytes and
// request ends reach it.
class GatedOwner : public Owner {
public:
    explicit GatedOwner(uint32_t pieceLength) : pieceLength(pieceLength) {}
    bool Cdn_RequireSlice(uint32_t most, uint32_t* piece, uint32_t* offset, uint32_t* length) override {
        std::lock_guard<std::mutex> hold(lock);
        *piece = nextPiece++;
        *offset = 0;
        *length = std::min(most, pieceLength);
        return true;
    }
    void Cdn_OnSliceDataHashed(CdnSession*, uint32_t piece, uint32_t offset, uint32_t length, const uint8_t* data,
                               uint64_t, const Vuq_SHA1::Context* after) override {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return open; });
        const std::string expected = httpstub::PatternBytes(uint64_t(piece) * pieceLength + offset, length);
        good = good && std::memcmp(data, expected.data(), length) == 0;
        // Each piece arrives in order, its digest running along.
        good = good && offset == reached[piece] && after != nullptr;
        reached[piece] += length;
        if (after != nullptr) last[piece] = *after;
        events.push_back("data " + std::to_string(piece));
    }
    void Cdn_CancelSlice(uint32_t piece, uint32_t, uint32_t) override {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back("end " + std::to_string(piece));
        changed.notify_all();
    }
    void Open() {
        std::lock_guard<std::mutex> hold(lock);
        open = true;
        changed.notify_all();
    }
    template <typename Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(20), pred);
    }
    // Under the lock: the digest of the piece's bytes so far.
    std::string DigestLocked(uint32_t piece) {
        Vuq_SHA1::Context copy = last[piece];
        unsigned char digest[20];
        Vuq_SHA1::End(digest, &copy);
        return std::string(reinterpret_cast<const char*>(digest), 20);
    }

    const uint32_t pieceLength;
    bool open = false;
    std::map<uint32_t, uint32_t> reached;
    std::map<uint32_t, Vuq_SHA1::Context> last;
    std::vector<std::string> events;
};

// Two requests of the largest size in flight on one connection while the
// job's writes are held: the first answer's end counts at once (little
// waits to be written), the second's, with more than the allowed lag
// queued, only after its bytes. Either end reaches the job after its
// bytes, and a stopped session is not done while bytes still wait.
TEST_F(CdnAnswers, AnAnswersEndCountsAtOnceOnlyWhileLittleWaitsToBeWritten) {
    constexpr uint32_t kLarge = CdnSession::kMaxRequestBytes;
    static_assert(2 * uint64_t{kLarge} > CdnSession::kHandOnAhead, "two answers must lag more than allowed");
    static_assert(kLarge <= CdnSession::kHandOnAhead, "one answer must lag less than allowed");
    // nginx keeps the connection and answers both requests on it.
    pelmora::test::TempDir www;
    {
        const std::string bytes = httpstub::PatternBytes(0, 2 * uint64_t{kLarge});
        std::ofstream(www.path() / "c.bin", std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    httpstub::Nginx nginx;
    std::string error;
    if (!nginx.Start(www.path(), &error)) {
        if (nginx.missing()) GTEST_SKIP() << error;
        FAIL() << error;
    }
    GatedOwner gated(kLarge);
    CdnSession session;
    // The gate opens however the test ends: the session's end waits for
    // its hand-on thread.
    struct Opener {
        GatedOwner& gated;
        ~Opener() { gated.Open(); }
    } opener{gated};
    session.SetUp(0, &gated, connector, "", nginx.Url("/c.bin"), kLarge);
    session.Start();
    ASSERT_TRUE(session.StartRequest());
    ASSERT_TRUE(session.StartRequest());
    ASSERT_TRUE(gated.WaitFor([&] { return gated.inFlight == 1; }));
    for (int i = 0; i < 2000 && session.GetTotalBytes() < 2 * uint64_t{kLarge}; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(session.GetTotalBytes(), 2 * uint64_t{kLarge});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> hold(gated.lock);
        EXPECT_EQ(gated.inFlight, 1);
        EXPECT_TRUE(gated.events.empty());
    }

    session.Stop();
    for (int i = 0; i < 1000 && session.GetState() != CdnSession::STOP; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(session.GetState(), CdnSession::STOP);
    EXPECT_FALSE(session.IsStopped());

    gated.Open();
    ASSERT_TRUE(gated.WaitFor([&] { return gated.inFlight == 0 && gated.events.size() >= 2 &&
                                           gated.events.back() == "end 1"; }));
    for (int i = 0; i < 1000 && !session.IsStopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(session.IsStopped());
    std::lock_guard<std::mutex> hold(gated.lock);
    EXPECT_TRUE(gated.good);
    EXPECT_EQ(gated.reached[0], kLarge);
    EXPECT_EQ(gated.reached[1], kLarge);
    // Each end after all of its piece's bytes.
    bool ended[2] = {false, false};
    for (const std::string& e : gated.events) {
        for (int piece : {0, 1}) {
            if (e == "end " + std::to_string(piece)) ended[piece] = true;
            EXPECT_FALSE(e == "data " + std::to_string(piece) && ended[piece]);
        }
    }
    for (uint32_t piece : {0u, 1u}) {
        const std::string bytes = httpstub::PatternBytes(uint64_t(piece) * kLarge, kLarge);
        unsigned char digest[20];
        Vuq_SHA1::Digest(digest, bytes.data(), static_cast<int>(bytes.size()));
        EXPECT_EQ(gated.DigestLocked(piece), std::string(reinterpret_cast<const char*>(digest), 20)) << piece;
    }
}

}  // namespace
