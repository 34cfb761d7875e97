#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/des.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "StarterFixture.h"
#include "otheruser.h"
#include "ozzostarter2/External.h"
#include "ozzostarter2/StarterFlow.h"
#include "plat/atom.h"
#include "plat/paths.h"

namespace fs = std::filesystem;

namespace pmstart::test {
namespace {

// A game's program as its installer leaves it: a file that may be run (the
// check looks for what a start would run).
void InstallProgram(const fs::path& file) {
    std::ofstream(file) << "x";
    fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
}

std::string Item(const std::string& key, const std::string& value) {
    return key + ":" + std::to_string(value.size()) + "=" + value;
}

std::string ExternalString(const std::string& code, const std::string& setupUrl, const std::string& regFile,
                           bool withRurl = true, const std::string& rurl = "https://r.example/x") {
    std::string s = "pelmora://" + code + "channel://metp://1.2.3.4:80//go/go;" + Item("k22e", code) + "&" +
                    Item("k111e", "secret") + "&" + Item("k3e", "member") + "&" + Item("k89e", setupUrl) + "&" +
                    Item("regdir", "Software\\Outside\\Game") + "&" + Item("regkey", "Folder") + "&" +
                    Item("regfile", regFile);
    if (withRurl) s += "&" + Item("rurl", rurl);
    return s;
}

std::string Hex(const uint8_t* data, size_t size) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", data[i]);
        out += two;
    }
    return out;
}

TEST(ExternalGameString, ReadsDeclaredLengthsAndRefusesBadStrings) {
    ExternalGame game;
    ASSERT_TRUE(ParseExternalGameString(ExternalString("PVORNE", "https://h/setup.exe", "game.exe"), &game));
    EXPECT_EQ(game.gameCode, "PVORNE");
    EXPECT_EQ(game.password, "secret");
    EXPECT_EQ(game.memberId, "member");
    EXPECT_EQ(game.setupUrl, "https://h/setup.exe");
    EXPECT_EQ(game.regDir, "Software\\Outside\\Game");
    EXPECT_EQ(game.regFile, "game.exe");
    EXPECT_EQ(game.rurl, "https://r.example/x");
    // A value that holds "&" is read whole by its declared length.
    ASSERT_TRUE(ParseExternalGameString(
        "pelmora://x/metp://a:b;k22e:1=X&k111e:3=a&b&k3e:1=m&k89e:5=h/s.e&regdir:1=d&regkey:1=k&regfile:1=f&rurl:0=",
        &game));
    EXPECT_EQ(game.password, "a&b");

    const std::string refused[] = {
        ExternalString("PVORNE", "https://h/setup.exe", "game.exe", false),  // no rurl
        ExternalString("PVORNE", "setup.exe", "game.exe"),                   // no "/" in k89e
        ExternalString("PVORNE", "/setup.exe", "game.exe"),                  // "/" first
        ExternalString("PVORNE", "https://h/s.exe", "..\\..\\evil.exe"),     // regfile with a folder
        ExternalString("PVORNE", "https://h/s.exe", "/bin/sh"),
        ExternalString("P.V", "https://h/s.exe", "g.exe"),                   // code becomes a file name
        "pelmora://x/metp://a:b;k22e:9=X",                                   // length past the text
        "pelmora://x/metp://a:b;k22e:99=" + std::string(99, 'x') + "&k111e:1=a&k3e:1=m&k89e:3=h/s&regdir:1=d&"
            "regkey:1=k&regfile:1=f&rurl:0=",                                // longer than its field
        "pelmora://x/metp://a;k22e:1=X",                                     // no ":" after metp://
        "k22e:1=X&k111e:1=a",
    };
    for (const auto& text : refused) EXPECT_FALSE(ParseExternalGameString(text, &game)) << text;
}

TEST(ExternalGameString, KindsAndPartnerChannel) {
    EXPECT_EQ(ExternalKind("k22e=x&gtype=EXGM001&lang=E"), 'g');
    EXPECT_EQ(ExternalKind("gtype=PUBGM02"), 'p');
    EXPECT_EQ(ExternalKind("gtype=EXGM0011"), 0);
    EXPECT_EQ(ExternalKind("k22e=x"), 0);
    EXPECT_TRUE(IsPartnerChannel("a=1&pub10e=16385"));
    EXPECT_FALSE(IsPartnerChannel("a=1&pub10e=12288"));
    EXPECT_FALSE(IsPartnerChannel("a=1&xpub10e=16385"));
}

TEST(CommandFile, DesCbcVector) {
    // The DES-CBC example of the standard: "Now is the time for all ".
    const std::array<uint8_t, 8> key{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const std::array<uint8_t, 8> iv{0x12, 0x34, 0x56, 0x78, 0x90, 0xAB, 0xCD, 0xEF};
    std::array<uint8_t, 300> out;
    ASSERT_TRUE(EncipherCommandText(key, iv, "Now is the time for all ", &out));
    EXPECT_EQ(Hex(out.data(), 24), "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");
    for (size_t i = 24; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
    // A last partial block is padded with zero bytes.
    std::array<uint8_t, 300> partial, padded;
    ASSERT_TRUE(EncipherCommandText(key, iv, "Now is", &partial));
    ASSERT_TRUE(EncipherCommandText(key, iv, std::string("Now is\0\0", 8), &padded));
    EXPECT_EQ(partial, padded);
    // Keys that fail the parity or weak-key checks fail the call.
    std::array<uint8_t, 8> even = key;
    even[0] = 0x00;
    EXPECT_FALSE(EncipherCommandText(even, iv, "x", &out));
    const std::array<uint8_t, 8> weak{0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
    EXPECT_FALSE(EncipherCommandText(weak, iv, "x", &out));
}

class ExternalTest : public StarterFixture {
protected:
    void SetUp() override {
        StarterFixture::SetUp();
        log_ = root_.path() / "fixture.log";
        setenv("PMSTART_FIXTURE_LOG", log_.c_str(), 1);
    }
    void TearDown() override { unsetenv("PMSTART_FIXTURE_LOG"); }

    // Installs the stand-in game as `file` in a folder that the registry
    // names, on a drive as a game's installer writes it.
    fs::path InstallOutsideGame(const std::string& file) {
        fs::path folder = plat::ResolvePath("C:\\Games\\outside game");
        fs::create_directories(folder);
        fs::copy_file(PMSTART_FIXTURE_GAME, folder / file, fs::copy_options::overwrite_existing);
        plat::reg::SetString(plat::reg::kCurrentUser, "Software\\Outside\\Game", "Folder", "C:\\Games\\outside game");
        return folder;
    }
    std::vector<std::string> FixtureLines() {
        std::ifstream in(log_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    static std::string Value(const std::vector<std::string>& lines, const std::string& head, size_t index = 0) {
        for (const auto& line : lines)
            if (line.rfind(head + " ", 0) == 0 && index-- == 0) return line.substr(head.size() + 1);
        return {};
    }
    void SetCommandLine(const std::string& raw, const std::string& gameString) {
        App().Update([&](CGameInfo& info) {
            info.rawCommandLine = raw;
            info.gameString = gameString;
            info.gameCode = GetValue("k22e", raw);
        });
    }

    fs::path log_;
};

TEST_F(ExternalTest, WritesTheCommandFileAndRemovesItAfterTheHandOver) {
    Settings s = TestSettings();
    std::string argument;
    CommandFile file;
    ASSERT_TRUE(WriteCommandFile(s, "/ID=member /PWD=secret", 'W', 'b', &argument, &file));
    EXPECT_EQ(file.path, (plat::Folder(plat::SpecialFolder::kLocalAppData) / "pelcmd.enc").string());
    struct stat st {};
    ASSERT_EQ(stat(file.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 300);
    EXPECT_EQ(argument, "022Wb" + std::to_string(file.atom));
    EXPECT_EQ(plat::atom::GlobalGetAtomName(file.atom), file.path);

    // The game's side: the slot's key with the character as its first byte.
    std::ifstream in(file.path, std::ios::binary);
    std::vector<uint8_t> cipher((std::istreambuf_iterator<char>(in)), {});
    DES_cblock key;
    std::memcpy(key, s.desKeys[1].data(), 8);
    key[0] = 'W';
    DES_key_schedule schedule;
    ASSERT_EQ(DES_set_key_checked(&key, &schedule), 0);
    DES_cblock iv;
    std::memcpy(iv, s.desIv.data(), 8);
    std::vector<uint8_t> plain(24);
    DES_ncbc_encrypt(cipher.data(), plain.data(), 24, &schedule, &iv, DES_DECRYPT);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.data()), 22), "/ID=member /PWD=secret");

    RemoveCommandFile(file);
    EXPECT_FALSE(fs::exists(file.path));
    EXPECT_FALSE(plat::atom::GlobalGetAtomName(file.atom));

    EXPECT_FALSE(WriteCommandFile(s, "x", 'W', 'e', &argument, &file));  // no such slot
    EXPECT_FALSE(WriteCommandFile(s, "x", 'V', 'b', &argument, &file));  // even parity
}

TEST_F(ExternalTest, PassedGameStringReplacesTheCommandFile) {
    InstallOutsideGame("outside.exe");
    std::string gameString = ExternalString("EXTG", pages_.Url("/setup.exe"), "outside.exe");
    SetCommandLine("k22e=EXTG&gtype=PUBGM01&pub1e=1", gameString);
    App().Update([](CGameInfo& info) { info.passGameString = true; });
    {
        ExternalStarter external(App());
        ASSERT_TRUE(external.Run('p'));
        external.WaitHandOvers();
    }
    auto lines = FixtureLines();
    EXPECT_EQ(Value(lines, "arg"), gameString);
    EXPECT_TRUE(Value(lines, "atom").empty());
    EXPECT_FALSE(fs::exists(plat::Folder(plat::SpecialFolder::kLocalAppData) / "pelcmd.enc"));
}

TEST_F(ExternalTest, PassedGameStringGoesToTheSetupWithoutACommandFile) {
    std::ifstream program(PMSTART_FIXTURE_GAME, std::ios::binary);
    httpstub::Reply setup;
    setup.body.assign(std::istreambuf_iterator<char>(program), {});
    pages_.Route("/setup/EXTG_setup.exe", setup);
    const std::string gameString = ExternalString("EXTG", pages_.Url("/setup/EXTG_setup.exe"), "outside.exe");
    SetCommandLine("k22e=EXTG&gtype=PUBGM01&pub1e=1", gameString);
    App().Update([](CGameInfo& info) { info.passGameString = true; });
    {
        ExternalStarter external(App());
        ASSERT_TRUE(external.Run('p'));
        external.WaitHandOvers();
    }
    auto lines = FixtureLines();
    EXPECT_EQ(Value(lines, "arg"), "/GameString=" + gameString);
    EXPECT_TRUE(Value(lines, "atom").empty());
    EXPECT_FALSE(fs::exists(plat::Folder(plat::SpecialFolder::kLocalAppData) / "pelcmd.enc"));
}

TEST_F(ExternalTest, SetupRunsOnlyAfterAWholeDownloadFromAnAllowedHost) {
    httpstub::Reply noLength;
    noLength.body = "setup";
    noLength.contentLength = false;
    pages_.Route("/nolength.exe", noLength);
    httpstub::Reply dropped;
    dropped.body = std::string(100000, 's');
    dropped.dropAfterBytes = 1000;
    pages_.Route("/dropped.exe", dropped);
    struct Case {
        const char* name;
        std::string url;
        std::string box;
    } cases[] = {
        {"no content length", pages_.Url("/nolength.exe"), "0018000A|" + LoadString(146)},
        {"cut short", pages_.Url("/dropped.exe"), "0018000A|" + LoadString(146)},
        // "Try again later" cannot help: the box says why.
        {"host not allowed", "https://elsewhere.example/s.exe",
         "0018000C|" + LoadString(189) +
             "\n\nthe game's setup https://elsewhere.example/s.exe is refused: host elsewhere.example is not on the "
             "allow-list UpdateHosts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadlessStarterWindow window;
        CStarterApp app(window, TestSettings());
        app.Update([&](CGameInfo& info) {
            info.rawCommandLine = "k22e=EXTG&gtype=PUBGM01";
            info.gameString = ExternalString("EXTG", c.url, "outside.exe");
        });
        ExternalStarter external(app);
        EXPECT_TRUE(external.Run('p'));
        auto boxes = window.Boxes();
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes.back(), c.box);
        EXPECT_FALSE(fs::exists(plat::TempDir() / "EXTG_setup.exe"));
    }
    EXPECT_FALSE(fs::exists(log_));
}

TEST_F(ExternalTest, OutsidePublisherGames) {
    using plat::reg::kCurrentUser;
    using plat::reg::kLocalMachine;
    // Installed on a drive, as a game's installer puts it; the registry
    // holds its Windows form.
    const std::string windowsFolder = "C:\\Games\\outside";
    const fs::path folder = plat::ResolvePath(windowsFolder);
    fs::create_directories(folder);
    // The same programs in a host folder, which no registry value may name.
    const fs::path host = root_.path() / "host";
    fs::create_directories(host);
    for (const char* program : {"MarvoltStart.exe", "KestrivLauncher.exe"}) InstallProgram(host / program);
    auto put = [&](plat::reg::Key root, const std::string& key, const std::string& value, const std::string& data) {
        plat::reg::SetString(root, key, value, data);
    };
    const std::string portal = "SOFTWARE\\Pelmora.Com\\ENGLISH\\QUILLON";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* code;
        int expected;
    } cases[] = {
        {"not one of them", [] {}, "SAME", 2},
        {"no key", [] {}, "marvolt", 1},
        {"program missing",
         [&] { put(kLocalMachine, "SOFTWARE\\Marvolt Games\\Marvolt", "InstallDir", windowsFolder); }, "MARVOLT", 1},
        // Found as its start finds it: "X" serves for "X.exe".
        {"installed without the extension", [&] { InstallProgram(folder / "MarvoltStart"); }, "MARVOLT",
         0},
        {"installed",
         [&] {
             fs::remove(folder / "MarvoltStart");
             InstallProgram(folder / "MarvoltStart.exe");
         },
         "Marvolt", 0},
        {"another root is not looked at",
         [&] { put(kLocalMachine, "Software\\Kestriv Online", "Path", windowsFolder);
               InstallProgram(folder / "KestrivLauncher.exe"); }, "KESTRIV", 1},
        {"its own root", [&] { put(kCurrentUser, "Software\\Kestriv Online", "Path", windowsFolder); }, "KESTRIV", 0},
        {"the portal's key under the user",
         [&] { put(kCurrentUser, portal, "Folder", windowsFolder);
               InstallProgram(folder / "QuillonLauncher.exe"); }, "quillon", 0},
        {"the machine's key first",
         [&] { put(kLocalMachine, portal, "Folder", "C:\\Games\\elsewhere"); }, "QUILLON", 1},
        {"a folder past its field", [&] { put(kCurrentUser, "Software\\Kestriv Online", "Path", std::string(261, 'x')); },
         "KESTRIV", 1},
        // Off the drives: never looked for, whatever lies there.
        {"a host folder", [&] { put(kCurrentUser, "Software\\Kestriv Online", "Path", host.string()); }, "KESTRIV", 1},
        {"above its drive",
         [&] { put(kCurrentUser, "Software\\Kestriv Online", "Path",
                   "C:\\Games\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\" + host.relative_path().string()); },
         "KESTRIV", 1},
        {"relative", [&] { put(kCurrentUser, "Software\\Kestriv Online", "Path", "..\\..\\..\\..\\host"); }, "KESTRIV", 1},
        {"a drive folder again", [&] { put(kCurrentUser, "Software\\Kestriv Online", "Path", windowsFolder); }, "KESTRIV", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(CheckOutsidePublisherGame(c.code), c.expected);
    }
}

// The game's folder is read from the registry, where a page may have
// written it: a folder above its drive, a host folder or a link to one
// starts nothing.
TEST_F(ExternalTest, AGameFolderOffTheDrivesStartsNothing) {
    const fs::path host = root_.path() / "host";
    fs::create_directories(host);
    fs::copy_file(PMSTART_FIXTURE_GAME, host / "outside.exe");
    fs::create_directories(plat::ResolvePath("C:\\Games\\G"));
    // Links on the drive that lead to it: the folder, or the program in a
    // folder on the drive.
    fs::create_directory_symlink(host, plat::ResolvePath("C:\\Games\\Linked"));
    fs::create_symlink(host / "outside.exe", plat::ResolvePath("C:\\Games\\G") / "outside.exe");
    for (const std::string& folder : {std::string("C:\\..\\..\\..\\etc"), std::string("..\\..\\..\\etc"),
                                      std::string("C:\\Games\\G\\..\\..\\..\\etc"), host.string(),
                                      std::string("C:\\GAMES\\linked"), std::string("C:\\Games\\G")}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(EasyCreateProcess(folder, "outside.exe", "/x", true), nullptr);
        EXPECT_EQ(EasyCreateProcess(folder, "OUTSIDE.EXE. ", "/x", true), nullptr);
    }
    EXPECT_TRUE(FixtureLines().empty()) << "the host folder's program never ran";
}

// A program is started only where the registry's folder says: one missing
// there is not looked for elsewhere, not even when the folder is the
// system folder and a program of that name sits beside the starter.
TEST_F(ExternalTest, AProgramMissingFromItsFolderStartsNothing) {
    const fs::path beside = fs::path(PMSTART_FIXTURE_GAME).filename();
    for (const std::string& folder : {plat::WindowsFolderName(plat::SpecialFolder::kSystem), std::string("C:\\Games\\G")}) {
        fs::create_directories(plat::ResolvePath(folder));
        for (const std::string& file : {beside.string(), beside.string() + ".exe"}) {
            SCOPED_TRACE(folder + "\\" + file);
            EXPECT_EQ(EasyCreateProcess(folder, file, "/x", true), nullptr);
        }
    }
    EXPECT_TRUE(FixtureLines().empty()) << "the program beside the starter never ran";
}

// A program is looked for as its start finds it: "X" serves for a listed
// "X.exe" (programs here carry no extension) and names match without case;
// the other name is held to the listed one's rule (no link out of the
// folder). A game installed that way starts, and no setup is fetched.
TEST_F(ExternalTest, AProgramIsFoundWhereItsStartFindsIt) {
    const fs::path folder = plat::ResolvePath("C:\\Games\\outside game");
    const struct {
        const char* installed;
        const char* asked;
        bool found;
    } cases[] = {
        {"outside", "outside.exe", true},     {"OUTSIDE", "outside.exe", true},
        {"outside.exe", "Outside.EXE", true}, {"outside", "outside", true},
        {"outside.exe", "outside", false},    {"outside.bin", "outside.exe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.installed) + " for " + c.asked);
        fs::remove_all(folder);
        InstallOutsideGame(c.installed);
        EXPECT_EQ(ProgramBeneath("C:\\Games\\outside game", c.asked),
                  c.found ? folder / c.installed : fs::path());
    }
    const fs::path host = root_.path() / "host";
    fs::create_directories(host);
    fs::copy_file(PMSTART_FIXTURE_GAME, host / "outside");
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::create_symlink(host / "outside", folder / "outside");
    EXPECT_TRUE(ProgramBeneath("C:\\Games\\outside game", "outside.exe").empty());
    EXPECT_EQ(EasyCreateProcess("C:\\Games\\outside game", "outside.exe", "/x", true), nullptr);
    EXPECT_TRUE(FixtureLines().empty()) << "the host folder's program never ran";

    fs::remove_all(folder);
    InstallOutsideGame("outside");
    SetCommandLine("k22e=EXTG&gtype=PUBGM01",
                   ExternalString("EXTG", pages_.Url("/setup.exe"), "outside.exe"));
    {
        ExternalStarter external(App());
        ASSERT_TRUE(external.Run('p'));
        external.WaitHandOvers();
    }
    EXPECT_TRUE(window_.Boxes().empty()) << window_.Boxes().front();
    EXPECT_FALSE(Value(FixtureLines(), "arg").empty());
    EXPECT_TRUE(pages_.RequestsFor("/setup.exe").empty());
}

// The 'g' game gets its address as one argument, whatever the address
// holds (on Windows "/URL=%s" was unquoted: a blank split it, and a quote
// could add arguments of its own).
TEST_F(ExternalTest, TheAddressOfAKindGGameIsOneArgument) {
    InstallOutsideGame("outside.exe");
    const std::string rurl = "https://r.example/x?a=1 b\"c /PWD=x";
    SetCommandLine("k22e=PVORNE&gtype=EXGM001",
                   ExternalString("PVORNE", pages_.Url("/s.exe"), "outside.exe", true, rurl));
    {
        ExternalStarter external(App());
        ASSERT_TRUE(external.Run('g'));
        external.WaitHandOvers();
    }
    EXPECT_TRUE(window_.Boxes().empty());
    auto lines = FixtureLines();
    EXPECT_EQ(Value(lines, "arg"), "/URL=" + rurl);
    EXPECT_TRUE(Value(lines, "arg", 1).starts_with("/ENC=022Wb")) << Value(lines, "arg", 1);
    EXPECT_EQ(Value(lines, "arg", 2), "/PELMORA");
    EXPECT_TRUE(Value(lines, "arg", 3).empty());
}

// On a machine-wide install the system folder is root's. A normal user's
// starter writes the command file in the user's own folder, and the game
// still finds it through its atom. (It was written to the system folder:
// there the write failed, and the start of an installed game fell through
// to the setup download.)
TEST_F(ExternalTest, ANormalUserStartsAnInstalledGameOnAMachineWideInstall) {
    if (!pelmora::test::CanRunAsOtherUser()) GTEST_SKIP() << "needs root and setpriv";
    using pelmora::test::kNobody;
    const fs::path bin = pelmora::test::ProgramDir();
    pelmora::test::ReachableCopies programs({PMSTART_EXTERNAL_PROBE, PMSTART_FIXTURE_GAME, bin / "libplatform.so"});
    fs::copy_file(programs / "ozzostarter2_fixture_game", programs / "outside.exe");
    pelmora::test::TempDir system;
    fs::permissions(system.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    // The machine's folders exist, made by root.
    setenv("PELMORA_SYSTEM_ROOT", system.path().c_str(), 1);
    const fs::path systemFolder = plat::Folder(plat::SpecialFolder::kSystem);
    unsetenv("PELMORA_SYSTEM_ROOT");
    ASSERT_EQ(systemFolder.string().rfind(system.path().string(), 0), 0u) << systemFolder;
    pelmora::test::FolderOf user(kNobody);
    pelmora::test::TempDir outputs;
    const fs::path log = user.path() / "fixture.log";
    const pelmora::test::RunResult run = pelmora::test::RunAsUser(
        kNobody,
        {(programs / "ozzostarter2_external_probe").string(), programs.path().string(),
         "http://127.0.0.1:1/setup/EXTG_setup.exe"},
        outputs.path(),
        {"PELMORA_ROOT=" + user.path().string(), "PELMORA_SYSTEM_ROOT=" + system.path().string(),
         "HOME=" + user.path().string(), "PMSTART_FIXTURE_LOG=" + log.string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "result 1\n") << "no box: the installed game was started\n" << run.err;

    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_TRUE(Value(lines, "arg").starts_with("/ENC=022Wb")) << Value(lines, "arg");
    const std::string file = Value(lines, "atom");
    EXPECT_EQ(file.rfind(user.path().string() + "/", 0), 0u) << "in the user's own folder: " << file;
    EXPECT_EQ(Value(lines, "file").size(), 600u) << "the game read the whole file";
    EXPECT_FALSE(fs::exists(file)) << "gone after the hand-over";
    EXPECT_FALSE(fs::exists(systemFolder / "pelcmd.enc"));
}

TEST_F(ExternalTest, MissingRurlIsRefused) {
    SetCommandLine("k22e=EXTG&gtype=PUBGM01", ExternalString("EXTG", pages_.Url("/s.exe"), "o.exe", false));
    ExternalStarter external(App());
    EXPECT_TRUE(external.Run('p'));
    ASSERT_EQ(window_.Boxes().size(), 1u);
    EXPECT_EQ(window_.Boxes()[0], "00040001|" + LoadString(174));
}

}  // namespace
}  // namespace pmstart::test
