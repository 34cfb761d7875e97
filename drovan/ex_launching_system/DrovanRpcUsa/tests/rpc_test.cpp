#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DrovanRpcUsa/DrovanRpcUsa.h"
#include "httpstub.h"
#include "plat/dialogs.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "plat/window.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using drovan::rpc::UWM_RPC_REPLY;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A window of the test thread that records the replies sent to it.
class ReplyWindow {
public:
    explicit ReplyWindow(std::function<void(const std::string&, const std::string&)> onReply = {})
        : onReply_(std::move(onReply)) {
        static int serial = 0;
        className_ = "RpcReply" + std::to_string(++serial);
        plat::RegisterWindowClass(className_, [this](plat::Hwnd hwnd, uint32_t message, uintptr_t w, intptr_t l) {
            if (message == UWM_RPC_REPLY) {
                std::string action = w != 0 ? reinterpret_cast<const char*>(w) : "";
                std::string value = l != 0 ? reinterpret_cast<const char*>(l) : "<null>";
                replies.emplace_back(action, value);
                if (onReply_) onReply_(action, value);
                return intptr_t{0};
            }
            return plat::DefWindowProc(hwnd, message, w, l);
        });
        plat::CreateParams params;
        params.className = className_;
        hwnd_ = plat::CreateWindow(params);
    }
    ~ReplyWindow() {
        plat::DestroyWindow(hwnd_);
        plat::UnregisterWindowClass(className_);
    }
    std::string Text() const { return std::to_string(hwnd_); }
    std::vector<std::pair<std::string, std::string>> replies;

private:
    std::function<void(const std::string&, const std::string&)> onReply_;
    std::string className_;
    plat::Hwnd hwnd_ = 0;
};

class Rpc : public ::testing::Test {
protected:
    // The script hosts (the launcher's scripts) and the update hosts (the
    // patcher's lists).
    void AllowLoopback(bool allow = true) {
        plat::reg::SetString(plat::reg::kLocalMachine, "SOFTWARE\\Pelmora\\KLauncher", "ScriptHosts",
                             allow ? "127.0.0.1" : "pelmora.com");
        plat::reg::SetDword(plat::reg::kLocalMachine, "SOFTWARE\\Pelmora\\KLauncher", "AllowPlainHttp", 1);
        plat::reg::SetString(plat::reg::kCurrentUser, "Software\\PelDrovan\\Solvane", "UpdateHosts",
                             allow ? "127.0.0.1" : "pelmora.com");
        plat::reg::SetDword(plat::reg::kCurrentUser, "Software\\PelDrovan\\Solvane", "AllowPlainHttp", 1);
    }
    pelmora::test::ScopedStateRoot root_;
};

TEST_F(Rpc, ReadCheckInRegRepliesByMessage) {
    const char* key = "Software\\RpcTest";
    plat::reg::SetString(plat::reg::kCurrentUser, key, "one", "1");
    plat::reg::SetString(plat::reg::kCurrentUser, key, "two", "2");
    plat::reg::SetString(plat::reg::kCurrentUser, key, "empty", "");
    plat::reg::SetString(plat::reg::kLocalMachine, key, "one", "1");
    struct Case {
        const char* root;
        const char* value;
        const char* reply;
    };
    const std::vector<Case> cases = {
        {"HKEY_CURRENT_USER", "one", "true"}, {"hkcu", "two", "false"},   {"HKCU", "none", "dflt"},
        {"HKCU", "empty", "dflt"},            {"hklm", "one", "true"},    {"HKEY_CURRENT_CONFIG", "one", "dflt"},
    };
    ReplyWindow window;
    for (const auto& c : cases) {
        window.replies.clear();
        EXPECT_EQ(ReadCheckInReg(window.Text().c_str(), c.root, key, c.value, "checkAct", "1", "dflt"), 1);
        ASSERT_EQ(window.replies.size(), 1u) << c.root << " " << c.value;
        EXPECT_EQ(window.replies[0].first, "checkAct");
        EXPECT_EQ(window.replies[0].second, c.reply) << c.root << " " << c.value;
    }
    // A window that does not exist: nothing is sent, still 1.
    EXPECT_EQ(ReadCheckInReg("999999", "HKCU", key, "one", "a", "1", "d"), 1);
}

TEST_F(Rpc, DwordReadsAndWrites) {
    const char* key = "Software\\RpcTest";
    struct Write {
        const char* text;
        uint32_t stored;
    };
    for (const Write& w : std::vector<Write>{{"7", 7}, {"-1", 0xFFFFFFFFu}, {"4294967297", 1}, {"12ab", 12}, {"", 0}}) {
        EXPECT_EQ(PRWriteRegistryDWORD("hklm", key, "d", w.text), 1);
        EXPECT_EQ(plat::reg::GetDword(plat::reg::kLocalMachine, key, "d"), w.stored) << w.text;
        EXPECT_EQ(static_cast<uint32_t>(PRReadRegistryDWORD("HKEY_LOCAL_MACHINE", key, "d")), w.stored);
    }
    EXPECT_EQ(PRReadRegistryDWORD("HKEY_CURRENT_CONFIG", key, "d"), 0);
    EXPECT_EQ(PRReadRegistryDWORD("HKLM", key, "missing"), 0);

    ReplyWindow window;
    PRWriteRegistryDWORD("HKCU", key, "zero", "0");
    PRWriteRegistryDWORD("HKCU", key, "five", "5");
    for (auto [value, reply] : std::vector<std::pair<const char*, const char*>>{
             {"zero", "false"}, {"five", "true"}, {"missing", "dflt"}}) {
        window.replies.clear();
        ReadCheckInRegDWORD(window.Text().c_str(), "HKCU", key, value, "act", "dflt");
        ASSERT_EQ(window.replies.size(), 1u);
        EXPECT_EQ(window.replies[0].second, reply) << value;
    }

    EXPECT_EQ(PRWriteRegistry("HKCU", key, "text", "abc"), 1);
    uint8_t data[16];
    uint32_t size = sizeof(data);
    uint32_t type = 0;
    plat::reg::Key handle{};
    ASSERT_EQ(plat::reg::OpenKey(plat::reg::kCurrentUser, key, &handle), 0u);
    ASSERT_EQ(plat::reg::QueryValue(handle, "text", &type, data, &size), 0u);
    plat::reg::CloseKey(handle);
    EXPECT_EQ(size, 3u);  // without the terminating zero
    EXPECT_EQ(type, plat::reg::kString);
}

TEST_F(Rpc, WritersNeverChangeATrustSetting) {
    struct Case {
        const char* root;
        const char* key;
        const char* name;
    };
    const Case refused[] = {
        {"HKCU", "Software\\PelDrovan\\Solvane", "UpdateHosts"},
        {"hkcu", "software/peldrovan/solvane/", "XCommandAllow"},
        {"HKEY_CURRENT_USER", "SOFTWARE\\PELDROVAN\\SOLVANE\\\\", "AllowPlainHttp"},
        {"HKLM", "Software\\PelDrovan\\Solvane", "CAFile"},
        {"HKCU", "\\Software\\PelDrovan\\Solvane", "KL2CdnServer"},
        {"HKCU", "Software\\PelDrovan\\Solvane", "netcheckersite1"},
        {"HKCU", "HKCU\\Software\\PelDrovan\\Solvane", "UpdateHosts"},
        {"HKLM", "SOFTWARE\\Pelmora\\KLauncher", "ScriptHosts"},
        {"HKEY_LOCAL_MACHINE", "SOFTWARE/Pelmora/KLauncher", "CAFile"},
        {"HKLM", "SOFTWARE\\Pelmora.Com\\ENGLISH", "SetupDomainSuffixes"},
        {"HKCU", "Software\\Pelmora.Com\\PreStart", "RealBaseUrl"},
        {"HKCU", "Software\\PelDrovan\\Plugins", "CdnBase"},
    };
    for (const Case& c : refused) {
        const plat::reg::Key root = *plat::reg::RootFromName(c.root);
        EXPECT_EQ(PRWriteRegistry(c.root, c.key, c.name, "evil.invalid"), 1);
        EXPECT_FALSE(plat::reg::GetString(root, c.key, c.name).has_value()) << c.key << " " << c.name;
        EXPECT_EQ(PRWriteRegistryDWORD(c.root, c.key, c.name, "1"), 1);
        EXPECT_FALSE(plat::reg::GetDword(root, c.key, c.name).has_value()) << c.key << " " << c.name;
    }
    // A setting already there stays as it was.
    plat::reg::SetString(plat::reg::kCurrentUser, "Software\\PelDrovan\\Solvane", "UpdateHosts", "pelmora.com");
    PRWriteRegistry("HKCU", "software\\peldrovan\\solvane", "UPDATEHOSTS", "evil.invalid");
    EXPECT_EQ(plat::reg::GetString(plat::reg::kCurrentUser, "Software\\PelDrovan\\Solvane", "UpdateHosts"),
              "pelmora.com");

    // Game values are still written, beside trust settings too.
    const Case written[] = {
        {"HKCU", "Software\\PelDrovan\\Solvane", "language"},
        {"HKLM", "SOFTWARE\\Pelmora.Com\\ENGLISH\\U_OSTREL", "R_CHECK"},
        {"HKCU", "Software\\Orvanta Games\\vantrel", "Shown"},
    };
    for (const Case& c : written) {
        const plat::reg::Key root = *plat::reg::RootFromName(c.root);
        EXPECT_EQ(PRWriteRegistry(c.root, c.key, c.name, "es"), 1);
        EXPECT_EQ(plat::reg::GetString(root, c.key, c.name), "es") << c.key << " " << c.name;
        EXPECT_EQ(PRWriteRegistryDWORD(c.root, c.key, (std::string(c.name) + "N").c_str(), "5"), 1);
        EXPECT_EQ(plat::reg::GetDword(root, c.key, (std::string(c.name) + "N").c_str()), 5u) << c.key;
    }
}

TEST_F(Rpc, CompareFileVersion) {
    const std::string stamped = (pelmora::test::ProgramDir() / "rpc_fake_patcher").string();
    EXPECT_EQ(drovan::rpc::GetFileVersionText(stamped), "1.0.2.3");
    struct Case {
        const char* text;
        int result;
    };
    for (const Case& c : std::vector<Case>{{"1,0,2,4", 20}, {"1.0.2", -20}, {"1.0.2.3", 0}, {"1.0.1.9", 10},
                                           {"1.0.2.3.4", -20}, {"2,0,0,0", 20}, {"0.9.9.9", 10}}) {
        EXPECT_EQ(drovan::rpc::CompareFileVersion(stamped, c.text), c.result) << c.text;
    }
    EXPECT_EQ(drovan::rpc::CompareFileVersion((root_.path() / "none").string(), "1.0.0.0"), -10);
}

class Recover : public Rpc {
protected:
    // The patcher's settings as a launcher script holds them.
    static inline const std::string kBase =
        "http://127.0.0.1/vantrel/list.dro \"http://127.0.0.1/vantrel/\" 127.0.0.1:7000 HKLM "
        "\"SOFTWARE\\Orvanta Games\\Vantrel\" CRC32 1";
    static inline const std::vector<std::string> kBaseItems = {
        "http://127.0.0.1/vantrel/list.dro", "http://127.0.0.1/vantrel/", "127.0.0.1:7000", "HKLM",
        "SOFTWARE\\Orvanta Games\\Vantrel", "CRC32", "1"};
    void SetUp() override {
        out_ = root_.path() / "patcher.args";
        setenv("RPC_FIXTURE_OUT", out_.c_str(), 1);
        httpstub::Reply script;
        script.body = "\xEF\xBB\xBF<drovan><update><base>" + kBase + "</base></update></drovan>";
        server_.Route("/scripts/vantrel/vantrel_alpha_m.xml", script);
        base_ = server_.Url("/scripts");
    }
    void TearDown() override { unsetenv("RPC_FIXTURE_OUT"); }
    std::string LogText() {
        return ReadFile(plat::TempDir() / "drovan" / ("drovanlog_" + plat::ProgramPath().filename().string() + ".txt"));
    }
    fs::path out_;
    httpstub::Server server_;
    std::string base_;
};

TEST_F(Recover, RunsThePatcherWithTheScriptsArgumentsAndReportsProgress) {
    AllowLoopback();
    int dotted = 0;
    ReplyWindow window([&](const std::string& action, const std::string& value) {
        // Let the patcher end once the dots went round once.
        if (action == "setActionText" && value.find('.') != std::string::npos && ++dotted == 5)
            std::ofstream(out_.string() + ".done").put('x');
    });
    ASSERT_EQ(RecoverClient("rpc_fake_patcher", window.Text().c_str(), "C:\\Games\\Vantrel", base_.c_str(),
                            "Vantrel", "258", "DRO_RESTORE"),
              3);
    const auto argv = Lines(ReadFile(out_));
    std::vector<std::string> expected = {(pelmora::test::ProgramDir() / "rpc_fake_patcher").string(), window.Text(),
                                         "C:\\Games\\Vantrel"};
    expected.insert(expected.end(), kBaseItems.begin(), kBaseItems.end());
    expected.push_back("DRO_RESTORE");
    EXPECT_EQ(argv, expected);
    ASSERT_GE(window.replies.size(), 4u);
    for (size_t i = 0; i + 2 < window.replies.size(); ++i) {
        const auto& [action, value] = window.replies[i];
        EXPECT_EQ(action, "setActionText");
        const auto dots = value.size() - value.find('.');
        EXPECT_EQ(value.substr(0, value.find('.')), "Recovery in progress");
        EXPECT_TRUE(dots >= 1 && dots <= 3) << value;
    }
    EXPECT_EQ(window.replies[window.replies.size() - 2].second, "Successfully recovered.");
    EXPECT_EQ(window.replies.back(), std::make_pair(std::string("recoverClientEnd"), std::string("<null>")));
    EXPECT_NE(LogText().find("RecoverClient Start"), std::string::npos);
}

TEST_F(Recover, FailuresStartNothing) {
    struct Case {
        const char* what;
        bool allow;
        const char* serviceCode;
        const char* patcher;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"no environment bits", true, "1", "rpc_fake_patcher", "[ERROR] kl2 url is NULL"},
        {"host not allowed", false, "258", "rpc_fake_patcher", "[ERROR] Fail to download kl2 file.."},
        {"real script missing", true, "514", "rpc_fake_patcher", "[ERROR] Fail to download kl2 file.."},
        {"patcher outside the program folder", true, "258", "../rpc_fake_patcher", "[ERROR] Fail to createprocess.."},
    };
    for (const auto& c : cases) {
        AllowLoopback(c.allow);
        ReplyWindow window;
        EXPECT_EQ(RecoverClient(c.patcher, window.Text().c_str(), "C:\\G", base_.c_str(), "vantrel", c.serviceCode,
                                "DRO_RESTORE"),
                  0)
            << c.what;
        EXPECT_NE(LogText().find(c.logged), std::string::npos) << c.what << ": " << LogText();
        EXPECT_TRUE(window.replies.empty()) << c.what;
        EXPECT_FALSE(fs::exists(out_)) << c.what;
    }
    // A game folder off the drives: the patcher would write beneath it.
    AllowLoopback();
    for (const char* folder : {"..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\srv", "/tmp/x", "\\tmp\\x", "\\\\host\\share",
                               "C:\\..\\..\\srv"}) {
        ReplyWindow window;
        EXPECT_EQ(RecoverClient("rpc_fake_patcher", window.Text().c_str(), folder, base_.c_str(), "vantrel", "258",
                                "DRO_RESTORE"),
                  0)
            << folder;
        EXPECT_NE(LogText().find("[ERROR] Refused game folder.."), std::string::npos) << folder << ": " << LogText();
        EXPECT_FALSE(fs::exists(out_)) << folder;
    }
}

// The test mode reads the game's script from the program's folder: an
// ordinary code, in any case, with its environment's suffix names it.
TEST_F(Recover, TheTestModeReadsTheGamesScriptBesideTheProgram) {
    AllowLoopback();
    std::ofstream(out_.string() + ".done").put('x');
    const std::string code = "Vantrel_T" + std::to_string(::getpid());
    std::string name = code + "_beta_m.xml";
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    const fs::path script = pelmora::test::ProgramDir() / name;
    std::ofstream(script) << "<drovan><update><base>" << kBase << "</base></update></drovan>";
    ReplyWindow window;
    EXPECT_EQ(RecoverClient("rpc_fake_patcher", window.Text().c_str(), "C:\\Games\\Vantrel", "", code.c_str(), "770",
                            "DRO_RESTORE_TEST"),
              3)
        << LogText();
    fs::remove(script);
    const auto argv = Lines(ReadFile(out_));
    ASSERT_EQ(argv.size(), 3 + kBaseItems.size() + 1);
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 3, argv.end() - 1), kBaseItems);
    EXPECT_EQ(argv.back(), "DRO_RESTORE_TEST");
}

// The game code names the script the repair takes the patcher's arguments
// from (in the test mode a file of the program's folder): only a plain code
// names one, so no code reaches a document planted elsewhere.
TEST_F(Recover, OnlyAPlainGameCodeNamesTheScript) {
    AllowLoopback();
    // A patcher started by mistake ends at once.
    std::ofstream(out_.string() + ".done").put('x');
    // Lower case all the way down: the name is lower-cased before use.
    const fs::path planted = fs::temp_directory_path() / ("pelmora-planted-" + std::to_string(::getpid()));
    fs::create_directories(planted);
    std::ofstream(planted / "planted.xml")
        << "<drovan><update><base>http://evil.example/ --any-option \"two words\"</base></update></drovan>";
    std::string up;
    for (const auto& name : pelmora::test::ProgramDir().relative_path()) up += name.empty() ? "" : "../";
    const std::string climb = up + (planted / "planted.xml").relative_path().string();

    struct Case {
        std::string code;
        const char* serviceCode;
        const char* mode;
    };
    std::vector<Case> cases = {{climb, "0", "DRO_RESTORE_TEST"}, {climb, "258", "DRO_RESTORE"}};
    for (const std::string& code :
         {std::string("../../../../../../../../../../etc/passwd"), std::string(".."), std::string("a/b"),
          std::string("a\\b"), std::string("/etc/passwd"), std::string(""), std::string("vantrel.xml"),
          std::string("van trel"), std::string("vantrel\n"), std::string("%2e%2e"), std::string("C:vantrel"),
          std::string(32, 'a')}) {
        cases.push_back({code, "0", "DRO_RESTORE_TEST"});
        cases.push_back({code, "258", "DRO_RESTORE"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code + " " + c.mode);
        ReplyWindow window;
        EXPECT_EQ(RecoverClient("rpc_fake_patcher", window.Text().c_str(), "C:\\Games\\Vantrel", base_.c_str(),
                                c.code.c_str(), c.serviceCode, c.mode),
                  0);
        EXPECT_NE(LogText().find("[ERROR] Refused game code.."), std::string::npos) << LogText();
        EXPECT_TRUE(window.replies.empty());
        EXPECT_FALSE(fs::exists(out_)) << "the patcher was started";
        fs::remove(out_);
    }
    fs::remove_all(planted);
}

// The script's update/base reaches the patcher as its seven settings, the
// list and archive addresses on the update hosts; anything else starts
// nothing.
TEST_F(Recover, TheScriptsPatcherSettingsAreChecked) {
    AllowLoopback();
    std::ofstream(out_.string() + ".done").put('x');
    const std::vector<std::pair<std::string, std::string>> bases = {
        {"three", "vantrel.dro \"http://127.0.0.1/patch dir\" x=1"},
        {"evillist", "http://evil.example/list.dro http://127.0.0.1/v/ 127.0.0.1:7000 HKLM key CRC32 1"},
        {"evilbase", "http://127.0.0.1/list.dro https://evil.example/v/ 127.0.0.1:7000 HKLM key CRC32 1"},
        {"option", kBase + " --any-option"},
        {"words", "http://127.0.0.1/list.dro http://127.0.0.1/v/ 127.0.0.1:7000 HKLM two words CRC32 1"},
        {"empty", ""},
    };
    for (const auto& [code, base] : bases) {
        httpstub::Reply script;
        script.body = "<drovan><update><base>" + base + "</base></update></drovan>";
        server_.Route("/scripts/" + code + "/" + code + "_alpha_m.xml", script);
    }
    for (const auto& [code, base] : bases) {
        SCOPED_TRACE(code);
        ReplyWindow window;
        EXPECT_EQ(RecoverClient("rpc_fake_patcher", window.Text().c_str(), "C:\\Games\\Vantrel", base_.c_str(),
                                code.c_str(), "258", "DRO_RESTORE"),
                  0);
        EXPECT_NE(LogText().find("[ERROR] Refused update base.."), std::string::npos) << LogText();
        EXPECT_TRUE(window.replies.empty());
        EXPECT_FALSE(fs::exists(out_)) << "the patcher was started";
        fs::remove(out_);
    }
}

class Bean : public Recover {
protected:
    void ServeBean(httpstub::Reply program) {
        httpstub::Reply version;
        version.body = "<drovan><DrovanBean.exe>1.0.2.4</DrovanBean.exe></drovan>";
        server_.Route("/scripts/version.xml", version);
        server_.Route("/scripts/DrovanBean.exe", program);
    }
};

TEST_F(Bean, FetchesANewerCompanionAndStartsItFromArgv) {
    AllowLoopback();
    httpstub::Reply program;
    program.body = ReadFile(pelmora::test::ProgramDir() / "rpc_fake_patcher");
    ServeBean(program);
    std::ofstream(out_.string() + ".done").put('x');  // the companion may end at once
    const std::string base = base_ + "/";
    EXPECT_EQ(LaunchBean("vantrel", "member 1", "514", base.c_str()), 3);
    ASSERT_EQ(server_.RequestsFor("/scripts/version.xml").size(), 1u);
    EXPECT_EQ(server_.RequestsFor("/scripts/version.xml")[0].target, "/scripts/version.xml");
    const std::string companion = drovan::rpc::CompanionPath();
    EXPECT_EQ(ReadFile(companion), program.body);
    // The companion records its argv once it runs; wait for the file.
    for (int i = 0; i < 600 && !fs::exists(out_); ++i) usleep(100000);
    const auto argv = Lines(ReadFile(out_));
    const std::vector<std::string> expected = {
        companion, "H=&k22e=vantrel&k3e=member 1&pub10e=514&klii=" + base};
    EXPECT_EQ(argv, expected);
}

TEST_F(Bean, CutOrRefusedDownloadsAreNeverRun) {
    struct Case {
        const char* what;
        bool allow;
        int64_t dropAfter;
    };
    for (const Case& c : std::vector<Case>{{"connection cut", true, 1000}, {"host not allowed", false, -1}}) {
        AllowLoopback(c.allow);
        httpstub::Reply program;
        program.body = ReadFile(pelmora::test::ProgramDir() / "rpc_fake_patcher");
        program.dropAfterBytes = c.dropAfter;
        ServeBean(program);
        EXPECT_EQ(LaunchBean("vantrel", "m", "514", base_.c_str()), 3) << c.what;
        EXPECT_FALSE(fs::exists(drovan::rpc::CompanionPath())) << c.what;
        EXPECT_FALSE(fs::exists(drovan::rpc::CompanionPath() + ".part")) << c.what;
    }
}

TEST_F(Rpc, KestrinWindowMode) {
    const fs::path folder = plat::ResolvePath("C:\\Games\\Kestrin");
    fs::create_directories(folder);
    struct Case {
        const char* what;
        const char* document;
        int get;
        int set;
    };
    const std::vector<Case> cases = {
        {"value read and replaced", "<?xml version=\"1.0\"?>\n<config><graphics><fullscreen VALUE=\"1\"/></graphics></config>", 1, 0},
        {"value added", "<config><graphics><fullscreen/></graphics></config>", -4, 0},
        {"no fullscreen", "<config><graphics/></config>", -3, -3},
        {"no graphics", "<config/>", -2, -2},
        {"other root", "<options/>", -1, -1},
    };
    for (const auto& c : cases) {
        std::ofstream(folder / "config.xml") << c.document;
        EXPECT_EQ(GetWindowModeKestrin("config.xml", "C:\\Games\\Kestrin"), c.get) << c.what;
        EXPECT_EQ(SetWindowModeKestrin("config.xml", "C:\\Games\\Kestrin", "0"), c.set) << c.what;
        if (c.set == 0) {
            EXPECT_EQ(GetWindowModeKestrin("config.xml", "C:\\Games\\Kestrin"), 0) << c.what;
            const std::string text = ReadFile(folder / "config.xml");
            if (std::string(c.document).rfind("<?", 0) == 0) {
                EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?>\n", 0), 0u);
            }
        }
    }
    EXPECT_EQ(GetWindowModeKestrin("missing.xml", "C:\\Games\\Kestrin"), -1);
}

TEST_F(Rpc, KestrinWindowModeKeepsTheConfigurationWhole) {
    const fs::path folder = plat::ResolvePath("C:\\Games\\Kestrin");
    fs::create_directories(folder);
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
    const std::string pad = "<pad text=\"" + std::string(1100, 'p') + "\"/>";
    const struct {
        const char* what;
        std::string document;
    } cases[] = {
        {"one line", declaration + "<config><graphics><fullscreen value=\"1\"/></graphics></config>"},
        {"one line with a blank", declaration + " <config><graphics><fullscreen value=\"1\"/></graphics></config>\n"},
        {"first line past 1023 characters",
         declaration + "<config><graphics>" + pad + "<fullscreen value=\"1\"/></graphics></config>\n"},
        {"declaration on its own line", declaration + "\n<config>\n<graphics><fullscreen value=\"1\"/></graphics>\n</config>\n"},
    };
    for (const auto& c : cases) {
        std::ofstream(folder / "config.xml", std::ios::binary | std::ios::trunc) << c.document;
        EXPECT_EQ(SetWindowModeKestrin("config.xml", "C:\\Games\\Kestrin", "0"), 0) << c.what;
        EXPECT_EQ(GetWindowModeKestrin("config.xml", "C:\\Games\\Kestrin"), 0) << c.what;
        const std::string text = ReadFile(folder / "config.xml");
        EXPECT_EQ(text.rfind(declaration + "\n<config>", 0), 0u) << c.what << "\n" << text;
        EXPECT_EQ(text.find("<config", 1), text.rfind("<config")) << c.what << "\n" << text;  // one document
        EXPECT_EQ(text.find(pad.substr(0, 20)) == std::string::npos, c.document.find(pad) == std::string::npos)
            << c.what;
        CRpcXmlDoc doc;
        EXPECT_TRUE(doc.ParseText(text, "config")) << c.what;
    }
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);  // no working copy left behind

    // The name stays beneath the game folder: ".." and links out are not
    // followed, the file outside is left alone, and the answer is -1.
    const std::string outside = "<config><graphics><fullscreen value=\"7\"/></graphics></config>";
    std::ofstream(folder.parent_path() / "outside.xml") << outside;
    fs::create_symlink(folder.parent_path() / "outside.xml", folder / "linked.xml");
    for (const char* name : {"..\\outside.xml", "../outside.xml", "linked.xml"}) {
        EXPECT_EQ(GetWindowModeKestrin(name, "C:\\Games\\Kestrin"), -1) << name;
        EXPECT_EQ(SetWindowModeKestrin(name, "C:\\Games\\Kestrin", "0"), -1) << name;
    }
    EXPECT_EQ(ReadFile(folder.parent_path() / "outside.xml"), outside);
}

// The Kestrin helpers start only a program of the game's own folder, on
// the drives, with the page's texts as arguments (no shell in between).
class Kestrin : public Recover {
protected:
    void SetUp() override {
        Recover::SetUp();
        plat::DialogRecorder::ForceHeadless(true);
        plat::DialogRecorder::Reset();
        game_ = plat::ResolvePath("C:\\Games\\Kestrin");
        fs::create_directories(game_);
        fs::copy_file(pelmora::test::ProgramDir() / "rpc_fake_patcher", game_ / "AddOn.exe");
        std::ofstream(game_ / "readme.txt") << "not a program";
        marker_ = root_.path() / "ran";
    }
    void TearDown() override {
        plat::DialogRecorder::ForceHeadless(false);
        Recover::TearDown();
    }
    // What env would run: a shell that creates the marker. env -S reads its
    // text in its own quoting, where a quote and a backslash inside single
    // quotes are escaped; the shell takes the marker as "$0", whatever the
    // temporary folder's path holds.
    std::string ShellCommand() const {
        std::string marker = "'";
        for (char c : marker_.string())
            marker += c == '\'' || c == '\\' ? std::string("\\") + c : std::string(1, c);
        return "-S sh -c 'touch -- \"$0\"' " + marker + "'";
    }
    fs::path game_;
    fs::path marker_;
};

TEST_F(Kestrin, AddOnStartsFromTheGameFolderWithTheTextsAsData) {
    std::ofstream(out_.string() + ".done").put('x');  // the add-on may end at once
    EXPECT_EQ(RecoverKestrin("addon.exe", "a b; touch x", "C:\\Games\\Kestrin", "$(last) 'q'"), 0);
    for (int i = 0; i < 600 && !fs::exists(out_); ++i) usleep(100000);
    const std::vector<std::string> expected = {(game_ / "AddOn.exe").string(), "a b; touch x", "C:\\Games\\Kestrin",
                                               "$(last) 'q'"};
    EXPECT_EQ(Lines(ReadFile(out_)), expected);
}

// A page's call with a program or a folder other than the game's own runs
// nothing: the road call that climbed to the host's /usr/bin, and its kin.
TEST_F(Kestrin, OtherProgramsAreRefusedAndNothingRuns) {
    std::string climb;
    for (int i = 0; i < 14; ++i) climb += "..\\";
    const struct {
        const char* what;
        std::string program;
        std::string folder;
    } cases[] = {
        {"road call: relative folder to /usr/bin", "env", climb + "usr\\bin"},
        {"relative folder in slashes", "env", "../../../../../../../../../../../../../../usr/bin"},
        {"host folder spelled rooted", "env", "/usr/bin"},
        {"host folder, backslashes", "env", "\\usr\\bin"},
        {"program climbs out", climb + "usr\\bin\\env", "C:\\Games\\Kestrin"},
        {"program with a folder", "..\\Kestrin\\AddOn.exe", "C:\\Games\\Kestrin"},
        {"program rooted", "/usr/bin/env", "C:\\Games\\Kestrin"},
        {"program with a drive", "C:env", "C:\\Games\\Kestrin"},
        {"program not in the game folder", "env", "C:\\Games\\Kestrin"},
        {"a folder, not a file", ".", "C:\\Games"},
        {"climbing game folder", "env", "C:\\Games\\Kestrin\\" + climb + "usr\\bin"},
        {"UNC game folder", "AddOn.exe", "\\\\host\\share\\Kestrin"},
        {"empty name", "", "C:\\Games\\Kestrin"},
    };
    // Run by env, the command does make the marker, so its absence below
    // tells that nothing ran.
    ASSERT_EQ(std::system(("env " + pelmora::test::ShellQuoted(ShellCommand())).c_str()), 0);
    ASSERT_TRUE(fs::exists(marker_)) << ShellCommand();
    fs::remove(marker_);
    for (const auto& c : cases) {
        EXPECT_EQ(RecoverKestrin(c.program.c_str(), ShellCommand().c_str(), c.folder.c_str(), "x"), 0) << c.what;
        EXPECT_EQ(SetKestrinOption(c.program.c_str(), c.folder.c_str()), 0) << c.what;
    }
    // The message box of a failed option start is shown for each refusal.
    const auto boxes = plat::DialogRecorder::Records();
    ASSERT_EQ(boxes.size(), std::size(cases));
    EXPECT_EQ(boxes[0].text, "Failed to show the option interface. Please install the game again.");
    usleep(300000);  // a program started by mistake would have made its mark by now
    EXPECT_FALSE(fs::exists(marker_));
    EXPECT_FALSE(fs::exists(out_));
}

// SetWindowModeKestrin given a path to another program's file, under the
// temporary folder or the state root, by any spelling, writes nothing.
TEST_F(Kestrin, WindowModeNeverReachesHostFiles) {
    const std::string document = "<config><graphics><fullscreen value=\"1\"/></graphics></config>";
    pelmora::test::TempDir elsewhere;
    std::ofstream(elsewhere.path() / "config.xml") << document;
    std::ofstream(root_.path() / "config.xml") << document;
    std::string climb;
    for (int i = 0; i < 20; ++i) climb += "..\\";
    const std::string under = elsewhere.path().string();
    std::string backslashed = under;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    for (const std::string& folder :
         {under, backslashed, root_.path().string(), climb + under.substr(1), "C:\\" + climb + under.substr(1)}) {
        EXPECT_LT(SetWindowModeKestrin("config.xml", folder.c_str(), "0"), 0) << folder;
    }
    EXPECT_EQ(ReadFile(elsewhere.path() / "config.xml"), document);
    EXPECT_EQ(ReadFile(root_.path() / "config.xml"), document);
}

// A byte-order mark, a DOCTYPE, comments and CRLF line ends survive a
// window-mode change.
TEST_F(Rpc, KestrinWindowModeKeepsMarkDeclarationDoctypeAndLineEnds) {
    const fs::path folder = plat::ResolvePath("C:\\Games\\Kestrin");
    fs::create_directories(folder);
    const std::string bom = "\xEF\xBB\xBF";
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
    std::ofstream(folder / "config.xml", std::ios::binary)
        << bom << declaration << "\r\n<!DOCTYPE config>\r\n<!-- user settings -->\r\n"
        << "<config>\r\n<graphics><fullscreen value=\"1\"/></graphics>\r\n</config>\r\n";
    EXPECT_EQ(SetWindowModeKestrin("config.xml", "C:\\Games\\Kestrin", "0"), 0);
    const std::string text = ReadFile(folder / "config.xml");
    EXPECT_EQ(text.rfind(bom + declaration + "\r\n<!DOCTYPE config>\r\n<!-- user settings -->\r\n<config>", 0), 0u)
        << text;
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1) << text;
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        EXPECT_EQ(text[at - 1], '\r') << text;
    EXPECT_EQ(GetWindowModeKestrin("config.xml", "C:\\Games\\Kestrin"), 0);
}

TEST_F(Rpc, CheckQFInstall) {
    EXPECT_EQ(CheckQFInstall(), 4);
    plat::reg::SetString(plat::reg::kCurrentUser, "Software\\Pelmora.Com\\ENGLISH", "Other", "x");
    EXPECT_EQ(CheckQFInstall(), 5);
    plat::reg::SetString(plat::reg::kCurrentUser, "Software\\Pelmora.Com\\ENGLISH", "Home", "C:\\ozzo\\ENGLISH");
    EXPECT_EQ(CheckQFInstall(), 6);
    const fs::path game = plat::ResolvePath("C:\\ozzo\\ENGLISH\\u_qf");
    fs::create_directories(game);
    std::ofstream(game / "vantrel.exe").put('x');
    EXPECT_EQ(CheckQFInstall(), 3);
    EXPECT_EQ(plat::reg::GetString(plat::reg::kCurrentUser, drovan::rpc::kVantrelMakerKey, "installPath"),
              "C:\\ozzo\\ENGLISH\\u_qf");
    fs::remove(game / "vantrel.exe");
    EXPECT_EQ(CheckQFInstall(), 3);  // the maker's key now answers alone
}

}  // namespace
