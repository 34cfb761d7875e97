// The CDN session's address: the base path joined with the metainfo's entry
// and escaped, and the entries that cannot be joined.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrbalCore/ThreadPool.h"
#include "httpstub.h"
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
    EXPECT_TRUE(owner.failures.empty());
    EXPECT_EQ(owner.received, 2u * kPiece);
    EXPECT_TRUE(owner.good);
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
    const uint16_t closed = httpstub::PickFreePort();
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

}  // namespace
