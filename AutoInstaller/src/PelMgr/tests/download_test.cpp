// The address check and the download routines against the scripted
// loopback server: refusals, incomplete bodies, failed opens with their
// error-counter reports, redirects.
#include <gtest/gtest.h>

#include "pelmgr/Download.h"
#include "plat/confined.h"
#include "plat/registry.h"
#include "childprocess.h"
#include "testing.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
namespace reg = plat::reg;
using pelmgr::testing::SetupPath;
using pelmgr::testing::SetupUrl;

TEST(CheckDownloadURL, SchemesHostsAndPaths) {
    pelmora::test::ScopedStateRoot root;
    const struct {
        const char* url;
        bool plainHttp;  // AllowPlainHttp
        bool passes;
    } cases[] = {
        {"https://dl.pelmora.com/setup/dist/pelsetup/PelSetup.xml", false, true},
        {"https://a.b.ozzo.com/x/dist/pelsetup/y/z.cab", false, true},
        {"http://dl.pelmora.com/setup/dist/pelsetup/a.dll", false, false},  // plain http refused
        {"http://dl.pelmora.com/setup/dist/pelsetup/a.dll", true, true},
        {"ftp://dl.pelmora.com/setup/dist/pelsetup/a.dll", true, false},    // other scheme
        {"file:///setup/dist/pelsetup/a.dll", true, false},
        {"https://evil.example/setup/dist/pelsetup/a.dll", false, false},   // foreign host
        {"https://pelmora.com/setup/dist/pelsetup/a.dll", false, false},    // the suffix's point is needed
        {"https://evilpelmora.com/setup/dist/pelsetup/a.dll", false, false},
        {"https://dl.pelmora.com.evil.net/setup/dist/pelsetup/a.dll", false, false},
        {"https://DL.PELMORA.COM/setup/dist/pelsetup/a.dll", false, false}, // suffix letter case counts
        {"https://dl.pelmora.com@evil.net/setup/dist/pelsetup/a.dll", false, false},
        // A user part is refused even where the host after it is allowed: a
        // reader that cut the authority at a backslash would see ".pelmora.com".
        {"http://.pelmora.com\\@ozzo.com://dist/pelsetup/", true, false},
        {"https://.pelmora.com\\@ozzo.com/s/dist/pelsetup/a.dll", false, false},
        {"https://user@dl.pelmora.com/setup/dist/pelsetup/a.dll", false, false},
        {"https://user:pw@dl.pelmora.com/setup/dist/pelsetup/a.dll", false, false},
        {"https://@dl.pelmora.com/setup/dist/pelsetup/a.dll", false, false},
        {"https://dl.pelmora.com:443/setup/dist/pelsetup/a.dll", false, true},
        {"https://dl.pelmora.com/setup/DIST/pelsetup/a.dll", false, false}, // path letter case counts
        {"https://dl.pelmora.com/setup/dist/pelsetupx/a.dll", false, false},
        {"https://dl.pelmora.com/dist/pelsetup/a.dll", false, false},       // dist is the second segment
        {"https://dl.pelmora.com/setup/dist/pelsetup", false, false},       // under four "/"
        {"https://dl.pelmora.com/setup/dist/pelsetup/", false, true},
        {"https://dl.pelmora.com/setup/dist%2fpelsetup/a.dll", false, true},  // escapes are decoded first
        {"", false, false},
        {"dl.pelmora.com/setup/dist/pelsetup/a.dll", false, false},
    };
    for (const auto& c : cases) {
        reg::SetDword(reg::kLocalMachine, pelmgr::kSettingsKey, "AllowPlainHttp", c.plainHttp ? 1 : 0);
        EXPECT_EQ(pelmgr::CheckDownloadURL(c.url), c.passes) << c.url << " plain=" << c.plainHttp;
    }
}

TEST(CheckDownloadURL, TheSuffixesAreASetting) {
    pelmora::test::ScopedStateRoot root;
    reg::SetString(reg::kLocalMachine, pelmgr::kSettingsKey, pelmgr::kDomainSuffixesValue, ".Example.Org; .cdn.test");
    EXPECT_TRUE(pelmgr::CheckDownloadURL("https://a.Example.Org/s/dist/pelsetup/f"));
    EXPECT_FALSE(pelmgr::CheckDownloadURL("https://a.example.org/s/dist/pelsetup/f"));
    EXPECT_TRUE(pelmgr::CheckDownloadURL("https://x.cdn.test/s/dist/pelsetup/f"));
    EXPECT_FALSE(pelmgr::CheckDownloadURL("https://dl.pelmora.com/s/dist/pelsetup/f"));
}

class Downloads : public ::testing::Test {
protected:
    void SetUp() override {
        pelmgr::testing::TrustLoopback(root_.path(), collector_.port());
        collector_.Route("/kelvo/post.php", httpstub::Reply{});
        folder_ = plat::confined::Folder::Open(dir_.path());
        ASSERT_TRUE(folder_);
    }
    bool Download(const std::string& url, const pelmgr::DownloadHooks& hooks = {}) {
        return pelmgr::DownloadFile(session_, folder_, "target.bin", url, hooks);
    }
    bool TargetExists() const { return fs::exists(dir_.path() / "target.bin"); }
    std::vector<std::string> Reports() const {
        std::vector<std::string> values;
        for (const auto& r : collector_.Requests()) values.push_back(r.target);
        return values;
    }

    pelmora::test::ScopedStateRoot root_;
    pelmora::test::TempDir dir_;
    httpstub::Server server_;
    httpstub::Server collector_;
    plat::confined::Folder folder_;
    plat::inet::Session session_ = pelmgr::MakeSetupSession();
};

TEST_F(Downloads, CompleteAndIncompleteBodies) {
    struct Case {
        const char* name;
        httpstub::Reply reply;
        bool ok;
        size_t requests;
    };
    auto reply = [](int status, bool length, int64_t dropAfter) {
        httpstub::Reply r;
        r.status = status;
        r.generatedSize = 100000;
        r.contentLength = length;
        r.dropAfterBytes = dropAfter;
        return r;
    };
    // A chunked body whose connection closes before the last chunk: no
    // length, and no clean end.
    httpstub::Reply cut;
    cut.contentLength = false;
    cut.headers = {{"Transfer-Encoding", "chunked"}};
    cut.body = "1000\r\n" + httpstub::PatternBytes(0, 4096) + "\r\n1000\r\n" + httpstub::PatternBytes(4096, 100);
    const Case cases[] = {
        {"whole body with its length", reply(200, true, -1), true, 1},
        {"whole body without a length", reply(200, false, -1), true, 1},
        {"404: no retry, no file", reply(404, true, -1), false, 1},
        {"fewer bytes than the length", reply(200, true, 5000), false, 1},
        {"cut connection without a length", cut, false, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = "f" + std::to_string(n++) + ".bin";
        server_.Route(SetupPath(file), c.reply);
        uint64_t progressed = 0;
        pelmgr::DownloadHooks hooks;
        hooks.written = [&](uint32_t bytes) { progressed += bytes; };
        EXPECT_EQ(Download(SetupUrl(server_, file), hooks), c.ok);
        EXPECT_EQ(server_.RequestsFor(SetupPath(file)).size(), c.requests);
        ASSERT_EQ(TargetExists(), c.ok) << "a failed download leaves no target";
        if (c.ok) {
            EXPECT_EQ(pelmora::test::ReadFile(dir_.path() / "target.bin"), httpstub::PatternBytes(0, 100000));
            EXPECT_EQ(progressed, 100000u);
            fs::remove(dir_.path() / "target.bin");
        }
        EXPECT_TRUE(Reports().empty());
    }
}

TEST_F(Downloads, RefusedAddressesAndRedirectsFetchNothing) {
    httpstub::Reply file;
    file.body = "payload";
    server_.Route(SetupPath("ok.bin"), file);
    server_.Route("/elsewhere/ok.bin", file);
    const std::string other = "http://other.pelmora.test:" + std::to_string(server_.port());
    const struct {
        const char* name;
        std::string location;  // empty: the address itself is refused
        std::string url;
        bool ok;
    } cases[] = {
        {"refused address", "", "http://127.0.0.1:" + std::to_string(server_.port()) + SetupPath("ok.bin"), false},
        {"redirect inside the rules", other + SetupPath("ok.bin"), "", true},
        {"redirect to a path outside dist/pelsetup", other + "/elsewhere/ok.bin", "", false},
        {"redirect to a foreign host", "http://127.0.0.1:" + std::to_string(server_.port()) + SetupPath("ok.bin"), "",
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string url = c.url;
        if (!c.location.empty()) {
            const std::string hop = "hop" + std::to_string(n++);
            httpstub::Reply redirect;
            redirect.status = 302;
            redirect.location = c.location;
            server_.Route(SetupPath(hop), redirect);
            url = SetupUrl(server_, hop);
        }
        const size_t before = server_.RequestsFor(SetupPath("ok.bin")).size() +
                              server_.RequestsFor("/elsewhere/ok.bin").size();
        EXPECT_EQ(Download(url), c.ok);
        EXPECT_EQ(TargetExists(), c.ok);
        const size_t after = server_.RequestsFor(SetupPath("ok.bin")).size() +
                             server_.RequestsFor("/elsewhere/ok.bin").size();
        EXPECT_EQ(after - before, c.ok ? 1u : 0u) << "a refused hop is never fetched";
        fs::remove(dir_.path() / "target.bin");
    }
}

// The folder rule is judged on the path the server is asked for: libcurl
// drops dot segments before it sends and sends encoded ones as written, so
// neither kind may lead a request out of "dist/pelsetup"; nor may a
// backslash, a separator to a server on Windows.
TEST_F(Downloads, APathThatLeavesTheSetupFolderFetchesNothing) {
    httpstub::Reply secret;
    secret.body = "secret";
    server_.Route("/private/secret.bin", secret);
    server_.Route(SetupPath("ok.bin"), secret);
    const std::string host = "http://" + std::string(pelmgr::testing::kHost) + ":" + std::to_string(server_.port());
    for (const std::string& url :
         {SetupUrl(server_, "../../../private/secret.bin"), SetupUrl(server_, "./../../../private/secret.bin"),
          host + "/setup/dist/pelsetup/..%2f..%2f..%2fprivate/secret.bin",
          SetupUrl(server_, "%2e%2e/%2e%2e/%2e%2e/private/secret.bin"),
          SetupUrl(server_, "%2E%2e/.%2e/%2e./private/secret.bin"), SetupUrl(server_, "%2e/ok.bin"),
          SetupUrl(server_, "..\\..\\..\\private\\secret.bin"), SetupUrl(server_, "..%5c..%5c..%5cprivate/secret.bin"),
          SetupUrl(server_, "%2e%2e%20/%2e%2e%20/%2e%2e%20/private/secret.bin"),
          host + "/x/dist/y/../pelsetup/../../../private/secret.bin"}) {
        SCOPED_TRACE(url);
        const size_t before = server_.Requests().size();
        EXPECT_FALSE(pelmgr::CheckDownloadURL(url));
        EXPECT_FALSE(Download(url));
        EXPECT_EQ(server_.Requests().size(), before) << "nothing was asked for";
        EXPECT_FALSE(TargetExists());
    }
    // Dot segments that stay inside the folder are what libcurl sends.
    const std::string inside = host + "/setup/dist/pelsetup/sub/../ok.bin";
    EXPECT_TRUE(pelmgr::CheckDownloadURL(inside));
    EXPECT_TRUE(Download(inside));
    EXPECT_EQ(server_.RequestsFor(SetupPath("ok.bin")).size(), 1u);
    EXPECT_TRUE(server_.RequestsFor("/private/secret.bin").empty());
}

TEST_F(Downloads, ThreeFailedOpensReportAndTryTheFallback) {
    // A port nobody listens on: every open fails.
    const httpstub::ClosedPort nobody;
    const uint16_t closed = nobody.port();
    const std::string url =
        "http://" + std::string(pelmgr::testing::kHost) + ":" + std::to_string(closed) + SetupPath("a.bin");
    EXPECT_FALSE(Download(url));
    EXPECT_FALSE(TargetExists());
    const std::vector<std::string> reports = Reports();
    ASSERT_EQ(reports.size(), 3u);
    const std::string prefix = "/kelvo/post.php?project=ozzoautoinstaller&subject=errorcounter&value=";
    EXPECT_EQ(reports[0], prefix + "1203");
    EXPECT_EQ(reports[1], prefix + std::to_string(plat::inet::err::kCannotConnect));
    EXPECT_EQ(reports[2], prefix + "1204");
    EXPECT_EQ(collector_.Requests()[0].Header("User-Agent"), "ozzoAutoInstaller");
}

TEST_F(Downloads, TheFallbackAfterThreeFailedOpens) {
    // Three answers that never come (the session gives up on each), then one
    // that does: the fallback fetches it, and only 1203 and the code go out.
    httpstub::Reply silent;
    silent.stallBeforeHeaderMs = -1;
    httpstub::Reply ok;
    ok.generatedSize = 3000;
    server_.RouteSequence(SetupPath("late.bin"), {silent, silent, silent, ok});
    plat::inet::Session::Options options;
    options.agent = pelmgr::kSetupAgent;
    options.timeouts.receiveMs = 2000;
    plat::inet::Session impatient(options);
    EXPECT_TRUE(pelmgr::DownloadFile(impatient, folder_, "target.bin", SetupUrl(server_, "late.bin")));
    EXPECT_EQ(pelmora::test::ReadFile(dir_.path() / "target.bin"), httpstub::PatternBytes(0, 3000));
    EXPECT_EQ(server_.RequestsFor(SetupPath("late.bin")).size(), 4u);
    const std::string prefix = "/kelvo/post.php?project=ozzoautoinstaller&subject=errorcounter&value=";
    EXPECT_EQ(Reports(), (std::vector<std::string>{prefix + "1203", prefix + std::to_string(plat::inet::err::kTimeout)}));
}

TEST_F(Downloads, ProbeGivesTheLengthOrZero) {
    httpstub::Reply sized;
    sized.generatedSize = 4321;
    server_.Route(SetupPath("sized"), sized);
    httpstub::Reply unsized = sized;
    unsized.contentLength = false;
    server_.Route(SetupPath("unsized"), unsized);
    EXPECT_EQ(pelmgr::ProbeContentLength(session_, SetupUrl(server_, "sized")), 4321u);
    EXPECT_EQ(pelmgr::ProbeContentLength(session_, SetupUrl(server_, "unsized")), 0u);
    EXPECT_EQ(pelmgr::ProbeContentLength(session_, SetupUrl(server_, "missing")), 0u);
    EXPECT_EQ(pelmgr::ProbeContentLength(session_, "http://127.0.0.1:" + std::to_string(server_.port()) +
                                                      SetupPath("sized")),
              0u);
}

// A run cut off mid-download (killed, a lost connection) must never leave a
// part under the target's name, where a later run would take it for a
// finished download: the body takes the name only once it is whole.
TEST_F(Downloads, TheTargetsNameAppearsOnlyOnceTheBodyIsWhole) {
    httpstub::Reply whole;
    whole.generatedSize = 300000;
    server_.Route(SetupPath("whole.bin"), whole);
    httpstub::Reply cut = whole;
    cut.dropAfterBytes = 100000;
    server_.Route(SetupPath("cut.bin"), cut);
    const struct {
        const char* name;
        const char* file;
        bool ok;
    } cases[] = {{"whole", "whole.bin", true}, {"cut off", "cut.bin", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pelmora::test::WriteFile(dir_.path() / "target.bin", "a copy of an earlier run");
        int writes = 0, seenEarly = 0;
        pelmgr::DownloadHooks hooks;
        hooks.written = [&](uint32_t) {
            ++writes;
            seenEarly += TargetExists() ? 1 : 0;
        };
        EXPECT_EQ(Download(SetupUrl(server_, c.file), hooks), c.ok);
        EXPECT_GT(writes, 0);
        EXPECT_EQ(seenEarly, 0) << "nothing under the target's name while the body arrives";
        EXPECT_EQ(TargetExists(), c.ok);
        if (c.ok) {
            EXPECT_EQ(pelmora::test::ReadFile(dir_.path() / "target.bin"), httpstub::PatternBytes(0, 300000));
        }
        fs::remove(dir_.path() / "target.bin");
        EXPECT_TRUE(fs::is_empty(dir_.path())) << "no working name is left behind";
    }
}

// The size a list declares bounds the body, besides the server's length: a
// body that passes it is not written on, and one that ends short of it is
// not whole.
TEST_F(Downloads, TheDeclaredSizeBoundsTheBody) {
    const struct {
        const char* name;
        uint64_t declared;
        uint64_t size;
        bool length;  // the server sends Content-Length
        bool ok;
    } cases[] = {
        {"within", 300000, 300000, false, true},
        {"none declared", 0, 300000, false, true},
        {"passes it without a length", 100000, 300000, false, false},
        {"a length beyond it", 100000, 300000, true, false},
        // Whole means exactly the declared size: on Windows a body that
        // ended early without a length was complete.
        {"ends short of it without a length", 9464, 4732, false, false},
        {"ends short of it with its own length", 9464, 4732, true, false},
        {"exactly it with its length", 9464, 9464, true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = "b" + std::to_string(n++) + ".bin";
        httpstub::Reply reply;
        reply.generatedSize = c.size;
        reply.contentLength = c.length;
        server_.Route(SetupPath(file), reply);
        uint64_t progressed = 0;
        pelmgr::DownloadHooks hooks;
        hooks.written = [&](uint32_t bytes) { progressed += bytes; };
        EXPECT_EQ(pelmgr::DownloadFile(session_, folder_, "target.bin", SetupUrl(server_, file), hooks, 0644,
                                       pelmgr::SizeRule{c.declared}),
                  c.ok);
        EXPECT_EQ(TargetExists(), c.ok);
        if (c.declared != 0) {
            EXPECT_LE(progressed, c.declared) << "nothing is written past the declared size";
        }
        fs::remove(dir_.path() / "target.bin");
        EXPECT_TRUE(fs::is_empty(dir_.path()));
    }
}

TEST_F(Downloads, ACancelStopsAndRemovesTheTarget) {
    httpstub::Reply big;
    big.generatedSize = 1 << 20;
    server_.Route(SetupPath("big"), big);
    pelmgr::DownloadHooks hooks;
    int reads = 0;
    hooks.cancelled = [&] { return ++reads > 3; };
    EXPECT_FALSE(Download(SetupUrl(server_, "big"), hooks));
    EXPECT_FALSE(TargetExists());
}

}  // namespace
