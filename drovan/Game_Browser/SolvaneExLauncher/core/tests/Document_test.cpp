// The main document, the command line and KL2 loading against the loopback
// server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TestHosts.h"
#include "httpstub.h"
#include "plat/dialogs.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "sxcore/CObjectGame.h"
#include "sxcore/CxDocument.h"

namespace fs = std::filesystem;

namespace {

constexpr char kGamePath[] = "/tarvikusa/games/arcade/drovan/klii";

std::string MainDocument(const std::string& environment, const std::string& kl2ForMain = {}) {
    std::string debug = kl2ForMain.empty() ? "" : "<debug><kl2formain>" + kl2ForMain + "</kl2formain></debug>";
    return "<?xml version=\"1.0\"?>\n<solvane><exlauncher><sitecode nation=\"usa\" servicetype=\"" + environment +
           "\" site=\"def\"/>" + debug + "</exlauncher></solvane>";
}

std::string MainKL2(const std::vector<std::string>& games, const std::string& gateway = "https://portal.test/gw") {
    std::string list;
    for (const std::string& id : games) list += "<game id=\"" + id + "\"/>";
    return "<solvane><gateway>" + gateway + "</gateway><gamelist>" + list + "</gamelist></solvane>";
}

std::string GameKL2(const std::string& name) {
    return "<drovan><name>" + name + "</name><install type=\"exe\"/></drovan>";
}

class Document : public ::testing::Test {
protected:
    void SetUp() override {
        // A main document that does not parse shows a box: recorded, never shown.
        plat::DialogRecorder::ForceHeadless(true);
        sxtest::AllowLoopback();
        plat::reg::SetString(plat::reg::kCurrentUser, CxDocument::kSettingsKey, CxDocument::kCdnServerValue,
                             "http://127.0.0.1:" + std::to_string(server_.port()));
    }
    void TearDown() override { plat::DialogRecorder::ForceHeadless(false); }
    fs::path WriteMain(const std::string& text) {
        fs::path path = root_.path() / "exlauncher.main.xml";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    void Serve(const std::string& path, const std::string& body) {
        httpstub::Reply reply;
        reply.body = body;
        server_.Route(path, reply);
    }
    void ServeGame(const std::string& id, const std::string& name) {
        Serve(std::string(kGamePath) + "/" + id + "/" + id + "_m.xml", GameKL2(name));
    }
    pelmora::test::ScopedStateRoot root_;
    httpstub::Server server_;
};

TEST_F(Document, MainDocumentMainKL2AndGames) {
    Serve("/main.xml", MainKL2({"Alpha", "beta", "missing", "broken"}));
    ServeGame("alpha", "Alpha Game");
    ServeGame("beta", "Beta Game");
    // An error page served with 200 in place of a game's KL2.
    Serve(std::string(kGamePath) + "/broken/broken_m.xml", "<html><body><h1>Maintenance</h1></body></html>");
    CxDocument doc;
    ASSERT_EQ(doc.LoadMainXML(WriteMain(MainDocument("real", server_.Url("/main.xml"))).c_str()), CxDocument::kDone);
    EXPECT_EQ(doc.ServiceCode(), 0x202);
    ASSERT_EQ(doc.LoadPlainKL2ForMain(), CxDocument::kKL2Loaded);
    EXPECT_EQ(doc.KL2BaseURL(), "http://127.0.0.1:" + std::to_string(server_.port()) + kGamePath);
    EXPECT_EQ(doc.GatewayURL(), "https://portal.test/gw?lang=en");
    EXPECT_EQ(doc.NavigateURL(), doc.GatewayURL());
    // The game whose KL2 answers 404 is left out, and so is the one whose
    // answer is no KL2: it would have nothing to update and pass for current.
    ASSERT_EQ(doc.GameCount(), 2u);
    EXPECT_EQ(doc.GameAt(0)->GameID(), "Alpha");
    EXPECT_EQ(doc.GameAt(0)->Name(), "Alpha Game");
    EXPECT_EQ(doc.GameAt(1)->Name(), "Beta Game");
    EXPECT_EQ(doc.GetObjectGame("BETA"), doc.GameAt(1));
    EXPECT_EQ(doc.GetObjectGame("alpha"), nullptr);  // ids compare exactly after lower-casing the asked one
    EXPECT_EQ(server_.RequestsFor(std::string(kGamePath) + "/alpha/alpha_m.xml").size(), 1u);
    EXPECT_EQ(server_.RequestsFor(std::string(kGamePath) + "/missing/missing_m.xml").size(), 1u);
    EXPECT_EQ(server_.RequestsFor(std::string(kGamePath) + "/broken/broken_m.xml").size(), 1u);

    EXPECT_EQ(doc.SetCurrentGame("nothing"), CxDocument::kNoSuchGame);
    EXPECT_EQ(doc.CurrentGame(), nullptr);
    EXPECT_EQ(doc.SetCurrentGame("beta"), CxDocument::kDone);
    EXPECT_EQ(doc.GetObjectGame(nullptr), doc.GameAt(1));
    EXPECT_EQ(doc.SetGamestringtoLauncher("pelmora://x?k22e=beta&k3e=me"), CxDocument::kDone);
    EXPECT_NE(doc.GameAt(1)->GetGameString().find("k22e:4=beta&k3e:2=me"), std::string::npos);
    EXPECT_EQ(doc.SetGamestringtoLauncher("pelmora://x?k3e=me"), CxDocument::kErrNoGameCode);
}

TEST_F(Document, MainKL2FromTheEnvironmentAndItsFailures) {
    const std::string base = std::string(kGamePath);
    Serve(base + "/exlauncher_beta.xml", "\xEF\xBB\xBF" + MainKL2({"one"}));
    ServeGame("one", "One");
    Serve(base + "/one/one_beta_m.xml", GameKL2("One beta"));
    struct Case {
        const char* environment;
        int result;
        size_t games;
    };
    const Case cases[] = {
        {"beta", CxDocument::kKL2Loaded, 1},           // with a byte-order mark
        {"real", CxDocument::kErrNotFetched, 0},       // 404 and no local file
        {"none", CxDocument::kErrNoEnvironment, 0},    // environment 0
    };
    for (const Case& c : cases) {
        CxDocument doc;
        ASSERT_EQ(doc.LoadMainXML(WriteMain(MainDocument(c.environment)).c_str()), CxDocument::kDone);
        EXPECT_EQ(doc.LoadPlainKL2ForMain(), c.result) << c.environment;
        EXPECT_EQ(doc.GameCount(), c.games) << c.environment;
        if (c.games == 1) {
            EXPECT_EQ(doc.GameAt(0)->Name(), "One beta");
        }
    }
}

TEST_F(Document, LocalMainKL2File) {
    Serve(std::string(kGamePath) + "/local/local_m.xml", GameKL2("Local"));
    fs::path file = root_.path() / "main_kl2.xml";
    std::ofstream(file, std::ios::binary) << MainKL2({"local"}, "https://portal.test/gw?x=1");
    CxDocument doc;
    ASSERT_EQ(doc.LoadMainXML(WriteMain(MainDocument("real", file.string())).c_str()), CxDocument::kDone);
    ASSERT_EQ(doc.LoadPlainKL2ForMain(), CxDocument::kKL2Loaded);
    EXPECT_EQ(doc.GatewayURL(), "https://portal.test/gw?x=1&lang=en");
    ASSERT_EQ(doc.GameCount(), 1u);

    // A file of 8192 bytes or more does not fit the buffer.
    std::ofstream(file, std::ios::binary) << MainKL2({"local"}) << std::string(8192, ' ');
    CxDocument big;
    ASSERT_EQ(big.LoadMainXML(WriteMain(MainDocument("real", file.string())).c_str()), CxDocument::kDone);
    EXPECT_EQ(big.LoadPlainKL2ForMain(), CxDocument::kErrNotFetched);
}

TEST_F(Document, MainDocumentFailures) {
    const char* bad[] = {
        "<solvane><other/></solvane>",
        "<solvane><exlauncher><sitecode nation=\"usa\" servicetype=\"real\"/></exlauncher></solvane>",
        "<drovan><exlauncher/></drovan>",
        "not xml",
    };
    for (const char* text : bad) {
        CxDocument doc;
        EXPECT_EQ(doc.LoadMainXML(WriteMain(text).c_str()), CxDocument::kErrMainDocument) << text;
    }
    CxDocument doc;
    EXPECT_EQ(doc.LoadMainXML((root_.path() / "none.xml").c_str()), CxDocument::kErrMainDocument);
    EXPECT_FALSE(plat::DialogRecorder::Records().empty());  // the parse errors were shown
}

TEST_F(Document, GatewayLanguage) {
    struct Case {
        const char* gateway;
        const char* expected;
    };
    const Case cases[] = {
        {"https://p.test/gw", "https://p.test/gw?lang=en"},
        {"https://p.test/gw?a=1", "https://p.test/gw?a=1&lang=en"},
        {"https://p.test/gw?", "https://p.test/gw?lang=en"},
        {"https://p.test/gw?a=1&", "https://p.test/gw?a=1&lang=en"},
        {"?", "??lang=en"},  // a "?" in the first place does not count
    };
    for (const Case& c : cases) {
        CxDocument doc;
        ASSERT_EQ(doc.SetKL2ForMain(MainKL2({}, c.gateway).c_str()), CxDocument::kKL2Loaded) << c.gateway;
        EXPECT_EQ(doc.GatewayURL(), c.expected);
    }
    CxDocument doc;
    EXPECT_EQ(doc.SetKL2ForMain("<solvane><gamelist/></solvane>"), CxDocument::kErrNotParsed);
    EXPECT_EQ(doc.SetKL2ForMain("<drovan><gateway>x</gateway></drovan>"), CxDocument::kErrNotParsed);
    const std::string longGateway = "https://p.test/" + std::string(240, 'g');
    EXPECT_EQ(doc.SetKL2ForMain(MainKL2({}, longGateway).c_str()), CxDocument::kErrNotParsed);
}

TEST_F(Document, CommandLine) {
    struct Case {
        const char* commandLine;
        const char* mainEnvironment;
        int environment;
        int mode;
        const char* firstGameString;  // null: none
        const char* navigate;
    };
    const Case cases[] = {
        {"solvane.exe -beta", "real", CxDocument::kBeta, 1, nullptr, ""},
        {"solvane.exe -beta -x", "real", CxDocument::kReal, 1, nullptr, ""},
        {"solvane.exe -alpha -dev", "real", CxDocument::kDev, 1, nullptr, ""},
        {"solvane.exe pelmora://start?k22e=x more -real", "beta", CxDocument::kReal, 0, "pelmora://start?k22e=x", ""},
        {"solvane.exe redirect:https://p.test/page next", "real", CxDocument::kReal, 1, nullptr,
         "https://p.test/page"},
    };
    for (const Case& c : cases) {
        CxDocument doc;
        EXPECT_EQ(doc.ParseCommandLine(c.commandLine), CxDocument::kDone);
        ASSERT_EQ(doc.LoadMainXML(WriteMain(MainDocument(c.mainEnvironment)).c_str()), CxDocument::kDone);
        EXPECT_EQ(doc.Environment(), c.environment) << c.commandLine;
        EXPECT_EQ(doc.LaunchMode(), c.mode) << c.commandLine;
        std::string first = "untouched";
        EXPECT_EQ(doc.GetFirstGameStringAndDelete(&first), c.firstGameString != nullptr) << c.commandLine;
        EXPECT_EQ(first, c.firstGameString ? c.firstGameString : "untouched") << c.commandLine;
        EXPECT_FALSE(doc.GetFirstGameStringAndDelete(&first));  // handed out once
        EXPECT_EQ(doc.NavigateURL(), c.navigate) << c.commandLine;
    }
    CxDocument doc;
    EXPECT_EQ(doc.ParseCommandLine(nullptr), CxDocument::kDone);
    EXPECT_EQ(doc.LaunchMode(), 1);
    // Too long to hold whole: ignored rather than cut.
    const std::string tooLong = "x pelmora://start?k22e=" + std::string(4096, 'g');
    EXPECT_EQ(doc.ParseCommandLine(tooLong.c_str()), CxDocument::kDone);
    std::string first;
    EXPECT_FALSE(doc.GetFirstGameStringAndDelete(&first));
}

}  // namespace
