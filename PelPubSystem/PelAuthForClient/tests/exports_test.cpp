// Initialisation, login cookies from a game string, the cookie text, the
// game-string update and the direct sign-in against the loopback portal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "AuthLibrary.h"
#include "PelAuthForClient.h"
#include "PortalFixture.h"

namespace {

using pelauth::test::PointAtStub;

std::string GameString(int serviceCode, const std::string& extra = "") {
    return "metp://portal.test/launch/k/v1;k22e:6=K_GAME&k3e:5=mem01&pub10e:" +
           std::to_string(std::to_string(serviceCode).size()) + "=" + std::to_string(serviceCode) +
           "&pub1e:2=p1&pub2e:2=p2&pub3e:2=p3&pub4e:2=p4&pub5e:2=p5&pub6e:2=p6" + extra;
}

std::string AuthString() {
    char buffer[2048];
    EXPECT_EQ(GetAuthString(buffer, sizeof buffer), 0);
    return buffer;
}

std::string Updated(const std::string& gameString) {
    char buffer[8192];
    EXPECT_EQ(UpdateGameString(gameString.c_str(), buffer, sizeof buffer), 0);
    return buffer;
}

class AuthExports : public pelauth::test::PortalTest {};

TEST_F(AuthExports, InitCodes) {
    EXPECT_EQ(PelAuthInit(nullptr, 0x202), -1);
    EXPECT_EQ(PelAuthInit("g", 0x204), -4);
    EXPECT_EQ(PelAuthInit("g", 0x402), -4);
    EXPECT_FALSE(pelauth::Library().conf.initialised());
    EXPECT_EQ(PelAuthInitGameString(nullptr), -1);
    EXPECT_EQ(PelAuthInitGameString("metp://h/a/b/c;k22e:1=g"), -17);
    EXPECT_EQ(PelAuthInitGameString("metp://h/a/b/c;pub10e:3=514"), -16);
    EXPECT_EQ(PelAuthInitGameString("metp://h/a/b/c;jidType:1=1&k22e:1=g&pub10e:3=514"), -16);
    EXPECT_EQ(PelAuthInitGameString("metp://h/a/b/c;k22e:1=g&pub10e:3=514"), 0);
    EXPECT_EQ(pelauth::Library().conf.gameId(), "g");
    EXPECT_EQ(pelauth::Library().conf.serviceCode(), 514);
    // A second initialisation leaves the settings as they are.
    EXPECT_EQ(PelAuthInit("other", 0x201), -2);
    EXPECT_EQ(pelauth::Library().conf.gameId(), "g");
    EXPECT_EQ(PelAuthChangeRegisteredGameID("K_NEW"), 0);
    EXPECT_EQ(pelauth::Library().conf.gameId(), "K_NEW");
    EXPECT_EQ(PelAuthChangeRegisteredGameID(nullptr), -1);
}

TEST_F(AuthExports, AccountIdTypeInitialisesWithTheAccountAndPathVariant) {
    EXPECT_EQ(PelAuthInitGameString("metp://h/a/b/c;jidType:2=1x&k22e:1=g&mbrAccId:4=acct&pub10e:3=515"), 0);
    EXPECT_EQ(pelauth::Library().conf.gameId(), "acct");
    EXPECT_EQ(pelauth::Library().conf.refreshPath(), "publish/pcr.tarvik?method=refresh");
}

TEST_F(AuthExports, NothingWorksBeforeInitialisation) {
    char buffer[64];
    std::string gs = GameString(0x202);
    EXPECT_EQ(PelAuthForClientGameString(gs.c_str()), -3);
    EXPECT_EQ(PelAuthForClientDirect("m", "p"), -3);
    EXPECT_EQ(GetAuthString(buffer, sizeof buffer), -3);
    EXPECT_EQ(UpdateGameString(gs.c_str(), buffer, sizeof buffer), -3);
    EXPECT_EQ(PelAuthRegisterWebPageURL("a", "b"), -3);
    EXPECT_EQ(PelAuthRegisterWebPageURL(nullptr, "b"), 1);
    EXPECT_EQ(PelAuthRefresh("m"), -3);
    EXPECT_EQ(PelForceAuthRefresh("m"), 0);
    EXPECT_EQ(PelAuthStopRefresh(), 0);
    EXPECT_EQ(GetAuthString(nullptr, 5), -1);
    EXPECT_EQ(PelAuthForClientGameString(nullptr), -1);
}

TEST_F(AuthExports, CookieSetsBySite) {
    struct Case {
        int code;
        const char* authString;
    };
    // Each case runs in a fresh library: one site per process, so only the
    // first row is checked through the exports; the lines of every site are
    // checked directly.
    const Case cases[] = {
        {0x201, "pmDomain=p1; login=p2; PM_LOGIN=p3; PM_CP_LOGIN=p4; PM_JS=p5; CAT=Y"},
        {0x202, "TARVIK_P_LOGIN=p1;"},
        {0x102, "TARVIK_P_LOGIN_ALPHA=p1;"},
        {0x302, ""},
        {0x203, "login=p1; loginstatus=p2; pmDomain=p3; scmip=p4; CK%5FCS=p6"},
    };
    for (const Case& c : cases) {
        pmx::CMetpParser gs(GameString(c.code).c_str());
        EXPECT_EQ(pelauth::BuildGameStringCookies(c.code & 0xFF, c.code & 0xF00, gs), c.authString) << std::hex << c.code;
    }
    // A key the game string lacks gives an empty value.
    pmx::CMetpParser bare("metp://h/a/b/c;k22e:1=g");
    EXPECT_EQ(pelauth::BuildGameStringCookies(2, 0x200, bare), "TARVIK_P_LOGIN=;");
}

TEST_F(AuthExports, SiteOneAuthStringListsKnownNamesInSetOrder) {
    ASSERT_EQ(PelAuthInit("K_GAME", 0x201), 0);
    EXPECT_EQ(AuthString(), "");  // no cookie set yet
    ASSERT_EQ(PelAuthForClientGameString(GameString(0x201).c_str()), 0);
    EXPECT_EQ(AuthString(), "pmDomain=p1; login=p2; PM_LOGIN=p3; PM_CP_LOGIN=p4; PM_JS=p5; CAT=Y; ");
    {
        pelauth::PelLock guard(&pelauth::Library().lock, -1);
        pelauth::SetCookies(pelauth::Library(), "other=1; CAT=N; SECURITY=s; login=L");
    }
    EXPECT_EQ(AuthString(), "CAT=N; login=L; ");
}

TEST_F(AuthExports, SiteTwoBetaMakesAnEmptyCookieSet) {
    ASSERT_EQ(PelAuthInit("K_GAME", 0x302), 0);
    ASSERT_EQ(PelAuthForClientGameString(GameString(0x302).c_str()), 0);
    ASSERT_TRUE(pelauth::Library().cookieSet);
    EXPECT_TRUE(pelauth::Library().cookieSet->pairs().empty());
    EXPECT_EQ(AuthString(), "");
}

TEST_F(AuthExports, InvalidGameStringMakesNoCookieSet) {
    ASSERT_EQ(PelAuthInit("K_GAME", 0x202), 0);
    EXPECT_EQ(PelAuthForClientGameString("pub1e=stolen"), -13);
    EXPECT_FALSE(pelauth::Library().cookieSet);
}

TEST_F(AuthExports, UpdateGameStringReplacesOnlyMappedKeysPresent) {
    ASSERT_EQ(PelAuthInit("K_GAME", 0x203), 0);
    {
        pelauth::PelLock guard(&pelauth::Library().lock, -1);
        pelauth::SetCookies(pelauth::Library(), "login=L1; PM_JS=js; scmip=S4; CK%5FCS=C6; pmDomain=D3");
    }
    // No pub3e in the string: pmDomain adds nothing; pub5e stays as it was.
    std::string gs = "xx metp://portal.test/a/b/c;pub1e:2=o1&pub5e:2=o5&pub6e:2=o6&pub4e:2=o4&k:1=v";
    EXPECT_EQ(Updated(gs), "metp://portal.test/a/b/c;k:1=v&pub1e:2=L1&pub4e:2=S4&pub5e:2=o5&pub6e:2=C6\r\n");
}

TEST_F(AuthExports, UpdateGameStringBuffers) {
    ASSERT_EQ(PelAuthInit("K_GAME", 0x202), 0);
    std::string gs = "metp://h/a/b/c;pub1e:2=o1";
    const std::string expected = "metp://h/a/b/c;pub1e:2=o1\r\n";
    std::vector<char> exact(expected.size() + 1, 'x');
    EXPECT_EQ(UpdateGameString(gs.c_str(), exact.data(), static_cast<int>(exact.size())), 0);
    EXPECT_EQ(std::string(exact.data()), expected);
    std::vector<char> shorter(expected.size(), 'x');
    EXPECT_EQ(UpdateGameString(gs.c_str(), shorter.data(), static_cast<int>(shorter.size())),
              PELAUTH_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(shorter[0], '\0');
    // An invalid game string leaves the buffer cleared.
    EXPECT_EQ(UpdateGameString("junk", exact.data(), static_cast<int>(exact.size())), 0);
    EXPECT_EQ(exact[0], '\0');
    EXPECT_EQ(UpdateGameString(nullptr, exact.data(), 4), -1);
    // GetAuthString too: a cookie text that does not fit is refused.
    ASSERT_EQ(PelAuthForClientGameString(GameString(0x202).c_str()), 0);
    char small[8];
    EXPECT_EQ(GetAuthString(small, sizeof small), PELAUTH_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(small[0], '\0');
}

TEST_F(AuthExports, RegisterWebPage) {
    ASSERT_EQ(PelAuthInit("K_NEWGAME", 0x202), 0);
    EXPECT_EQ(PelAuthRegisterWebPageURL("http://g.test/index/", "http://g.test/start"), 0);
    EXPECT_TRUE(pelauth::Library().conf.PageMatch(2, "k_newgame", 0, "https://G.TEST/index"));
    // Registering again replaces the entry.
    EXPECT_EQ(PelAuthRegisterWebPageURL("http://g.test/i2", "http://g.test/s2"), 0);
    EXPECT_TRUE(pelauth::Library().conf.PageMatch(2, "k_newgame", 1, "g.test/s2"));
}

TEST_F(AuthExports, DirectSignInAnswers) {
    PointAtStub(portal_, 2, 0x200);
    ASSERT_EQ(PelAuthInit("K&GAME", 0x202), 0);
    struct Case {
        const char* answer;
        int expected;
    };
    const Case cases[] = {{"0|", 1}, {"25|x", 25}, {"", 1}, {"1|ok", 0}};
    for (const Case& c : cases) {
        httpstub::Reply reply;
        reply.body = c.answer;
        if (c.expected == 0) reply.setCookies = {"TARVIK_P_LOGIN=fresh; Path=/", "OTHER=o; Path=/"};
        portal_.Route("/auth.tarvik", reply);
        EXPECT_EQ(PelAuthForClientDirect("mem 01&x=1", "p@ss/w%rd&gameid=evil"), c.expected) << c.answer;
    }
    auto requests = portal_.RequestsFor("/auth.tarvik");
    ASSERT_EQ(requests.size(), 4u);
    // Member id, password and game id arrive percent-encoded: they cannot
    // add or change parameters.
    EXPECT_EQ(requests[0].target,
              "/auth.tarvik?type=publsh&memberid=mem%2001%26x%3D1&password=p%40ss%2Fw%25rd%26gameid%3Devil&gameid=K%26GAME");
    EXPECT_EQ(requests[0].Header("User-Agent"), "PUB_AUTHSESSION");
    EXPECT_EQ(AuthString(), "TARVIK_P_LOGIN=fresh; OTHER=o");
}

TEST_F(AuthExports, DirectSignInFailures) {
    // Nothing listens on the login host's port.
    const httpstub::ClosedPort nobody;
    std::string key = std::string(pelauth::kSettingsKey) + "\\Site1\\Real";
    ASSERT_EQ(plat::reg::SetString(plat::reg::kLocalMachine, key, "LoginHost", nobody.Address()),
              0u);
    ASSERT_EQ(PelAuthInit("K_GAME", 0x201), 0);
    EXPECT_EQ(PelAuthForClientDirect("m", "p"), -11);
}

TEST_F(AuthExports, DirectSignInSiteOneFormatsTwoValues) {
    PointAtStub(portal_, 1, 0x300);
    ASSERT_EQ(PelAuthInit("K_GAME", 0x301), 0);
    httpstub::Reply reply;
    reply.body = "1|ok";
    reply.setCookies = {"pmDomain=d; Path=/", "SECURITY=s; Path=/"};
    portal_.Route("/login.tarvik", reply);
    EXPECT_EQ(PelAuthForClientDirect("m1", "p w"), 0);
    auto requests = portal_.RequestsFor("/login.tarvik");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/login.tarvik?&applogin=3&strmemberid=m1&strpassword=p%20w&NextUrl=%22%22%20");
    EXPECT_EQ(AuthString(), "pmDomain=d; ");
}

TEST_F(AuthExports, SiteThreeHasNoDirectSignIn) {
    ASSERT_EQ(PelAuthInit("K_GAME", 0x203), 0);
    EXPECT_EQ(PelAuthForClientDirect("m", "p"), -9);
    EXPECT_EQ(PelAuthForClientDirect(nullptr, "p"), -1);
}

TEST_F(AuthExports, HttpsLoginHostIsUsed) {
    // Nothing listens there: only the scheme of the attempt matters.
    const httpstub::ClosedPort nobody;
    std::string key = std::string(pelauth::kSettingsKey) + "\\Site2\\Real";
    ASSERT_EQ(plat::reg::SetString(plat::reg::kLocalMachine, key, "LoginHost", "https://" + nobody.Address()),
              0u);
    ASSERT_EQ(PelAuthInit("K_GAME", 0x202), 0);
    ASSERT_TRUE(pelauth::Library().loginHandle.connection);
    EXPECT_EQ(pelauth::Library().loginHandle.connection->endpoint.scheme, "https");
    EXPECT_EQ(PelAuthForClientDirect("m", "secret"), -11);
    ASSERT_TRUE(pelauth::Library().loginHandle.request);
    EXPECT_EQ(pelauth::Library().loginHandle.request->request->Url().rfind("https://127.0.0.1:", 0), 0u);
}

}  // namespace
