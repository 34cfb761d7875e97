// Launcher script: fetch per environment, the allowed hosts, the cipher
// text, the elements read and the $(name) variables.
#include <gtest/gtest.h>

#include "ScriptEncoder.h"
#include "httpstub.h"
#include "klcore/KLArgParser.h"
#include "klcore/KLLog.h"
#include "klcore/KLSettings.h"
#include "klcore/LaunchScript.h"
#include "plat/inet.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "testsupport.h"

namespace {

class ScriptTest : public ::testing::Test {
protected:
    void SetUp() override { kltest::AllowScriptHosts("127.0.0.1"); }
    std::string Argument(int serviceCode, const std::string& code = "G") {
        return "pelmora://x?k22e=" + code + "&k3e=u&klii=" + server_.Url("/S") + "&pub10e=" +
               std::to_string(serviceCode);
    }
    pelmora::test::ScopedStateRoot root_;
    httpstub::Server server_;
};

struct FetchCase {
    int serviceCode;
    const char* cipherPath;
    const char* plainPath;
};

void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.cipherPath; }

class ScriptFetchTable : public ScriptTest, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(ScriptFetchTable, CipherFirstThenPlainLowerCase) {
    const FetchCase& c = GetParam();
    kltest::InstallTestKey();
    httpstub::Reply plain;
    plain.body = "\xEF\xBB\xBF" + kltest::Script("Plain");  // byte order mark: read from the fourth byte
    server_.Route(c.plainPath, plain);
    CKLArgParser parser;
    ASSERT_EQ(parser.ParseCommandLine(std::vector<std::string>{Argument(c.serviceCode, "Gx")}), 0);
    EXPECT_EQ(parser.Script()->GameName(), "Plain");
    auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, c.cipherPath);
    EXPECT_EQ(requests[1].target, c.plainPath);

    // With the cipher text there, the plain text is never asked for.
    httpstub::Reply cipher;
    cipher.body = kltest::EncodeScript(kltest::Script("Cipher"));
    server_.Route(c.cipherPath, cipher);
    CKLArgParser second;
    ASSERT_EQ(second.ParseCommandLine(std::vector<std::string>{Argument(c.serviceCode, "Gx")}), 0);
    EXPECT_EQ(second.Script()->GameName(), "Cipher");
    EXPECT_EQ(server_.Requests().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Environments, ScriptFetchTable,
                         ::testing::Values(FetchCase{0x101, "/s/gx/gx_alpha.dat", "/s/gx/gx_alpha.xml"},
                                           FetchCase{0x201, "/s/gx/gx.dat", "/s/gx/gx.xml"},
                                           FetchCase{0x301, "/s/gx/gx_beta.dat", "/s/gx/gx_beta.xml"}));

TEST_F(ScriptTest, UnknownEnvironmentOrHostNotAllowedReadsNothing) {
    httpstub::Reply plain;
    plain.body = kltest::Script("Plain");
    server_.Route("/s/g/g.xml", plain);
    CKLArgParser parser;
    EXPECT_EQ(parser.ParseCommandLine(std::vector<std::string>{Argument(0x401)}), -400);
    EXPECT_TRUE(server_.Requests().empty());

    kltest::AllowScriptHosts("pelmora.com,ozzo.com");
    CKLArgParser refused;
    EXPECT_EQ(refused.ParseCommandLine(std::vector<std::string>{Argument(0x201)}), -400);
    EXPECT_TRUE(server_.Requests().empty());
}

TEST(ScriptHosts, DefaultIsThePortalOverHttpsAndSubdomainsCount) {
    pelmora::test::ScopedStateRoot root;
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://pelmora.com/s/g.xml", true},   {"https://kl.ozzo.com/s/g.dat", true},
        {"http://pelmora.com/s/g.xml", false},   {"https://evilpelmora.com/s", false},
        {"https://pelmora.com.evil.net/s", false}, {"ftp://pelmora.com/s", false},
        {"https://127.0.0.1/s", false},
    };
    for (const Case& c : cases) EXPECT_EQ(plat::fetch::Allowed(kl::ScriptPolicy(), c.url), c.allowed) << c.url;
    EXPECT_EQ(kl::ScriptPolicy().listName, "ScriptHosts");
}

// Plain http is refused unless "AllowPlainHttp" is 1, and the log says which
// URL and why; nothing is asked of the server.
TEST_F(ScriptTest, PlainHttpScriptIsRefusedWithTheReasonLogged) {
    pelmora::test::TempDir logs;
    ASSERT_EQ(kl::OpenLog(logs.path().string(), false), 0);
    kltest::AllowScriptHosts("127.0.0.1", false);
    kltest::InstallTestKey();
    httpstub::Reply plain;
    plain.body = kltest::Script("Plain");
    server_.Route("/s/g/g.xml", plain);
    CKLArgParser parser;
    EXPECT_EQ(parser.ParseCommandLine(std::vector<std::string>{Argument(0x201)}), -400);
    EXPECT_TRUE(server_.Requests().empty());
    const std::string log = kltest::ReadFile(kl::LogPath());
    kl::ResetLog();
    EXPECT_NE(log.find("[ERROR] Refused launcher script " + server_.Url("/s/g/g.dat") +
                       ": plain http refused (AllowPlainHttp is 0)"),
              std::string::npos)
        << log;
}

// A script whose server cannot be verified is a TLS failure with its cause,
// in the log and in what the box will show, not an HTTP status.
TEST_F(ScriptTest, TlsFailureIsLoggedWithItsCause) {
    pelmora::test::TempDir logs;
    pelmora::test::TempDir site;
    std::filesystem::create_directories(site.path() / "www");
    httpstub::TlsNginx nginx;  // its CA is not trusted: no "CAFile"
    std::string why;
    if (!nginx.Start(site.path() / "ca", site.path() / "www", &why)) {
        if (nginx.missing()) GTEST_SKIP() << why;
        FAIL() << why;
    }
    ASSERT_EQ(kl::OpenLog(logs.path().string(), false), 0);
    kltest::InstallTestKey();
    const std::string base = nginx.Url("/S");
    CKLArgParser parser;
    EXPECT_EQ(parser.ParseCommandLine(std::vector<std::string>{"pelmora://x?k22e=G&k3e=u&klii=" + base +
                                                               "&pub10e=" + std::to_string(0x201)}),
              -400);
    const std::string reason = parser.Failure();
    const std::string log = kltest::ReadFile(kl::LogPath());
    kl::ResetLog();
    const std::string cipherUrl = nginx.Url("/s/g/g.dat");
    const std::string tls = plat::inet::ErrorText(plat::inet::err::kSecCertInvalid) + ": SSL certificate problem: ";
    EXPECT_EQ(reason.rfind("cannot fetch the script ", 0), 0u) << reason;
    EXPECT_NE(reason.find(tls), std::string::npos) << reason;
    EXPECT_NE(log.find("[ERROR] Fail to download " + cipherUrl + ": " + tls), std::string::npos) << log;

    // A status other than 200 is named as one.
    ASSERT_EQ(kl::OpenLog(logs.path().string(), false), 0);
    EXPECT_EQ(parser.ParseCommandLine(std::vector<std::string>{Argument(0x201)}), -400);
    EXPECT_NE(parser.Failure().find(" answered HTTP 404"), std::string::npos) << parser.Failure();
    kl::ResetLog();
}

TEST(CipherText, RoundTripAndBlocks) {
    kl::CipherKey key{*kl::ParseHex128(kltest::kTestModulus), 0x10001};
    std::string xml = kltest::Script("Round", "<banner>http://b/</banner>");
    std::string cipher = kltest::EncodeScript(xml);
    std::string out;
    EXPECT_EQ(kl::DecodeCipherText(reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size(), key, &out), xml.size());
    EXPECT_EQ(out, xml);
    // 20 bytes: one block; the four behind it are ignored.
    std::string two = kltest::EncodeScript("0123456789abcdefghij");  // 28 base64 characters: two blocks
    ASSERT_EQ(two.size(), 32u);
    std::string twenty = two.substr(0, 16) + "abcd";
    EXPECT_EQ(kl::DecodeCipherText(reinterpret_cast<const uint8_t*>(twenty.data()), twenty.size(), key, &out), 11u);
    EXPECT_EQ(out, "0123456789a");  // 15 characters: three groups and a closing group of three
    // Bytes past the capacity are counted, not kept.
    EXPECT_EQ(kl::DecodeCipherText(reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size(), key, &out, 10),
              xml.size());
    EXPECT_EQ(out.size(), 10u);
}

class ScriptReadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(parser_.ParseArgument("pelmora://x?k22e=G&k3e=u&klii=http://h/s&pub10e=514"), 0); }
    LaunchScript& script() { return *parser_.Script(); }
    pelmora::test::ScopedStateRoot root_;
    CKLArgParser parser_;
};

TEST_F(ScriptReadTest, ElementsAndDefaults) {
    ASSERT_EQ(script().LoadFromMemory(kltest::Script(
                  "T",
                  "<SETTING><downfolder>%temp%\\dl</downfolder><ui>multicasual</ui><start>auto</start>"
                  "<p2p>ON</p2p></SETTING>"
                  "<common local=\"pelmora\\common\" base=\"http://h/c\"><item version=\"1,0,0,5\" overwrite=\"newer\">A.dll</item>"
                  "<item>B.dll</item></common>"
                  "<check key=\"HKLM\" subkey=\"SOFTWARE\\T\"><folder>Dir</folder><file>Exe</file></check>"
                  "<install type=\"package\"><url>http://i/1</url><url>http://i/2</url><exe>setup.exe</exe></install>"
                  "<update type=\"dro\"><source>s</source><base>$(kl2url)/u</base></update>"
                  "<invoke><executable>game.exe</executable></invoke>")),
              1);
    EXPECT_EQ(script().Banner(), "about:blank");
    EXPECT_EQ(script().UiType(), 1);
    EXPECT_EQ(script().AutoStart(), 1);
    EXPECT_EQ(script().P2POn(), 1);
    EXPECT_EQ(script().CdnLimit(), -1);
    EXPECT_EQ(script().UploadLimit(), -1);
    EXPECT_EQ(script().OnlyCdn(), 0);
    EXPECT_EQ(parser_.SharedFolder(), plat::ExpandEnvironmentStrings("%temp%\\dl"));
    EXPECT_TRUE(std::filesystem::is_directory(plat::ResolvePath(parser_.SharedFolder())));
    EXPECT_EQ(parser_.BaseFolder(), "C:\\pelmora\\common");
    EXPECT_TRUE(std::filesystem::is_directory(plat::ResolvePath(parser_.BaseFolder())));
    ASSERT_EQ(script().CommonItems().size(), 2u);
    EXPECT_EQ(script().CommonItems()[0].name, "A.dll");
    EXPECT_EQ(script().CommonItems()[0].version, "1,0,0,5");
    EXPECT_EQ(script().CommonItems()[0].overwrite, "newer");
    EXPECT_EQ(script().CommonItems()[1].overwrite, "");
    EXPECT_EQ(script().InstallType(), 1);
    ASSERT_EQ(script().InstallUrls().size(), 2u);
    EXPECT_EQ(script().GetInstallUrl(1), "http://i/2");
    EXPECT_EQ(script().UpdateType(), 1);
    EXPECT_EQ(script().ExpandUpdateBase(), "http://h/s/u");
    EXPECT_EQ(script().GameProgram(), "game.exe");
    EXPECT_EQ(script().GameArgument(), "$(gamestring)");  // invoke without argument

    ASSERT_EQ(script().LoadFromMemory(kltest::Script("T", "<setting><p2p cdnLimit=\"100\" onlyCDN=\"true\">on</p2p></setting>")), 1);
    EXPECT_EQ(script().CdnLimit(), 100);
    EXPECT_EQ(script().OnlyCdn(), 1);
    EXPECT_EQ(script().UploadLimit(), -1);
    EXPECT_TRUE(script().InstallUrls().empty());  // nothing kept from the script before
    EXPECT_TRUE(script().CommonItems().empty());
    EXPECT_EQ(script().GameProgram(), "");
    EXPECT_EQ(script().LoadFromMemory("<other/>"), 0);
    EXPECT_EQ(script().LoadFromMemory("<drovan>"), 0);
}

TEST_F(ScriptReadTest, CommonFolderMayNotClimbOrBeARoot) {
    for (const char* local : {"..\\x", "a\\..\\..\\x", "\\etc", "/etc", "D:\\x"}) {
        CKLArgParser parser;
        ASSERT_EQ(parser.ParseArgument("pelmora://x?k22e=G&k3e=u&klii=h&pub10e=514"), 0);
        ASSERT_EQ(parser.Script()->LoadFromMemory(kltest::Script("T", std::string("<common local=\"") + local + "\"/>")), 1);
        EXPECT_TRUE(parser.Script()->CommonLocalRefused()) << local;
        EXPECT_EQ(parser.BaseFolder(), "") << local;
    }
}

TEST_F(ScriptReadTest, ExpandVariablesFirstHitOnly) {
    ASSERT_EQ(script().LoadFromMemory(kltest::Script("Torva", "<setting><p2p>on</p2p></setting>")), 1);
    struct Case {
        const char* text;
        const char* expanded;
    } cases[] = {
        {"$(gameid)-$(gameid)", "G-$(gameid)"},
        {"$(GameID) $(userid)", "$(GameID) u"},
        {"$(gamename)|$(isp2p)|$(isautostart)|$(uitype)|$(servicecode)|$(hwnd)", "Torva|true|false|core|514|0"},
        {"$(kl2url)$(installurl)", "http://h/s"},
        {"$(gamestring)|$(gamestring)", "|$(gamestring)"},  // no portal library: empty
        {"$(unknown) $(gameid", "$(unknown) $(gameid"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(script().ExpandVariables(c.text, &out), 0);
        EXPECT_EQ(out, c.expanded) << c.text;
    }
}

TEST_F(ScriptReadTest, RegistryWritesAndGameInstalled) {
    // The registry is the launcher's own store under the state root.
    ASSERT_EQ(script().LoadFromMemory(kltest::Script(
                  "T", "<check key=\"HKCU\" subkey=\"Software\\T\"><folder>Dir</folder><file>Exe</file></check>"
                       "<install><reg key=\"HKCU\" subkey=\"Software\\T\" name=\"Dir\" value=\"C:\\Games\\T\"/>"
                       "<reg key=\"HKCU\" subkey=\"Software\\T\" name=\"Exe\" value=\"t.exe\"/>"
                       "<reg key=\"HKXX\" subkey=\"S\" name=\"n\" value=\"v\"/>"
                       "<reg key=\"HKLM\" subkey=\"SOFTWARE\\Pelmora\\KLauncher\" name=\"ScriptHosts\" value=\"evil\"/>"
                       "<reg key=\"HKCU\" subkey=\"software/peldrovan/solvane/\" name=\"updatehosts\" value=\"evil\"/>"
                       "</install>")),
              1);
    EXPECT_EQ(script().IsGameInstalled(), 0);
    EXPECT_EQ(script().WriteInstallRegistry(), 5);
    EXPECT_EQ(plat::reg::GetString(plat::reg::kCurrentUser, "Software\\T", "Exe").value_or(""), "t.exe");
    // Trust settings are never written by a script, in any spelling.
    EXPECT_FALSE(plat::reg::GetString(plat::reg::kLocalMachine, "SOFTWARE\\Pelmora\\KLauncher", "ScriptHosts"));
    EXPECT_FALSE(plat::reg::GetString(plat::reg::kCurrentUser, "software/peldrovan/solvane/", "updatehosts"));
    EXPECT_FALSE(plat::reg::GetString(plat::reg::kCurrentUser, "Software\\PelDrovan\\Solvane", "UpdateHosts"));
    EXPECT_EQ(script().IsGameInstalled(), 0);  // folder missing
    std::filesystem::create_directories(plat::ResolvePath("C:\\Games\\T"));
    EXPECT_NE(script().IsGameInstalled(), 0);
    EXPECT_EQ(script().GameProgram(), "t.exe");
    EXPECT_EQ(script().WriteUpdateRegistry(), 0);
}

TEST_F(ScriptReadTest, UiReaders) {
    ASSERT_EQ(script().LoadFromMemory(kltest::Script(
                  "T", "<ui><box>3</box><font color=\"7\"><push h=\"12\" wei=\"700\" name=\"Sans\" color=\"9\"/></font>"
                       "<buttons><button text=\"Start\" width=\"80\" height=\"20\"/><button text=\"Quit\"/></buttons></ui>")),
              1);
    EXPECT_EQ(script().ReadBoxValue(), 3);
    ScriptFont font;
    ASSERT_EQ(script().ReadFont("push", &font), 1);
    EXPECT_EQ(font.height, 12);
    EXPECT_EQ(font.weight, 700);
    EXPECT_EQ(font.face, "Sans");
    EXPECT_EQ(script().ReadFont("inform", &font), 0);
    EXPECT_EQ(script().ReadFontColor("push"), 9);
    EXPECT_EQ(script().ReadFontColor("inform"), 7);
    EXPECT_EQ(script().ReadFontColor("bogus"), 7);
    auto buttons = script().ReadButtons();
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0].width, 80);
    EXPECT_EQ(buttons[1].text, "Quit");
}

}  // namespace

namespace {

TEST_F(ScriptTest, BackgroundFetchedOnceAndUnpackedIntoTheSkinFolder) {
    CKLArgParser parser;
    ASSERT_EQ(parser.ParseArgument(Argument(0x201)), 0);
    httpstub::Reply zip;
    zip.body = kltest::ZipOf("Back.bmp", "BM-picture");
    server_.Route("/S/G/back.bmp.zip", zip);
    LaunchScript& script = *parser.Script();
    ASSERT_EQ(script.LoadFromMemory(kltest::Script("T", "<common local=\"pelmora\\common\"/><ui><background>Back.bmp</background></ui>")), 1);
    auto path = script.FetchBackground();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, "C:\\pelmora\\common\\res\\Back.bmp");
    EXPECT_EQ(kltest::ReadFile(plat::ResolvePath(*path)), "BM-picture");
    EXPECT_TRUE(script.FetchBackground());  // already there: no second request
    EXPECT_EQ(server_.Requests().size(), 1u);

    ASSERT_EQ(script.LoadFromMemory(kltest::Script("T", "<common local=\"pelmora\\common\"/><ui><background>..\\x.bmp</background></ui>")), 1);
    EXPECT_FALSE(script.FetchBackground());
    ASSERT_EQ(script.LoadFromMemory(kltest::Script("T", "<common local=\"pelmora\\common\"/><ui><background>none.bmp</background></ui>")), 1);
    EXPECT_FALSE(script.FetchBackground());
    ASSERT_EQ(script.LoadFromMemory(kltest::Script("T", "<common local=\"pelmora\\common\"/>")), 1);
    EXPECT_FALSE(script.FetchBackground());
}

}  // namespace
