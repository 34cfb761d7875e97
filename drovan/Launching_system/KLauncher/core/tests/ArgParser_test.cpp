// Launch argument: both forms, the game string built from it, the leading
// options and the local script files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <unistd.h>

#include "ScriptEncoder.h"
#include "httpstub.h"
#include "klcore/KLArgParser.h"
#include "klcore/KLSettings.h"
#include "klcore/LaunchScript.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "testsupport.h"

namespace {

constexpr char kHead[] = "pelmora://://metp://127.0.0.1:7000//go/go;";

struct ArgCase {
    const char* argument;
    int result;
    const char* gameCode;
    const char* memberId;
    const char* scriptBase;
    int serviceCode;
};

void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.argument; }

class ArgumentTable : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgumentTable, ParsesValuesOrRefuses) {
    const ArgCase& c = GetParam();
    CKLArgParser parser;
    EXPECT_EQ(parser.ParseArgument(c.argument), c.result) << c.argument;
    if (c.result != 0) return;
    EXPECT_EQ(parser.GameCode(), c.gameCode);
    EXPECT_EQ(parser.MemberId(), c.memberId);
    EXPECT_EQ(parser.ScriptBase(), c.scriptBase);
    EXPECT_EQ(parser.ServiceCode(), c.serviceCode);
}

// "RzE=" "dXNlcg==" "NTE0" "aHR0cDovL2gvcw==": G1, user, 514, http://h/s
INSTANTIATE_TEST_SUITE_P(
    LaunchArguments, ArgumentTable,
    ::testing::Values(
        ArgCase{"pelmora://x?k22e=G&k3e=u&klii=http://h/s&pub10e=514", 0, "G", "u", "http://h/s", 514},
        // Keys compare without regard to case; order does not matter.
        ArgCase{"pelmora://x?pub10e=513&K22E=T1&K3E=m&KLII=http://h/", 0, "T1", "m", "http://h/", 513},
        // No "?": only the head, every key missing.
        ArgCase{"pelmora://x&k22e=G&k3e=u&klii=b&pub10e=1", -300, "", "", "", 0},
        ArgCase{"pelmora://x?k22e=G&k3e=u&klii=b", -300, "", "", "", 0},
        ArgCase{"pelmora://x?k22e=G&k3e=u&klii=b&pub10e=abc", -300, "", "", "", 0},
        // Over-long values are refused, never cut.
        ArgCase{"pelmora://x?k22e=G&k3e=u&pub10e=514&klii=http://h/"
                "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                -300, "", "", "", 0},
        // Partner form: base64 tails, "=" padding skipped, lower-case "p=&".
        ArgCase{"P=&P0=dXNlcg==&P1=RzE=&P2=NTE0&P3=aHR0cDovL2gvcw==", 0, "G1", "user", "http://h/s", 514},
        ArgCase{"p=&P0=dXNlcg&P1=RzE&P2=NTE0&P3=aHR0cDovL2gvcw", 0, "G1", "user", "http://h/s", 514},
        ArgCase{"P=&P0=dXNlcg==&P1=RzE=&P2=NTE0", -300, "", "", "", 0}));

struct ItemKeyCase {
    const char* text;
    const char* key;
    const char* value;  // null: not found
};

void PrintTo(const ItemKeyCase& c, std::ostream* os) { *os << c.key << " in " << c.text; }

class GameStringItemStart : public ::testing::TestWithParam<ItemKeyCase> {};

// A key matches only where an item starts, never inside a longer key.
TEST_P(GameStringItemStart, FindsKeyOnlyAtAnItemStart) {
    const ItemKeyCase& c = GetParam();
    std::string value = "stale";
    EXPECT_EQ(kl::FindGameStringValue(c.key, c.text, &value), c.value != nullptr);
    EXPECT_EQ(value, c.value != nullptr ? c.value : "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, GameStringItemStart,
    ::testing::Values(ItemKeyCase{"k22e:3=abc", "k22e", "abc"},                              // text start
                      ItemKeyCase{"head;k122e:1=x&k22e:1=y", "k22e", "y"},                   // behind "&"
                      ItemKeyCase{"head;k122e:1=x", "k22e", nullptr},                        // only inside a key
                      ItemKeyCase{"x?K22E:2=ab&", "k22e", "ab"},                             // behind "?", case
                      ItemKeyCase{"pelmora://://metp://h:1//go/go;k22e:1=z", "k22e", "z"},  // behind ";"
                      ItemKeyCase{"go/k3e:0=&", "k3e", ""},                                  // behind "/"
                      ItemKeyCase{"ak3e:1=a&bk3e:1=b", "k3e", nullptr},
                      ItemKeyCase{"k10e=1&k10e:1=2", "k10e", "2"},  // "=" is not the item's ":"
                      ItemKeyCase{"&k3e", "k3e", nullptr}));

TEST(GameString, ItemsWithLengthsAndAgTwice) {
    std::string gs;
    ASSERT_TRUE(kl::BuildGameString("pelmora://x?k22e=U_TORVA&k3e=abc&ag=7", &gs));
    EXPECT_EQ(gs, std::string(kHead) + "k22e:7=U_TORVA&k3e:3=abc&ag:1=7&k10e:1=7\n");
    ASSERT_TRUE(kl::BuildGameString("pelmora://x", &gs));
    EXPECT_EQ(gs, std::string("pelmora://://metp://127.0.0.1:7000//go/go\n"));
    // A percent escape stays three characters and counts as three.
    ASSERT_TRUE(kl::BuildGameString("a?k=%41b&AG=", &gs));
    EXPECT_EQ(gs, std::string(kHead) + "k:4=%41b&AG:0=&k10e:0=\n");
    std::string v;
    EXPECT_TRUE(kl::FindGameStringValue("K", gs, &v));
    EXPECT_EQ(v, "%41b");
    // The last item's value keeps the closing line feed.
    EXPECT_TRUE(kl::FindGameStringValue("k10e", gs, &v));
    EXPECT_EQ(v, "\n");
    EXPECT_FALSE(kl::FindGameStringValue("zz", gs, &v));
    // A game string past 8191 characters is refused.
    std::string big = "x?";
    for (int i = 0; i < 5; ++i) big += "k" + std::to_string(i) + "=" + std::string(2000, 'v') + "&";
    EXPECT_FALSE(kl::BuildGameString(big, &gs));
}

TEST(PartnerValue, Base64Groups) {
    std::string v;
    ASSERT_TRUE(kl::FindPartnerValue("p1", "P=&P1=QUJD&x=1", &v));
    EXPECT_EQ(v, "ABC");
    ASSERT_TRUE(kl::FindPartnerValue("P1", "P=&P1=QUI=", &v));
    EXPECT_EQ(v, "AB");
    ASSERT_TRUE(kl::FindPartnerValue("P1", "P=&P1=Q!U*J.D", &v));
    EXPECT_EQ(v, "ABC");
    EXPECT_FALSE(kl::FindPartnerValue("P1", "P=&P1=" + std::string(261, 'Q'), &v));
    EXPECT_TRUE(kl::FindPartnerValue("P1", "P=&P1=" + std::string(260, 'Q'), &v));
    EXPECT_FALSE(kl::FindPartnerValue("P9", "P=&P1=QUJD", &v));
}

TEST(LaunchOptions, OnlyLeadingItemsAreOptions) {
    kl::LaunchOptions o;
    ASSERT_TRUE(kl::SplitLaunchItems({"-u", "-n", "-p", "s.xml", "pelmora://x?a=1", "-c", "c.dat"}, &o));
    EXPECT_TRUE(o.editorMode);
    EXPECT_TRUE(o.noCommonModules);
    EXPECT_EQ(o.plainScriptFile, "s.xml");
    EXPECT_EQ(o.argument, "pelmora://x?a=1");
    EXPECT_EQ(o.cipherScriptFile, "");  // after the argument: not an option
    ASSERT_TRUE(kl::SplitLaunchItems({"pelmora://x?a=1", "-p", "/etc/passwd", "-n"}, &o));
    EXPECT_EQ(o.plainScriptFile, "");
    EXPECT_FALSE(o.noCommonModules);
    ASSERT_TRUE(kl::SplitLaunchItems({"-U", "x"}, &o));  // capitals are no option
    EXPECT_FALSE(o.editorMode);
    EXPECT_EQ(o.argument, "-U");
    EXPECT_FALSE(kl::SplitLaunchItems({"-p"}, &o));
}

class ParseCommandLineTest : public ::testing::Test {
protected:
    pelmora::test::ScopedStateRoot root_;
    std::filesystem::path dir_ = root_.path() / "in";
};

TEST_F(ParseCommandLineTest, EmptyAndMissingFiles) {
    CKLArgParser parser;
    EXPECT_EQ(parser.ParseCommandLine(""), -100);
    EXPECT_EQ(parser.ParseCommandLine(std::vector<std::string>{}), -100);
    EXPECT_EQ(parser.ParseCommandLine(std::vector<std::string>{"-u"}), -100);
    EXPECT_EQ(parser.ParseCommandLine(std::vector<std::string>{"-f", (dir_ / "none.txt").string()}), -300);
    kltest::WriteFile(dir_ / "big.txt", "pelmora://x?a=" + std::string(8200, 'a'));
    EXPECT_EQ(parser.ParseCommandLine(std::vector<std::string>{"-f", (dir_ / "big.txt").string()}), -300);
}

TEST_F(ParseCommandLineTest, LocalPlainScriptAndP2PServerBySite) {
    kltest::WriteFile(dir_ / "s.xml", kltest::Script("Torva"));
    kltest::WriteFile(dir_ / "arg.txt", "pelmora://x?k22e=G&k3e=u&klii=http://h/s&pub10e=513\r\n");
    CKLArgParser parser;
    ASSERT_EQ(parser.ParseCommandLine(std::vector<std::string>{"-n", "-f", (dir_ / "arg.txt").string(), "-p",
                                                               (dir_ / "s.xml").string()}),
              0);
    EXPECT_TRUE(parser.NoCommonModules());
    EXPECT_EQ(parser.GameCode(), "G");
    EXPECT_EQ(parser.Script()->GameName(), "Torva");
    EXPECT_EQ(parser.P2PServer(), "203.0.113.10:10105");

    CKLArgParser other;
    std::string text =
        "-p " + plat::QuoteArgument((dir_ / "s.xml").string()) + " pelmora://x?k22e=G&k3e=u&klii=http://h/s&pub10e=514";
    ASSERT_EQ(other.ParseCommandLine(text.c_str()), 0);
    EXPECT_EQ(other.P2PServer(), "203.0.113.20:10105");
    // A missing local script is no script at all.
    CKLArgParser third;
    EXPECT_EQ(third.ParseCommandLine(std::vector<std::string>{"-p", (dir_ / "no.xml").string(),
                                                              "pelmora://x?k22e=G&k3e=u&klii=h&pub10e=515"}),
              -400);
}

// Files the user names are read where they are, also outside the temporary
// folder and the state root (not on the emulated drive C).
TEST_F(ParseCommandLineTest, LocalFilesAreReadWhereTheUserNamedThem) {
    const std::filesystem::path named = pelmora::test::FolderOutsideOurs("klargs");
    ASSERT_FALSE(named.empty()) << "no host folder outside ours to name";
    std::filesystem::create_directories(named);
    kltest::WriteFile(named / "s.xml", kltest::Script("Torva"));
    kltest::WriteFile(named / "arg.txt", "pelmora://x?k22e=G&k3e=u&klii=http://h/s&pub10e=513\n");
    CKLArgParser parser;
    EXPECT_EQ(parser.ParseCommandLine(std::vector<std::string>{"-f", (named / "arg.txt").string(), "-p",
                                                               (named / "s.xml").string()}),
              0);
    EXPECT_EQ(parser.Script()->GameName(), "Torva");
    std::filesystem::remove_all(named);
}

TEST_F(ParseCommandLineTest, LocalCipherScriptWithTheKeyAndItsSizeLimit) {
    kltest::InstallTestKey();
    kltest::WriteFile(dir_ / "s.dat", kltest::EncodeScript(kltest::Script("Secret")));
    CKLArgParser parser;
    ASSERT_EQ(parser.ParseCommandLine(std::vector<std::string>{"-c", (dir_ / "s.dat").string(),
                                                               "pelmora://x?k22e=G&k3e=u&klii=h&pub10e=515"}),
              0);
    EXPECT_EQ(parser.Script()->GameName(), "Secret");
    EXPECT_EQ(parser.P2PServer(), "");

    kltest::WriteFile(dir_ / "big.dat", kltest::EncodeScript(kltest::Script("Big", std::string(7000, ' '))));
    ASSERT_GT(std::filesystem::file_size(dir_ / "big.dat"), 8192u);
    CKLArgParser big;
    EXPECT_EQ(big.ParseCommandLine(std::vector<std::string>{"-c", (dir_ / "big.dat").string(),
                                                            "pelmora://x?k22e=G&k3e=u&klii=h&pub10e=515"}),
              -400);
}

// What a failed analysis says (the launcher writes it on standard error
// beside its box): the missing key, the file or the address and why.
TEST_F(ParseCommandLineTest, FailuresSayWhatIsWrong) {
    kltest::WriteFile(dir_ / "notxml.xml", "this is no launcher script");
    kltest::WriteFile(dir_ / "s.dat", "cipher bytes");  // no key is set in this state root
    const std::string none = (dir_ / "none.txt").string();
    const std::string good = "pelmora://x?k22e=G&k3e=u&klii=http://127.0.0.1:9/s&pub10e=514";
    struct Case {
        std::vector<std::string> items;
        int result;
        std::string says;  // the start of Failure()
    } cases[] = {
        {{}, -100, "no launch argument was given"},
        {{"-n"}, -100, "no launch argument was given"},
        {{"-p"}, -300, "the option -p needs a file name"},
        {{"-f", none}, -300, "the file " + none + " does not exist"},
        {{"pelmora://x?k3e=u&klii=h&pub10e=514"}, -300, "the launch argument has no \"k22e\" (the game code)"},
        {{"pelmora://x?k22e=G&klii=h&pub10e=514"}, -300, "the launch argument has no \"k3e\" (the member id)"},
        {{"pelmora://x?k22e=G&k3e=u&pub10e=514"}, -300,
         "the launch argument has no \"klii\" (the launcher script's base address)"},
        {{"pelmora://x?k22e=G&k3e=u&klii=h"}, -300, "the launch argument has no \"pub10e\" (the service code)"},
        {{"pelmora://x?k22e=G&k3e=u&klii=h&pub10e=abc"}, -300, "the service code \"abc\" (pub10e) is not a number"},
        {{"P=&P0=dXNlcg==&P1=RzE=&P2=NTE0"}, -300, "the partner argument has no \"P3\""},
        {{"-p", (dir_ / "no.xml").string(), good}, -400, "the file " + (dir_ / "no.xml").string() + " does not exist"},
        {{"-p", (dir_ / "notxml.xml").string(), good}, -400,
         (dir_ / "notxml.xml").string() + " is not a launcher script"},
        {{"-c", (dir_ / "s.dat").string(), good}, -400, "no script key is set, so the cipher script "},
        {{"pelmora://x?k22e=G&k3e=u&klii=h&pub10e=1"}, -400, "the service code 1 (pub10e) names no environment"},
        // Plain http is refused here.
        {{good}, -400, "the launcher script http://127.0.0.1:9/s/g/g.xml is refused: "},
    };
    kltest::AllowScriptHosts("127.0.0.1", false);
    for (const Case& c : cases) {
        CKLArgParser parser;
        EXPECT_EQ(parser.ParseCommandLine(c.items), c.result) << testing::PrintToString(c.items);
        EXPECT_EQ(parser.Failure().substr(0, c.says.size()), c.says) << testing::PrintToString(c.items);
    }
    CKLArgParser parser;
    kltest::WriteFile(dir_ / "s.xml", kltest::Script("Torva"));
    ASSERT_EQ(parser.ParseCommandLine(std::vector<std::string>{"-p", (dir_ / "s.xml").string(), good}), 0);
    EXPECT_EQ(parser.Failure(), "");
}

// A script the launcher cannot fetch names the address and the transfer's
// own reason: here a server certificate no trusted root signed, and a
// missing file.
TEST_F(ParseCommandLineTest, AScriptThatCannotBeFetchedIsNamedWithTheReason) {
    pelmora::test::TempDir temp;
    kltest::WriteFile(temp.path() / "www" / "s" / "g" / "other.xml", kltest::Script("Torva"));
    httpstub::TlsNginx nginx;
    std::string why;
    if (!nginx.Start(temp.path() / "ca", temp.path() / "www", &why)) {
        if (nginx.missing()) GTEST_SKIP() << why;
        FAIL() << why;
    }
    kltest::AllowScriptHosts("127.0.0.1", false);  // https only, and no CA file: the portal's CA is unknown
    const std::string script = nginx.Url("/s/g/g.xml");
    CKLArgParser parser;
    EXPECT_EQ(parser.ParseCommandLine(std::vector<std::string>{"pelmora://x?k22e=G&k3e=u&klii=" + nginx.Url("/s") +
                                                               "&pub10e=514"}),
              -400);
    const std::string prefix = "cannot fetch the script " + script + ": ";
    ASSERT_EQ(parser.Failure().substr(0, prefix.size()), prefix) << parser.Failure();
    std::string reason = parser.Failure().substr(prefix.size());
    std::transform(reason.begin(), reason.end(), reason.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_NE(reason.find("certificate"), std::string::npos) << parser.Failure();

    // Trusted, but the script is not there.
    plat::reg::SetString(plat::reg::kLocalMachine, kl::kSettingsKey, "CAFile", nginx.caFile().string());
    CKLArgParser missing;
    EXPECT_EQ(missing.ParseCommandLine(std::vector<std::string>{"pelmora://x?k22e=G&k3e=u&klii=" + nginx.Url("/s") +
                                                                "&pub10e=514"}),
              -400);
    EXPECT_EQ(missing.Failure(), "cannot fetch the script: " + script + " answered HTTP 404");
}

TEST_F(ParseCommandLineTest, PrepareTempFolderOpensTheLog) {
    CKLArgParser parser;
    EXPECT_EQ(parser.PrepareTempFolder(false), 7);
    EXPECT_TRUE(std::filesystem::is_directory(plat::ResolvePath(parser.TempFolder())));
    EXPECT_TRUE(std::filesystem::exists(plat::ResolvePath(parser.TempFolder() + "\\drovanlog.txt")));
}

}  // namespace
