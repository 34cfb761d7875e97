#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "StarterFixture.h"
#include "ozzostarter2/Intake.h"
#include "ozzostarter2/RawHttp.h"

namespace pmstart::test {
namespace {

class IntakeTest : public StarterFixture {
protected:
    void SetRaw(const std::string& raw) {
        App().Update([&](CGameInfo& info) { info.rawCommandLine = raw; });
    }
    void ServePage(const std::string& path, const std::string& body, int status = 200) {
        httpstub::Reply reply;
        reply.status = status;
        reply.body = body;
        pages_.Route(path, reply);
    }
    static std::string GameStringBody(const std::string& extra = {}) {
        return "pelmora://samechannel://metp://1.2.3.4:80//go/go;k22e:4=SAME&k3e:2=me&k60e:4=Same" + extra;
    }
    std::string Address(const std::string& path) {  // "127.0.0.1:port/path" for "http//" forms
        return pages_.Url(path).substr(7);
    }
};

TEST_F(IntakeTest, SinglePlayerPairsBuildTheDefaultGameString) {
    SetRaw("realsingle://k22e=same&lang=ENGLISH");
    ASSERT_TRUE(NormalizeCommandLine(App()));
    CGameInfo info = App().Info();
    EXPECT_EQ(info.gameString.rfind("pelmora://samechannel://metp://0:0//go/go;k7e:28=LCM001_HCM001_FNM001A_PNM001&", 0),
              0u)
        << info.gameString;
    EXPECT_NE(info.gameString.find("&k22e:4=SAME&"), std::string::npos);
    EXPECT_NE(info.gameString.find("&k60e:4=Same&"), std::string::npos);
    EXPECT_NE(info.gameString.find("&k24e:12=same1090A001&"), std::string::npos);
    EXPECT_TRUE(info.gameString.ends_with("&adt:1=Y"));
    ASSERT_TRUE(ReadGameString(info, nullptr));
    EXPECT_EQ(info.gameCode, "same");
    EXPECT_EQ(info.gameName, "Same");

    // A code that would become a path builds nothing, and the read then fails.
    SetRaw("realsingle://k22e=../../x&lang=ENGLISH");
    ASSERT_TRUE(NormalizeCommandLine(App()));
    info = App().Info();
    EXPECT_TRUE(info.gameString.empty());
    EXPECT_FALSE(ReadGameString(info, nullptr));
}

TEST_F(IntakeTest, RefreshesAppendThePairsOnce) {
    ServePage("/gs", GameStringBody("&k300e:1=b&k301e:2=id"));
    httpstub::Reply login;
    login.body = "ID2";
    login_.Route("/identify.tarvik", login);
    SetRaw("pelmora://" + pages_.Url("/gs") + "?x=1&k300e=a&lang=ENGLISH");
    ASSERT_TRUE(NormalizeCommandLine(App()));
    // The window's timer: ten refreshes.
    for (int i = 0; i < 10; ++i) PeriodicRefresh(App());
    CGameInfo info = App().Info();
    EXPECT_EQ(login_.RequestsFor("/identify.tarvik").size(), 10u);
    EXPECT_EQ(info.identifier, "ID2");
    EXPECT_EQ(Count(info.rawCommandLine, "&uscsf=w"), 1u) << info.rawCommandLine;
    EXPECT_EQ(Count(info.rawCommandLine, "&clk2=1"), 1u) << info.rawCommandLine;
    EXPECT_NE(info.rawCommandLine.find("&k300e=b&lang=ENGLISH"), std::string::npos) << info.rawCommandLine;
    EXPECT_EQ(info.k300e, "b");
    // The socket-level request was used (the reply keeps its header lines).
    EXPECT_NE(info.gameString.find("HTTP/1."), std::string::npos);
    EXPECT_EQ(pages_.RequestsFor("/gs").size(), 11u);
    EXPECT_TRUE(window_.Boxes().empty());
}

// "http//host/page" is read as "http://host/page"; a bare host keeps all
// its characters (none is taken for a scheme it does not have).
TEST_F(IntakeTest, AddressWithoutSchemeSeparatorGoesThroughTheCheckedFetch) {
    ServePage("/page", GameStringBody());
    for (const std::string& address : {"http//" + Address("/page?k22e=same"), Address("/page?k22e=same")}) {
        SCOPED_TRACE(address);
        SetRaw("pelmora://" + address);
        ASSERT_TRUE(NormalizeCommandLine(App()));
        EXPECT_EQ(App().Info().gameString, GameStringBody());
    }
    EXPECT_TRUE(window_.Boxes().empty());
    EXPECT_EQ(pages_.RequestsFor("/page").size(), 2u);
    auto values = ReportedValues();  // sent on their own threads: any order
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    EXPECT_EQ(values, (std::vector<int>{1002, 1010}));
}

TEST_F(IntakeTest, FetchFailuresShowTheirBoxes) {
    struct Case {
        const char* name;
        std::string body;
        int status;
        bool socketPath;
        std::string box;    // expected start of the box line
        int log;
    } cases[] = {
        {"too long by the checked fetch", std::string(5000, 'p') + "pelmora", 200, false, "000D0001|Game string too long", 1009},
        {"too long by the socket", std::string(5000, 'p') + "pelmora", 200, true, "000D0001|Game string too long", 1009},
        {"not found", "<BODY>gone</BODY>", 404, false, "00030004|Unable to open URL.(Code:404)\n", 1008},
        {"error page", "<HTML><BODY>Sorry</BODY></HTML>", 200, true, "00000001|Sorry", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_.reset();
        HeadlessStarterWindow window;
        CStarterApp app(window, TestSettings());
        ServePage("/p", c.body, c.status);
        std::string address = c.socketPath ? pages_.Url("/p?x=1") : "http//" + Address("/p?x=1");
        app.Update([&](CGameInfo& info) { info.rawCommandLine = "pelmora://" + address; });
        EXPECT_FALSE(NormalizeCommandLine(app));
        auto boxes = window.Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].rfind(c.box, 0), 0u) << boxes[0];
        if (c.status == 404) {
            EXPECT_NE(boxes[0].find(pages_.Url("/p")), std::string::npos) << boxes[0];
        }
        app.logs().WaitAll(120000);
        if (c.log) {
            bool seen = false;
            for (const auto& r : reports_.RequestsFor("/kelvo/post.php"))
                seen |= r.target.find("&value=" + std::to_string(c.log)) != std::string::npos;
            EXPECT_TRUE(seen) << c.log;
        }
    }
}

TEST_F(IntakeTest, HostsOffTheListAndPlainHttpAreRefused) {
    ServePage("/gs", GameStringBody());
    struct Case {
        const char* hosts;
        bool plain;
    } cases[] = {{"pelmora.com", true}, {"127.0.0.1", false}};
    for (const auto& c : cases) {
        AllowHosts(c.hosts, c.plain);
        HeadlessStarterWindow window;
        CStarterApp app(window, TestSettings());
        app.Update([&](CGameInfo& info) { info.rawCommandLine = "pelmora://" + pages_.Url("/gs"); });
        EXPECT_FALSE(NormalizeCommandLine(app)) << c.hosts;
        auto boxes = window.Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_NE(boxes[0].find("Unable to retrieve necessary game information."), std::string::npos) << boxes[0];
    }
    EXPECT_TRUE(pages_.RequestsFor("/gs").empty());
}

TEST_F(IntakeTest, NoAddressFailsQuietly) {
    SetRaw("k22e=same&lang=ENGLISH");
    EXPECT_FALSE(NormalizeCommandLine(App()));
    EXPECT_TRUE(window_.Boxes().empty());
}

TEST(Rewrites, K300eAndIdentifier) {
    struct Case {
        std::string text, value;
        bool clk2;
        std::string expected;
    } k300e[] = {
        {"pelmora://h/p?k22e=x&k300e=a&lang=EN", "b", true, "pelmora://h/p?k22e=x&k300e=b&lang=EN&clk2=1"},
        {"a=1&k300e=a", "bb", false, "a=1&k300e=bb"},
        {"k300e=a&b=1", "b", true, "k300e=a&b=1"},          // the first pair has no "&": unchanged
        {"a=1&xk300e=a", "b", false, "a=1&xk300e=a"},
        {"a=1&k300e=a&" + std::string(kRawCommandLineMax, 'x'), "b", false, "a=1&k300e=a&" + std::string(kRawCommandLineMax, 'x')},
    };
    for (const auto& c : k300e) EXPECT_EQ(RewriteK300e(c.text, c.value, c.clk2), c.expected) << c.text;
    struct IdCase {
        std::string text, id, expected;
    } ids[] = {
        {"x;a:1=1&k301e:3=old&b:1=2", "fresh", "x;a:1=1&k301e:5=fresh&b:1=2"},
        {"x;a:1=1&k301e:3=old", "z", "x;a:1=1&k301e:1=z"},
        {"k301e:3=old&b", "z", "k301e:3=old&b"},
        {"x;a:1=1", "z", "x;a:1=1"},
    };
    for (const auto& c : ids) EXPECT_EQ(RewriteIdentifier(c.text, c.id), c.expected) << c.text;
}

TEST_F(IntakeTest, LoginRefreshReplacesTheIdentifierUnlessTheReplyIsEmptyOrAddsItems) {
    httpstub::Reply fresh;
    fresh.body = "NEWID";
    httpstub::Reply empty;
    login_.RouteSequence("/identify.tarvik", {fresh, empty});
    App().Update([](CGameInfo& info) {
        info.memberId = "me";
        info.gameCode = "same";
        info.identifier = "old";
        info.gameString = "pelmora://samechannel://metp://a/b/c/;k3e:2=me&k301e:3=old&k60e:4=Same";
    });
    ASSERT_TRUE(RefreshLogin(App()));
    CGameInfo info = App().Info();
    EXPECT_EQ(info.identifier, "NEWID");
    EXPECT_NE(info.gameString.find("&k301e:5=NEWID&k60e:4=Same"), std::string::npos) << info.gameString;
    ASSERT_TRUE(RefreshLogin(App()));
    EXPECT_EQ(App().Info().identifier, "NEWID");
    auto requests = login_.RequestsFor("/identify.tarvik");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/identify.tarvik?m=refresh&memberid=me&gameid=SAME&identifier=old");
    EXPECT_EQ(requests[1].target, "/identify.tarvik?m=refresh&memberid=me&gameid=SAME&identifier=NEWID");

    // A reply that would add items to the game string is refused; one with
    // a zero byte ends there.
    struct Case {
        std::string reply;
        bool result;
        std::string identifier;
    } cases[] = {
        {"A&k22e:4=EVIL", false, "NEWID"},
        {"&", false, "NEWID"},
        // The item reader also starts an item behind "/", ";" and "?".
        {"NEWID/k96e:29=https://evil.example/x.qiv/k60e:4=EVIL", false, "NEWID"},
        {"A;k22e:4=EVIL", false, "NEWID"},
        {"A?k22e:4=EVIL", false, "NEWID"},
        {"A/", false, "NEWID"},
        // Control characters neither.
        {"A\r\nk22e:4=EVIL", false, "NEWID"},
        {"A\tB", false, "NEWID"},
        {"A\x7f", false, "NEWID"},
        {std::string("ZID\0&x=1", 8), true, "ZID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        httpstub::Reply reply;
        reply.body = c.reply;
        login_.Route("/identify.tarvik", reply);
        EXPECT_EQ(RefreshLogin(App()), c.result);
        info = App().Info();
        EXPECT_EQ(info.identifier, c.identifier);
        EXPECT_EQ(GetValue("k301e", info.gameString), c.identifier);
        EXPECT_EQ(GetValue("k22e", info.gameString), "");
        EXPECT_EQ(GetValue("k96e", info.gameString), "");
        EXPECT_EQ(GetValue("k60e", info.gameString), "Same");
        EXPECT_NE(info.gameString.find("&k60e:4=Same"), std::string::npos) << info.gameString;
    }

    login_.Stop();
    EXPECT_FALSE(RefreshLogin(App()));
    EXPECT_EQ(App().Info().identifier, "ZID");
}

TEST(RawHttpGet, AddressesAndReplies) {
    httpstub::Server server;
    httpstub::Reply reply;
    reply.body = "hello pelmora";
    server.Route("/a", reply);
    httpstub::Reply big;
    big.body = std::string(9000, 'x');
    server.Route("/big", big);

    std::string text;
    EXPECT_EQ(RawHttpGet(server.Url("/a?q=1"), &text), 1);
    EXPECT_NE(text.find("\r\n\r\nhello pelmora"), std::string::npos);
    auto requests = server.RequestsFor("/a");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/a?q=1");

    EXPECT_EQ(RawHttpGet(server.Url("/big"), &text), kRawTooLong);
    EXPECT_TRUE(text.empty());

    const std::pair<std::string, int> errors[] = {
        {"127.0.0.1:80/a", kRawBadAddress},
        {"http://127.0.0.1/a", kRawBadAddress},
        {"http://" + std::string(52, 'h') + ":80/", kRawBadAddress},
        {"http://127.0.0.1:" + std::string(20, '1') + "/", kRawBadAddress},
        {"http://127.0.0.1:99999/", kRawBadAddress},
        {"http://999.1.1.1:80/", kRawNoConnect},
    };
    for (const auto& [address, code] : errors) EXPECT_EQ(RawHttpGet(address, &text), code) << address;

    uint16_t closed;
    {
        httpstub::Server gone;
        closed = gone.port();
    }
    EXPECT_EQ(RawHttpGet("http://127.0.0.1:" + std::to_string(closed) + "/", &text), kRawNoConnect);
}

TEST(RawHttpGet, BodyText) {
    struct Case {
        const char* reply;
        int result;
        const char* text;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\npelmora://x", 1, ""},
        {"<HTML><BODY>Sorry</BODY></HTML>", -4, "Sorry"},
        {"<HTML>nothing</HTML>", -2, ""},
        {"<BODY>open", -3, ""},
        {"</BODY><BODY>", -3, ""},
    };
    for (const auto& c : cases) {
        std::string text;
        EXPECT_EQ(ExtractBodyText(c.reply, &text), c.result) << c.reply;
        EXPECT_EQ(text, c.text) << c.reply;
    }
}

}  // namespace
}  // namespace pmstart::test
