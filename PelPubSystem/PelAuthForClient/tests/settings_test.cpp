// The settings by site and environment, their registry overrides, the page
// map, the login cookie set and the small helpers beneath them.
#include <gtest/gtest.h>

#include "LoginCookieSet.h"
#include "PelAuthForClientConf.h"
#include "PelPubHttp.h"
#include "PelSync.h"
#include "httpstub.h"
#include "plat/registry.h"
#include "testsupport.h"

namespace {

using namespace pelauth;
namespace http = HttpForClient::PelPubHttp;

class Settings : public ::testing::Test {
protected:
    pelmora::test::ScopedStateRoot root_;
};

TEST_F(Settings, RefreshPeriodsAndPathsBySiteAndEnvironment) {
    struct Case {
        int code;
        uint32_t period;
        const char* refreshPath;
        bool hasLogin;
    };
    const Case cases[] = {
        {0x101, 240000, "cookierefresh.tarvik", true},
        {0x201, 240000, "cookierefresh.tarvik", true},
        {0x301, 240000, "cookierefresh.tarvik", true},
        {0x102, 180000, "pubAuth.tarvik?m=refreshCookie&gameid=%s", true},
        {0x202, 900000, "pubAuth.tarvik?m=refreshCookie&gameid=%s", true},
        {0x302, 900000, "pubAuth.tarvik?m=refreshCookie&gameid=%s", true},
        {0x103, 240000, "publish/PelmoraPubCookieCheck.tarvik?method=refresh&pelid=%s", false},
        {0x2203, 240000, "publish/PelmoraPubCookieCheck.tarvik?method=refresh&pelid=%s", false},
    };
    for (const Case& c : cases) {
        PelAuthForClientConf conf;
        ASSERT_TRUE(conf.Configure("K_GAME", c.code, false)) << std::hex << c.code;
        EXPECT_TRUE(conf.initialised());
        EXPECT_EQ(conf.refreshPeriodMs(), c.period) << std::hex << c.code;
        EXPECT_EQ(conf.refreshPath(), c.refreshPath) << std::hex << c.code;
        EXPECT_EQ(conf.loginHost().empty(), !c.hasLogin) << std::hex << c.code;
        EXPECT_EQ(conf.loginPath().empty(), !c.hasLogin) << std::hex << c.code;
        EXPECT_EQ(conf.loginAgent(), "PUB_AUTHSESSION");
        EXPECT_EQ(conf.refreshAgent(), "PUB_REFRESHSESSION");
        EXPECT_EQ(conf.cookieDomain().front(), '.');
        EXPECT_EQ(conf.cookieAddress().rfind("http://", 0), 0u);
        EXPECT_EQ(conf.cookieDomain().substr(1), conf.cookieAddress().substr(7));
        EXPECT_EQ(conf.startWaitMs(), 5000u);
        EXPECT_EQ(conf.openRetryWaitMs(), 1000u);
        EXPECT_EQ(conf.retryWaitMs(), 10000u);
    }
    PelAuthForClientConf site1;
    ASSERT_TRUE(site1.Configure("g", 0x201, false));
    EXPECT_EQ(site1.loginPath(), "login.tarvik?&applogin=3&strmemberid=%s&strpassword=%s&NextUrl=\"\" ");
    PelAuthForClientConf site2;
    ASSERT_TRUE(site2.Configure("g", 0x202, false));
    EXPECT_EQ(site2.loginPath(), "auth.tarvik?type=publsh&memberid=%s&password=%s&gameid=%s");
    EXPECT_EQ(site2.loginHost(), site2.refreshHost());
}

TEST_F(Settings, SiteThreeHostsAndPathVariant) {
    PelAuthForClientConf alpha, real, beta, variant;
    ASSERT_TRUE(alpha.Configure("g", 0x103, false));
    ASSERT_TRUE(real.Configure("g", 0x203, false));
    ASSERT_TRUE(beta.Configure("g", 0x303, false));
    ASSERT_TRUE(variant.Configure("g", 0x203, true));
    EXPECT_EQ(beta.refreshHost(), real.refreshHost());
    EXPECT_NE(alpha.refreshHost(), real.refreshHost());
    EXPECT_EQ(variant.refreshPath(), "publish/pcr.tarvik?method=refresh");
}

TEST_F(Settings, UnconfiguredSitesAndEnvironmentsAreRefused) {
    for (int code : {0x204, 0x402, 0x200, 0x001, 0x000, 0x2FF}) {
        PelAuthForClientConf conf;
        EXPECT_FALSE(conf.Configure("g", code, false)) << std::hex << code;
        EXPECT_FALSE(conf.initialised());
    }
    PelAuthForClientConf conf;
    EXPECT_FALSE(conf.Configure(nullptr, 0x202, false));
}

TEST_F(Settings, RegistryValuesReplaceTheDefaults) {
    std::string key = std::string(kSettingsKey) + "\\Site2\\Alpha";
    using plat::reg::kLocalMachine;
    ASSERT_EQ(plat::reg::SetString(kLocalMachine, key, "LoginHost", "https://login.test:8443"), 0u);
    ASSERT_EQ(plat::reg::SetString(kLocalMachine, key, "RefreshPath", "r?g=%s"), 0u);
    ASSERT_EQ(plat::reg::SetDword(kLocalMachine, key, "RefreshPeriod", 1234), 0u);
    ASSERT_EQ(plat::reg::SetDword(kLocalMachine, kSettingsKey, "RefreshStartWait", 7), 0u);
    PelAuthForClientConf alpha;
    ASSERT_TRUE(alpha.Configure("g", 0x102, false));
    EXPECT_EQ(alpha.loginHost(), "https://login.test:8443");
    EXPECT_EQ(alpha.refreshPath(), "r?g=%s");
    EXPECT_EQ(alpha.refreshPeriodMs(), 1234u);
    EXPECT_EQ(alpha.startWaitMs(), 7u);
    // Another environment keeps its defaults.
    PelAuthForClientConf real;
    ASSERT_TRUE(real.Configure("g", 0x202, false));
    EXPECT_EQ(real.refreshPeriodMs(), 900000u);
    EXPECT_EQ(real.refreshPath(), "pubAuth.tarvik?m=refreshCookie&gameid=%s");
}

TEST(FormatPath, FillsOnlyPlainPlaceholders) {
    EXPECT_EQ(FormatPath("a=%s&b=%s", {"1", "2"}), "a=1&b=2");
    EXPECT_EQ(FormatPath("a=%s&b=%s&c=%s", {"1"}), "a=1&b=&c=");
    EXPECT_EQ(FormatPath("CK%%5F=%s", {"v"}), "CK%5F=v");
    // A pattern from the settings never reaches printf.
    EXPECT_EQ(FormatPath("%n%d%x%s%", {"v"}), "%n%d%xv%");
}

TEST_F(Settings, SkipSetIgnoresCase) {
    PelAuthForClientConf site1, site2;
    ASSERT_TRUE(site1.Configure("g", 0x201, false));
    ASSERT_TRUE(site2.Configure("g", 0x202, false));
    EXPECT_TRUE(site1.Skip("SECURITY"));
    EXPECT_TRUE(site1.Skip("security"));
    EXPECT_FALSE(site1.Skip("login"));
    EXPECT_FALSE(site2.Skip("SECURITY"));
}

TEST_F(Settings, PageMap) {
    PelAuthForClientConf conf;
    ASSERT_TRUE(conf.Configure("K_OSTREL", 0x202, false));
    // The initial pages stand under site 1, keyed without regard to case.
    EXPECT_TRUE(conf.PageExists(1, "K_OSTREL"));
    EXPECT_TRUE(conf.PageExists(1, "k_ostrel"));
    EXPECT_FALSE(conf.PageExists(2, "k_ostrel"));
    auto index = conf.PageLookup(1, "k_harro", 0);
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->find("://"), std::string::npos);
    EXPECT_NE(index->find("index.tarvik"), std::string::npos);
    EXPECT_NE(conf.PageLookup(1, "k_harro", 1)->find("gamestart.tarvik"), std::string::npos);
    EXPECT_FALSE(conf.PageLookup(1, "k_harro", 2).has_value());

    EXPECT_EQ(conf.PageAdd(2, "G1", "http://a.test/x//", "https://a.test/x"), nullptr);  // equal pages
    ASSERT_NE(conf.PageAdd(2, "G1", "http://a.test/x//", "https://a.test/start/"), nullptr);
    EXPECT_EQ(conf.PageAdd(2, "g1", "http://b.test/", "http://c.test/"), nullptr);  // key taken
    EXPECT_TRUE(conf.PageMatch(2, "g1", 0, "HTTPS://A.TEST/X///"));
    EXPECT_TRUE(conf.PageMatch(2, "g1", 1, "a.test/start"));
    EXPECT_FALSE(conf.PageMatch(2, "g1", 1, "a.test/x"));
    EXPECT_FALSE(conf.PageMatch(2, "g1", 3, "a.test/x"));
    EXPECT_EQ(conf.PageAdd(2, "G2", nullptr, "x"), nullptr);
    conf.PageRemove(2, "G1");
    EXPECT_FALSE(conf.PageExists(2, "g1"));
}

TEST(LoginCookieSet, SplitsPairsAndTrims) {
    LoginCookieSet set;
    set.SetFromText("a=1; b=x=y; ; c");
    using P = LoginCookieSet::Pair;
    EXPECT_EQ(set.pairs(), (std::vector<P>{{"a", "1"}, {"b", "x=y"}, {"c", ""}}));
    EXPECT_EQ(set.text(), "a=1; b=x=y; ; c");
    set.SetFromText(" \tname = v a l \r\n;=orphan;TARVIK_P_LOGIN=abc;");
    EXPECT_EQ(set.pairs(), (std::vector<P>{{"name", "v a l"}, {"TARVIK_P_LOGIN", "abc"}}));
    set.SetFromText("");
    EXPECT_TRUE(set.pairs().empty());
}

TEST(SplitStringMbcs, PiecesAndDoubleByteTrailBytes) {
    using V = std::vector<std::string>;
    EXPECT_EQ(SplitStringMbcs("", ';'), V{""});
    EXPECT_EQ(SplitStringMbcs("a;", ';'), (V{"a", ""}));
    EXPECT_EQ(SplitStringMbcs(";;", ';'), (V{"", "", ""}));
    // 0x83 0x3B is one character in code page 932: its trail byte is ";".
    std::string text = "a=\x83;b;c";
    EXPECT_EQ(SplitStringMbcs(text, ';', 932), (V{"a=\x83;b", "c"}));
    EXPECT_EQ(SplitStringMbcs(text, ';', 0), (V{"a=\x83", "b", "c"}));
}

TEST(PelLock, NullObjectHoldsNothingAndGuardsReenter) {
    { PelLock none(nullptr, -1); EXPECT_FALSE(none.locked()); }
    PelCriticalSection section(4000);
    EXPECT_EQ(section.spinCount(), 4000u);
    {
        PelLock outer(&section, -1);
        PelLock inner(&section, -1);  // re-entrant for the owner
        EXPECT_TRUE(outer.locked());
        EXPECT_TRUE(inner.locked());
    }
}

TEST(PelPubHttp, ConnectionSchemesAndPorts) {
    auto internet = http::OpenInternet("agent");
    ASSERT_TRUE(internet);
    EXPECT_FALSE(http::OpenInternet(nullptr));
    struct Case {
        const char* host;
        const char* scheme;
        const char* name;
        uint16_t port;
    };
    const Case cases[] = {
        {"portal.test", "http", "portal.test", 80},
        {"portal.test:8080", "http", "portal.test", 8080},
        {"http://portal.test", "http", "portal.test", 80},
        {"https://portal.test", "https", "portal.test", 443},
        {"https://portal.test:8443/", "https", "portal.test", 8443},
    };
    for (const Case& c : cases) {
        auto connection = http::Connect(internet.get(), c.host);
        ASSERT_TRUE(connection) << c.host;
        EXPECT_EQ(connection->endpoint.scheme, c.scheme) << c.host;
        EXPECT_EQ(connection->endpoint.host, c.name) << c.host;
        EXPECT_EQ(connection->endpoint.port, c.port) << c.host;
    }
    EXPECT_FALSE(http::Connect(internet.get(), ""));
    EXPECT_FALSE(http::Connect(internet.get(), nullptr));
    EXPECT_FALSE(http::Connect(nullptr, "portal.test"));
    EXPECT_FALSE(http::Connect(internet.get(), "ftp://portal.test"));
    EXPECT_FALSE(http::OpenRequest(nullptr, "GET", "x"));
}

TEST(PelPubHttp, HolderClosesWhatItHolds) {
    http::PelPubHttpHandle holder;
    holder.internet = http::OpenInternet("agent");
    holder.Close();
    EXPECT_FALSE(holder.internet);
    EXPECT_FALSE(holder.connection);
    EXPECT_FALSE(holder.request);
}

TEST(PelPubHttp, ReadGivesTextUpToItsNulAndPathsAreEncoded) {
    pelmora::test::ScopedStateRoot root;
    httpstub::Server server;
    httpstub::Reply reply;
    reply.body = std::string("0|ok\0hidden", 11);
    server.Route("/page.tarvik", reply);
    auto internet = http::OpenInternet("agent");
    auto connection = http::Connect(internet.get(), ("127.0.0.1:" + std::to_string(server.port())).c_str());
    ASSERT_TRUE(connection);
    auto request = http::OpenRequest(connection.get(), "GET", "page.tarvik?a=\"\" &b=%41");
    ASSERT_TRUE(request);
    ASSERT_TRUE(http::Send(request.get()));
    std::string text;
    ASSERT_TRUE(http::ReadText(request.get(), 8192, &text));
    EXPECT_EQ(text, "0|ok");
    auto seen = server.RequestsFor("/page.tarvik");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/page.tarvik?a=%22%22%20&b=%41");
    EXPECT_EQ(seen[0].Header("User-Agent"), "agent");
    EXPECT_EQ(http::EncodeQueryValue("a b&c=d%/é"), "a%20b%26c%3Dd%25%2F%C3%A9");
}

}  // namespace
