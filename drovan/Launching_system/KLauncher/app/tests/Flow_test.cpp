// The launcher's work objects against a recording host: script calls,
// the installer and the updater.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "FakeHost.h"
#include "httpstub.h"
#include "klapp/App.h"
#include "klapp/Installer.h"
#include "klapp/ScriptCalls.h"
#include "klapp/Updater.h"
#include "klcore/KLArgParser.h"
#include "klcore/KLLog.h"
#include "klcore/KLSettings.h"
#include "klcore/LaunchScript.h"
#include "plat/file.h"
#include "plat/inet.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "testfiles.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

using pelmora::test::ReadAll;
using pelmora::test::WriteAll;

void CopyProgram(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
}

bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A parser with a script loaded from text and the folders of a test.
class FlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temp_);
        kl::OpenLog(temp_.string(), false);
        // The loopback stub serves plain http.
        plat::reg::SetString(plat::reg::kLocalMachine, kl::kSettingsKey, kl::kScriptHostsValue, "127.0.0.1");
        plat::reg::SetDword(plat::reg::kLocalMachine, kl::kSettingsKey, plat::fetch::kAllowPlainHttpValue, 1);
    }
    void TearDown() override { kl::ResetLog(); }
    void Load(const std::string& body) {
        const std::string xml = "<?xml version=\"1.0\"?>\n<drovan><name>T</name><setting><downfolder>" +
                                sharedText_ + "</downfolder></setting>" + body + "</drovan>";
        ASSERT_EQ(parser_.Script()->LoadFromMemory(xml), 1);
        parser_.SetBaseFolder(baseText_);
    }
    std::string Log() { return ReadAll(kl::LogPath()); }
    std::string Check() const {
        return "<check key=\"HKCU\" subkey=\"Software\\Demo\"><folder>Folder</folder><file>File</file></check>";
    }

    pelmora::test::ScopedStateRoot root_;
    fs::path temp_ = root_.path() / "temp";
    // The script's folders and the game folder it writes to the registry
    // come from outside: drive paths, as a script names them.
    fs::path shared_ = root_.path() / "drives" / "c" / "shared";
    fs::path base_ = root_.path() / "drives" / "c" / "base";
    fs::path game_ = root_.path() / "drives" / "c" / "game";
    const std::string sharedText_ = "C:\\shared";
    const std::string baseText_ = "C:\\base";
    const std::string gameText_ = "C:\\game";
    CKLArgParser parser_;
    kltest::FakeHost host_;
    kltest::ActionLog actions_;
};

// ---- script calls -----------------------------------------------------------

class ScriptCallsTest : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        setenv("KLAPP_RPC_LOG", rpcLog_.string().c_str(), 1);
        CopyProgram(KLAPP_RPC_STUB, base_ / "librpcstub.so");
    }
    void TearDown() override {
        unsetenv("KLAPP_RPC_LOG");
        FlowTest::TearDown();
    }
    fs::path rpcLog_ = root_.path() / "rpc.txt";
};

TEST_F(ScriptCallsTest, LibraryResultsAndParameters) {
    Load("<rpc><OnInitialize>"
         "<run type=\"dll\" module=\"rpcstub.dll\" func=\"Fatal\" option=\"w\"/>"
         "<run type=\"dll\" module=\"rpcstub.dll\" func=\"Missing\" option=\"w\"/>"
         "<run type=\"dll\" module=\"rpcstub.dll\" func=\"Refuse\" option=\"w\"/>"
         "<run type=\"dll\" module=\"rpcstub.dll\" func=\"Seven\" option=\"w\">"
         "<param>1</param><param>2</param><param>3</param><param>4</param><param>5</param><param>6</param>"
         "<param>$(uitype)</param></run>"
         "<run type=\"dll\" module=\"rpcstub.dll\" func=\"Seven\" option=\"w\">"
         "<param>1</param><param>2</param><param>3</param><param>4</param><param>5</param><param>6</param>"
         "<param>7</param><param>8</param></run>"
         "<run type=\"dll\" module=\"rpcstub.dll\" func=\"Two\"><param>a</param><param>b</param></run>"
         "<run type=\"dll\" module=\"rpcstub.dll\" func=\"Fatal\" option=\"WMT\"/>"
         "<run module=\"rpcstub.dll\"/>"
         "<run type=\"com\"/>"
         "</OnInitialize></rpc>");
    kl::ScriptCalls calls(&parser_, &host_);
    EXPECT_EQ(calls.RunRpcGroup("OnInitialize"), 1);
    EXPECT_EQ(calls.RunRpcGroup("OnMissing"), 0);
    calls.WaitForCalls();
    const std::string log = Log();
    // -1 and a missing export give the same lines.
    EXPECT_EQ(Count(log, "[WARNING] Fatal error occurred when execute function. dll = rpcstub.dll, function = Fatal"), 2u);
    EXPECT_EQ(Count(log, "[WARNING] Fatal error occurred when execute function. dll = rpcstub.dll, function = Missing"), 1u);
    EXPECT_NE(log.find("[WARNING] RPC callee reported error statement. dll = rpcstub.dll, function = Refuse"),
              std::string::npos);
    EXPECT_NE(log.find("result of Refuse is 0"), std::string::npos);
    EXPECT_NE(log.find("result of Seven is 5"), std::string::npos);
    EXPECT_NE(log.find("result of Two is 9"), std::string::npos);
    EXPECT_NE(log.find("[WARNING] RPC : Too many parameters. dll = rpcstub.dll, function = Seven"), std::string::npos);
    EXPECT_NE(log.find("[WARNING] Syntax error. There is no <type> tag in RPC script"), std::string::npos);
    EXPECT_NE(log.find("[WARNING] RPC : No support type, com"), std::string::npos);
    const std::string rpc = ReadAll(rpcLog_);
    EXPECT_EQ(Count(rpc, "Seven "), 1u);  // the item with 8 parameters never ran
    EXPECT_NE(rpc.find("Seven 1|2|3|4|5|6|core"), std::string::npos);
    EXPECT_NE(rpc.find("Two a|b"), std::string::npos);
    // Upper-case letters switch nothing on: no box, no end.
    EXPECT_TRUE(host_.messages.empty());
    EXPECT_EQ(host_.terminated.load(), 0);
}

TEST_F(ScriptCallsTest, OptionsAndRefusedLibraries) {
    const fs::path outside = root_.path() / "elsewhere" / "librpcstub.so";
    CopyProgram(KLAPP_RPC_STUB, outside);
    Load("<rpc><G>"
         "<run type=\"dll\" module=\"rpcstub.dll\" func=\"Fatal\" option=\"wm\"/>"
         "<run type=\"dll\" module=\"" + outside.string() + "\" func=\"Refuse\" option=\"wmt\"/>"
         "<run type=\"dll\" module=\"rpcstub.dll\" func=\"Refuse\" option=\"wt\"/>"
         "</G></rpc>");
    kl::ScriptCalls calls(&parser_, &host_);
    calls.RunRpcGroup("G");
    EXPECT_EQ(host_.messages, (std::vector<std::string>{"Fatal error occurred when execute function", "Fail to load dll"}));
    EXPECT_EQ(host_.terminated.load(), 2);
    const std::string log = Log();
    EXPECT_NE(log.find("[ERROR] RPC Termination. Fail to load library " + outside.string()), std::string::npos);
    EXPECT_NE(log.find("[ERROR] RPC Termination. RPC callee reported error statement."), std::string::npos);
    EXPECT_EQ(ReadAll(rpcLog_).find("Refuse\n"), ReadAll(rpcLog_).rfind("Refuse\n"));  // one call: the one inside
}

TEST_F(ScriptCallsTest, ProgramsButtonsAndInsideActions) {
    CopyProgram(KLAPP_GAME, shared_ / "klportal_game");
    Load("<rpc><G>"
         "<run type=\"exe\" module=\"klportal_game\" where=\"$(p2psharedfolder)\" "
         "argument=\"-s $(gamestring) &quot;a b&quot; ;rm\"/>"
         "<run type=\"exe\" module=\"/bin/true\" option=\"m\"/>"
         "<run type=\"button\" text=\"Home\" set=\"DISABLE\"/>"
         "<run type=\"button\" text=\"Nowhere\" set=\"hide\"/>"
         "<run type=\"button\" text=\"Home\" set=\"blink\"/>"
         "<run type=\"inside\" action=\"changeUI\" param=\"multicasual\"/>"
         "<run type=\"inside\" action=\"changeui\" param=\"wide\"/>"
         "<run type=\"inside\" action=\"keepAlive\" param=\"5\"/>"
         "<run type=\"inside\" action=\"changeBanner\" param=\"http://127.0.0.1/b\"/>"
         "<run type=\"inside\" action=\"fly\"/>"
         "</G></rpc>");
    kl::ScriptCalls calls(&parser_, &host_);
    calls.RunRpcGroup("G");
    // The argument is not expanded and reaches the program as argv, never
    // through a shell.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(shared_ / "started.txt") && fs::file_size(shared_ / "started.txt") > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ReadAll(shared_ / "started.txt"), "-s\n$(gamestring)\na b\n;rm\n");
    // A program outside the game, base and download folders is refused.
    EXPECT_EQ(host_.messages, std::vector<std::string>{"Some error occurred when execute module"});
    EXPECT_EQ(host_.actions, (std::vector<std::string>{"enable Home 0", "show Nowhere 0", "ui 1", "keepalive 5",
                                                       "page http://127.0.0.1/b"}));
    const std::string log = Log();
    EXPECT_NE(log.find("[WARNING] Fail to execute /bin/true"), std::string::npos);
    EXPECT_NE(log.find("Undefined action command \"hide\" to \"Nowhere\""), std::string::npos);
    EXPECT_NE(log.find("Undefined action command \"blink\" to \"Home\""), std::string::npos);
    EXPECT_NE(log.find("[WARNING] un-recognized parameter : wide"), std::string::npos);
    EXPECT_NE(log.find("[INFORM] Keep Alive is activated. Remained Time is 5 sec."), std::string::npos);
    EXPECT_NE(log.find("[WARNING] No support inside action \"fly\""), std::string::npos);
}

// A script's program path, folder or working folder that climbs out of the
// drives or names a host folder starts nothing, whatever the spelling.
TEST_F(ScriptCallsTest, HostilePathsStartNothing) {
    const fs::path elsewhere = root_.path() / "elsewhere";
    CopyProgram(KLAPP_GAME, elsewhere / "klportal_game");
    CopyProgram(KLAPP_GAME, shared_ / "klportal_game");
    const std::string host = elsewhere.string();
    const struct {
        std::string module, where;
    } cases[] = {
        {"klportal_game", "$(p2psharedfolder)\\..\\..\\..\\..\\elsewhere"},
        {"klportal_game", "..\\..\\..\\elsewhere"},
        {"klportal_game", "../../../elsewhere"},
        {"klportal_game", host},
        {"..\\..\\..\\elsewhere\\klportal_game", ""},
        {"..\\klportal_game", ""},
        {host + "/klportal_game", ""},
        {"\\\\host\\share\\klportal_game", ""},
        {"/etc/x", ""},
    };
    for (const auto& c : cases) {
        Load("<rpc><G><run type=\"exe\" module=\"" + c.module + "\"" +
             (c.where.empty() ? std::string() : " where=\"" + c.where + "\"") + " argument=\"x\"/></G></rpc>");
        kl::ScriptCalls calls(&parser_, &host_);
        calls.RunRpcGroup("G");
    }
    EXPECT_EQ(Count(Log(), "[WARNING] Fail to execute"), std::size(cases)) << Log();
    EXPECT_FALSE(fs::exists(elsewhere / "started.txt"));
    EXPECT_FALSE(fs::exists(shared_ / "started.txt"));
}

// The download folder a script names is on the drives: a climbing one is
// refused and made nowhere, a rooted one lands on drive C.
TEST_F(ScriptCallsTest, ScriptFoldersStayOnTheDrives) {
    const struct {
        std::string down;
        fs::path made;  // empty: refused
    } cases[] = {
        {"..\\..\\..\\escaped\\x", {}},
        {"C:\\..\\..\\escaped", {}},
        {"/etc/pelmora-x", root_.path() / "drives/c/etc/pelmora-x"},
        {root_.path().string() + "/escaped", root_.path() / "drives/c" / root_.path().relative_path() / "escaped"},
        {"D:\\dl", root_.path() / "drives/d/dl"},
    };
    for (const auto& c : cases) {
        CKLArgParser parser;
        ASSERT_EQ(parser.Script()->LoadFromMemory("<drovan><setting><downfolder>" + c.down +
                                                  "</downfolder></setting></drovan>"),
                  1);
        EXPECT_EQ(parser.SharedFolder(), c.made.empty() ? std::string() : c.down) << c.down;
        if (!c.made.empty()) {
            EXPECT_TRUE(fs::is_directory(c.made)) << c.down;
        }
    }
    EXPECT_FALSE(fs::exists(root_.path() / "escaped"));
    EXPECT_FALSE(fs::exists(root_.path().parent_path() / "escaped"));
    EXPECT_FALSE(fs::exists("/etc/pelmora-x"));
}

TEST_F(ScriptCallsTest, ButtonRunsItsFirstRun) {
    Load("<ui><buttons><button text=\"Home\" width=\"60\" height=\"20\">"
         "<run type=\"inside\" action=\"changeBanner\" param=\"first\"/>"
         "<run type=\"inside\" action=\"changeBanner\" param=\"second\"/></button>"
         "<button text=\"Other\"><run type=\"inside\" action=\"changeBanner\" param=\"other\"/></button>"
         "</buttons></ui>");
    kl::ScriptCalls calls(&parser_, &host_);
    calls.RunButtonAction("HOME");
    calls.RunButtonAction("Unknown");
    EXPECT_EQ(host_.actions, std::vector<std::string>{"page first"});
}

// ---- updater: patcher --------------------------------------------------------

class PatcherTest : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        CopyProgram(KLAPP_PATCHER, base_ / "klportal_patcher");
        fs::create_directories(game_);
        plat::reg::SetString(plat::reg::kCurrentUser, "Software\\Demo", "Folder", gameText_);
        host_.frameWindow = 4242;
    }
};

TEST_F(PatcherTest, WindowLessPatcherFailsAfter31Polls) {
    Load(Check() + "<update type=\"wendway\"><source>klportal_patcher</source><base>nowindow $(uitype)</base>"
         "<reg key=\"HKCU\" subkey=\"Software\\Demo\" name=\"Updated\" value=\"yes\"/></update>");
    kl::CKLUpdater updater(&parser_, &host_);
    updater.AddListener(&actions_);
    updater.SetPollInterval(5);
    updater.run();
    EXPECT_EQ(actions_.Names(),
              (std::vector<std::string>{"CKLUpdater_updatestart", "CKLUpdater_UnexpectedWendwayTermination"}));
    EXPECT_EQ(updater.Misses(), 30);  // the 31st window-less pass fires
    EXPECT_EQ(host_.patcherPid.load(), updater.PatcherPid());
    // {program, window id, game folder, update base} as four arguments.
    ASSERT_TRUE(WaitFor([&] { return ReadAll(game_ / "patcher_args.txt").find("core\n") != std::string::npos; }));
    EXPECT_EQ(ReadAll(game_ / "patcher_args.txt"),
              (base_ / "klportal_patcher").string() + "\n4242\n" + gameText_ + "\nnowindow core\n");
    // The update registry values are written after the patcher's run either way.
    EXPECT_EQ(plat::reg::GetString(plat::reg::kCurrentUser, "Software\\Demo", "Updated").value_or(""), "yes");
    auto p = plat::Process::Open(updater.PatcherPid());
    if (p) p->Terminate(0);
}

TEST_F(PatcherTest, EndRecordStopsThePoll) {
    Load(Check() + "<update type=\"wendway\"><source>klportal_patcher</source><base>blink</base></update>");
    kl::CKLUpdater updater(&parser_, &host_);
    updater.SetPollInterval(5);
    std::thread marker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        updater.MarkPatcherEnded();
    });
    updater.AddListener(&actions_);
    updater.run();
    marker.join();
    EXPECT_EQ(actions_.Names(), std::vector<std::string>{"CKLUpdater_updatestart"});
    auto p = plat::Process::Open(updater.PatcherPid());
    if (p) p->Terminate(0);
}

TEST_F(PatcherTest, PatcherOutsideTheBaseFolderIsRefused) {
    Load(Check() + "<update type=\"wendway\"><source>..\\klportal_patcher</source><base>x</base></update>");
    kl::CKLUpdater updater(&parser_, &host_);
    updater.run();
    EXPECT_EQ(host_.Boxes(), std::vector<int>{-3100});
    EXPECT_EQ(host_.terminated.load(), 1);
    // The log names the patcher and why it was refused, not a system error.
    EXPECT_NE(Log().find("[ERROR] Refused patcher ..\\klportal_patcher: "), std::string::npos) << Log();
    EXPECT_EQ(Log().find("Some Problem occurs"), std::string::npos) << Log();
}

// A game folder the script wrote to the registry that climbs out of the
// drives, or has no drive letter, never reaches the patcher.
TEST_F(PatcherTest, GameFolderOffTheDrivesStartsNoPatcher) {
    const std::string folders[] = {"..\\..\\..\\..\\etc\\x", "/etc/x", game_.string(), "\\\\host\\share",
                                   "C:\\..\\..\\srv"};
    for (const std::string& folder : folders) {
        plat::reg::SetString(plat::reg::kCurrentUser, "Software\\Demo", "Folder", folder);
        Load(Check() + "<update type=\"wendway\"><source>klportal_patcher</source><base>x</base></update>");
        kl::CKLUpdater updater(&parser_, &host_);
        updater.run();
        EXPECT_NE(Log().find("[ERROR] Refused patcher klportal_patcher: the game folder " + folder), std::string::npos)
            << folder << ": " << Log();
    }
    EXPECT_EQ(host_.Boxes(), std::vector<int>(5, -3100));
    EXPECT_FALSE(fs::exists(game_ / "patcher_args.txt"));
}

// ---- updater: QIV -------------------------------------------------------------

class QivTest : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        // Quoted: the build's folder may hold blanks and quotes.
        ASSERT_EQ(std::system((pelmora::test::ShellQuoted(KLAPP_PATCH_DEMO) + " --make-fixture " +
                               pelmora::test::ShellQuoted(fixture_.string()) + " >/dev/null")
                                  .c_str()),
                  0);
        fs::create_directories(game_.parent_path());
        fs::rename(fixture_ / "game", game_);
        for (const auto& entry : fs::recursive_directory_iterator(fixture_ / "server")) {
            if (!entry.is_regular_file()) continue;
            httpstub::Reply reply;
            reply.body = ReadAll(entry.path());
            server_.Route("/up/" + fs::relative(entry.path(), fixture_ / "server").generic_string(), reply);
        }
        httpstub::Reply list;
        list.body = ReadAll(fixture_ / "list.qiv");
        server_.Route("/list.qiv", list);
        plat::reg::SetString(plat::reg::kCurrentUser, "Software\\Demo", "Folder", gameText_);
    }
    void Restore() {
        httpstub::Reply list, program;
        list.body = ReadAll(fixture_ / "list.qiv");
        server_.Route("/list.qiv", list);
        program.body = ReadAll(fixture_ / "server" / "bin" / "game.exe.zip");
        server_.Route("/up/bin/game.exe.zip", program);
    }
    void LoadQiv() {
        Load(Check() + "<update><source>" + server_.Url("/list.qiv") + "</source><base>" + server_.Url("/up") +
             "</base><reg key=\"HKCU\" subkey=\"Software\\Demo\" name=\"Updated\" value=\"yes\"/></update>");
    }
    std::optional<std::string> Updated() {
        return plat::reg::GetString(plat::reg::kCurrentUser, "Software\\Demo", "Updated");
    }
    // Runs an update that must fail with `box` and end the launcher.
    void RunFailing(int box) {
        kltest::FakeHost host;
        kltest::ActionLog actions;
        kl::CKLUpdater updater(&parser_, &host);
        updater.AddListener(&actions);
        updater.run();
        EXPECT_EQ(host.Boxes(), std::vector<int>{box});
        EXPECT_EQ(host.terminated.load(), 1);
        for (const std::string& name : actions.Names()) EXPECT_NE(name, "CKLUpdater_completed");
        EXPECT_FALSE(Updated().has_value());
    }
    // What a failed update must not leave: downloads, package working
    // copies, archives or extracted entities in the game folder.
    std::vector<std::string> Leftovers() {
        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
            const std::string name = e.path().filename().string();
            if (e.path().extension() == ".download" || name.rfind("tpk-", 0) == 0) left.push_back(e.path().string());
        }
        for (const auto& e : fs::recursive_directory_iterator(game_)) {
            const bool entity = e.path().string().find("__tpk_entity") != std::string::npos;
            if (e.is_regular_file() && (e.path().extension() == ".zip" || entity)) left.push_back(e.path().string());
        }
        return left;
    }
    // Every entry of a tree: files with their content, links with their target.
    static std::map<std::string, std::string> Tree(const fs::path& dir) {
        std::map<std::string, std::string> tree;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            const std::string rel = fs::relative(e.path(), dir).generic_string();
            if (e.is_symlink()) tree[rel] = "-> " + fs::read_symlink(e.path()).string();
            else if (e.is_regular_file()) tree[rel] = ReadAll(e.path());
            else tree[rel] = "folder";
        }
        return tree;
    }
    fs::path fixture_ = root_.path() / "fixture";
    httpstub::Server server_;
};

TEST_F(QivTest, UpdatesTheGame) {
    LoadQiv();
    kl::CKLUpdater updater(&parser_, &host_);
    updater.AddListener(&actions_);
    updater.run();
    EXPECT_EQ(actions_.Names(), (std::vector<std::string>{"CKLUpdater_updatestart", "CKLUpdater_qivupdate",
                                                          "CKLUpdater_completed"}));
    EXPECT_EQ(host_.Boxes(), std::vector<int>{});
    EXPECT_EQ(ReadAll(game_ / "bin" / "game.exe"), "new program!");
    EXPECT_EQ(fs::file_size(game_ / "bin" / "big.dat"), 1200005u);  // partitions joined by Finish
    EXPECT_EQ(Updated().value_or(""), "yes");
}

static httpstub::Reply NotFound() {
    httpstub::Reply r;
    r.status = 404;
    return r;
}

TEST_F(QivTest, FailuresStopWithoutCompletion) {
    struct Case {
        const char* what;
        std::function<void(httpstub::Server&)> spoil;
        int box;
    };
    const std::string packageBefore = ReadAll(game_ / "data" / "p.tpk");
    const Case cases[] = {
        {"list missing", [](httpstub::Server& s) { s.Route("/list.qiv", NotFound()); }, -3000},
        {"file missing", [](httpstub::Server& s) { s.Route("/up/bin/game.exe.zip", NotFound()); }, -3001},
        {"file broken",
         [](httpstub::Server& s) {
             httpstub::Reply r;
             r.body = "not a zip archive";
             s.Route("/up/bin/game.exe.zip", r);
         },
         -3002},
        {"second entity broken (the first one was extracted)",
         [](httpstub::Server& s) {
             httpstub::Reply r;
             r.body = "not a zip archive";
             s.Route("/up/__tpk_entity/data/p.tpk_tpk/new^one.txt.zip", r);
         },
         -3002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Restore();
        c.spoil(server_);
        LoadQiv();
        kltest::FakeHost host;
        kltest::ActionLog actions;
        kl::CKLUpdater updater(&parser_, &host);
        updater.AddListener(&actions);
        updater.run();
        EXPECT_EQ(host.Boxes(), std::vector<int>{c.box});
        EXPECT_EQ(host.terminated.load(), 1);
        for (const std::string& name : actions.Names()) EXPECT_NE(name, "CKLUpdater_completed");
        EXPECT_FALSE(Updated().has_value());
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
        EXPECT_EQ(ReadAll(game_ / "data" / "p.tpk"), packageBefore);
    }
}

// The update's list and downloads wait in the launcher's temporary folder
// under names made of the game code, which the launch argument (from a
// page) carries: a code that climbs out of that folder, is rooted, names a
// drive or a network share fetches nothing and writes nothing; a plain code
// updates the game.
TEST_F(QivTest, GameCodeKeepsTheUpdateFilesInTheTemporaryFolder) {
    const fs::path victim = root_.path() / "victim";
    fs::create_directories(victim);
    struct Case {
        std::string code;
        bool updates;
    };
    const Case cases[] = {
        {"..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\etc\\x", false},
        {"../../../../../../../../../../../../../../tmp/x", false},
        {"..\\..\\..\\game\\bin\\game", false},
        {"x\\..\\../victim", false},
        {(victim / "x").string(), false},
        {"C:\\game\\bin\\x", false},
        {"\\\\host\\share\\x", false},
        {"demo", true},  // last: the refusals see no "Updated" value
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Restore();
        const fs::path pristine = root_.path() / "pristine";
        fs::remove_all(pristine);
        fs::copy(game_, pristine, fs::copy_options::recursive);
        const size_t listRequests = server_.RequestsFor("/list.qiv").size();
        ASSERT_EQ(parser_.ParseArgument("pelmora://x?k22e=" + c.code + "&k3e=m&klii=" + server_.Url("/s") +
                                        "&pub10e=514"),
                  0);
        ASSERT_EQ(parser_.GameCode(), c.code);
        LoadQiv();
        if (c.updates) {
            kltest::FakeHost host;
            kl::CKLUpdater updater(&parser_, &host);
            updater.run();
            EXPECT_EQ(host.Boxes(), std::vector<int>{});
            EXPECT_EQ(ReadAll(game_ / "bin" / "game.exe"), "new program!");
            EXPECT_EQ(Updated().value_or(""), "yes");
        } else {
            RunFailing(-3000);
            EXPECT_EQ(server_.RequestsFor("/list.qiv").size(), listRequests);
            EXPECT_NE(Log().find("[ERROR] Refused update list file for the game code " + c.code), std::string::npos);
            EXPECT_EQ(Tree(game_), Tree(pristine));
        }
        EXPECT_TRUE(fs::is_empty(victim));
        for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
            if (e.path().extension() != ".qiv" || e.path().parent_path() == fixture_) continue;
            EXPECT_EQ(e.path().parent_path(), plat::TempDir() / "drovan") << e.path();
        }
        fs::remove_all(game_);
        fs::copy(pristine, game_, fs::copy_options::recursive);
    }
}

// An answer that is no list fails the update with the list's box and its
// reason in the log, never "nothing to update" and the game started as it
// was; a list announced past the cap for lists is refused before its first
// byte. No list file is left behind.
TEST_F(QivTest, AnAnswerThatIsNoListFailsTheUpdate) {
    const std::string list = ReadAll(fixture_ / "list.qiv");
    struct Case {
        const char* what;
        httpstub::Reply reply;
        const char* logged;
    } cases[] = {
        {"an error page", {}, "no header key and no folder line"},
        {"a compressed list", {}, "zero byte"},
        {"a list past the cap for lists", {}, "a list or configuration file may hold"},
    };
    cases[0].reply.body = "<html>\r\n<head><title>Error</title></head>\r\n<body>Try later.</body>\r\n</html>\r\n";
    cases[1].reply.body = std::string("\x1f\x8b\x08\x08\x00\x00\x00\x00\x00\x03list.qiv\0", 19) + list;
    cases[2].reply.generatedSize = plat::inet::kSmallFileCap + 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.Route("/list.qiv", c.reply);
        LoadQiv();
        RunFailing(-3000);
        EXPECT_EQ(ReadAll(game_ / "bin" / "game.exe"), "old program");
        EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
        for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
            if (e.path().parent_path() == fixture_) continue;
            EXPECT_NE(e.path().extension(), ".qiv") << e.path();
            EXPECT_FALSE(plat::IsReplaceWorkingName(e.path().filename().string())) << e.path();
        }
    }
}

// A folder of the game that is a link, to a place outside the state root or
// to another folder of the game, fails the update before anything is
// written, through it or anywhere else.
TEST_F(QivTest, LinkedFolderFailsTheUpdateAndWritesNothing) {
    pelmora::test::TempDir outside;
    const fs::path pristine = root_.path() / "pristine";
    fs::copy(game_, pristine, fs::copy_options::recursive);
    const fs::path targets[] = {outside.path() / "bin", game_ / "elsewhere"};
    for (const fs::path& target : targets) {
        SCOPED_TRACE(target.string());
        fs::remove_all(game_);
        fs::copy(pristine, game_, fs::copy_options::recursive);
        fs::rename(game_ / "bin", target);
        fs::create_directory_symlink(target, game_ / "bin");
        const auto gameBefore = Tree(game_), targetBefore = Tree(target);
        Restore();
        LoadQiv();
        RunFailing(-3001);
        EXPECT_EQ(Tree(target), targetBefore);
        EXPECT_EQ(Tree(game_), gameBefore);
        EXPECT_NE(Log().find("[ERROR] QIV update refused"), std::string::npos);
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
        fs::remove_all(target);
    }
}

// The list declares the program's archive as 1 byte: neither a bigger
// valid archive nor 16 MiB of data is taken.
TEST_F(QivTest, DownloadPastItsDeclaredSizeFails) {
    std::string list = ReadAll(fixture_ / "list.qiv");
    const size_t line = list.find("game.exe,");
    ASSERT_NE(line, std::string::npos);
    size_t field = line;
    for (int i = 0; i < 3; ++i) field = list.find(',', field) + 1;  // the download size
    list.replace(field, list.find(',', field) - field, "1");
    const std::string archive = ReadAll(fixture_ / "server" / "bin" / "game.exe.zip");
    const std::string bodies[] = {archive, std::string(16u << 20, 'z')};
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.size());
        httpstub::Reply listReply, big;
        listReply.body = list;
        server_.Route("/list.qiv", listReply);
        big.body = body;
        server_.Route("/up/bin/game.exe.zip", big);
        LoadQiv();
        RunFailing(-3001);
        EXPECT_EQ(ReadAll(game_ / "bin" / "game.exe"), "old program");
        EXPECT_NE(Log().find("is larger than the 1 bytes the update list declares"), std::string::npos);
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
}

TEST(CLockTest, NullLockThrowsAndListsCount) {
    EXPECT_THROW(kl::CLock(nullptr), std::invalid_argument);
    std::mutex lock;
    kl::CBDownloadList list(&lock);
    for (int size : {10, 20, 30}) {
        auto item = std::make_unique<klpatch::CBDownloadFileInfo>();
        item->size = size;
        item->localPath = "p" + std::to_string(size);
        list.Append(std::move(item));
    }
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.TotalSize(), 60u);
    EXPECT_TRUE(list.ContainsLocalPath("p20"));
    EXPECT_EQ(list.Next()->size, 10);
    EXPECT_EQ(list.Next()->size, 20);
    EXPECT_EQ(list.StepBack(), 1);
    EXPECT_EQ(list.ItemAt(3), nullptr);
    list.Reset();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.TotalSize(), 0u);
    kl::CBApplyList apply(&lock);
    klpatch::CBApplyFileInfo a, b;
    apply.Append(&a);
    apply.Append(&b);
    EXPECT_EQ(apply.TakeFirst(), &a);
    EXPECT_EQ(apply.Count(), 1);
    EXPECT_EQ(apply.ItemAt(5), nullptr);
}

// ---- installer ------------------------------------------------------------------

class InstallerTest : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        plat::reg::SetString(plat::reg::kLocalMachine, kl::kSettingsKey, kl::kScriptHostsValue, "127.0.0.1");
        Serve("/dl/setup", ReadAll(KLAPP_SETUP));
        Serve("/dl/game", ReadAll(KLAPP_GAME));
    }
    void Serve(const std::string& path, const std::string& body) {
        httpstub::Reply r;
        r.body = body;
        server_.Route(path, r);
    }
    std::string Reg() const {
        return "<reg key=\"HKCU\" subkey=\"Software\\Demo\" name=\"Folder\" value=\"" + gameText_ +
               "\"/><reg key=\"HKCU\" subkey=\"Software\\Demo\" name=\"File\" value=\"klportal_game\"/>";
    }
    void Run(kl::CKLInstaller& installer) {
        installer.AddListener(&actions_);
        installer.SetWatchTiming(20, 20000);
        installer.run();
    }
    httpstub::Server server_;
};

TEST_F(InstallerTest, PackageFollowsTheInstallersCopy) {
    Serve("/dl/setup.txt", "target=" + game_.string() + "\nprogram=klportal_game\nfrom=game\nrelaunch=1\nwindow_ms=1500\n");
    Load(Check() + "<install type=\"package\"><url>" + server_.Url("/dl/setup") + "</url><url>" +
         server_.Url("/dl/game") + "</url><url>" + server_.Url("/dl/setup.txt") + "</url><exe>setup</exe>" + Reg() +
         "</install>");
    kl::CKLInstaller installer(&parser_, &host_);
    Run(installer);
    EXPECT_EQ(host_.Boxes(), std::vector<int>{});
    EXPECT_EQ(actions_.Names(), (std::vector<std::string>{"CKLInstaller_downloadstart", "CKLInstaller_downloadend",
                                                          "CKLInstaller_runinstaller", "CKLInstaller_setupcompleted"}));
    // The started installer showed no window; its copy of the same name did.
    EXPECT_NE(installer.WatchedProcess(), 0u);
    EXPECT_TRUE(fs::exists(game_ / "klportal_game"));
    EXPECT_EQ(plat::reg::GetString(plat::reg::kCurrentUser, "Software\\Demo", "File").value_or(""), "klportal_game");
    EXPECT_TRUE(parser_.Script()->IsGameInstalled());
}

TEST_F(InstallerTest, SingleInstallerTakesTheFirstUrlOnly) {
    WriteAll(shared_ / "setup.txt", "window_ms=1500\n");
    Load(Check() + "<install><url>" + server_.Url("/dl/setup") + "</url><url>" + server_.Url("/dl/game") +
         "</url><url>" + server_.Url("/dl/other") + "</url></install>");
    kl::CKLInstaller installer(&parser_, &host_);
    Run(installer);
    EXPECT_EQ(host_.Boxes(), std::vector<int>{});
    EXPECT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(actions_.Names().back(), "CKLInstaller_setupcompleted");
}

TEST_F(InstallerTest, WatchEndsAfterItsLimit) {
    // Nothing is downloaded; the program already there never shows a window.
    host_.noDownload = true;
    CopyProgram(KLAPP_GAME, shared_ / "setup");
    Load(Check() + "<install><url>" + server_.Url("/dl/setup") + "</url>" + Reg() + "</install>");
    kl::CKLInstaller installer(&parser_, &host_);
    installer.AddListener(&actions_);
    installer.SetWatchTiming(10, 300);
    installer.run();
    EXPECT_TRUE(server_.Requests().empty());
    EXPECT_EQ(host_.Boxes(), std::vector<int>{-4000});
    EXPECT_EQ(host_.terminated.load(), 1);
    EXPECT_FALSE(plat::reg::GetString(plat::reg::kCurrentUser, "Software\\Demo", "File").has_value());
}

// An installer from a host that is not trusted, over plain http while that
// is not allowed, or behind a redirect to another host, is never fetched or
// run; the box names the cause (not the disk-space text) and the log names
// the URL and the reason.
TEST_F(InstallerTest, UntrustedInstallerShowsItsOwnBoxAndLogsTheReason) {
    httpstub::Reply hop;
    hop.status = 302;
    hop.location = "http://localhost:" + std::to_string(server_.port()) + "/dl/setup";
    server_.Route("/dl/hop", hop);
    struct Case {
        std::string url;
        bool plainHttp;
        std::string logged;
    } cases[] = {
        {server_.Url("/dl/setup"), false, "Refused installer " + server_.Url("/dl/setup") +
                                              ": plain http refused (AllowPlainHttp is 0)"},
        {"https://evil.example/setup", true,
         "Refused installer https://evil.example/setup: host evil.example is not on the allow-list ScriptHosts"},
        {server_.Url("/dl/hop"), true, "host localhost is not on the allow-list ScriptHosts"},
    };
    for (const Case& c : cases) {
        plat::reg::SetDword(plat::reg::kLocalMachine, kl::kSettingsKey, plat::fetch::kAllowPlainHttpValue,
                            c.plainHttp ? 1 : 0);
        kltest::FakeHost host;
        Load("<install><url>" + c.url + "</url></install>");
        kl::CKLInstaller installer(&parser_, &host);
        installer.run();
        EXPECT_EQ(host.Boxes(), std::vector<int>{kl::dl::kUntrusted}) << c.url;
        EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    }
    EXPECT_TRUE(server_.RequestsFor("/dl/setup").empty());
    EXPECT_FALSE(fs::exists(shared_ / "setup"));
    const std::string box = kl::ErrorBoxText(kl::dl::kUntrusted, "");
    EXPECT_NE(box.find("not trusted"), std::string::npos) << box;
    EXPECT_EQ(box.find("disk space"), std::string::npos) << box;
}

TEST_F(InstallerTest, RefusedNamesAndSkip) {
    struct Case {
        std::string url;
        int box;
    };
    for (const Case& c : {Case{"http://127.0.0.1:9/dir/", kl::dl::kBadUrl}, Case{"http://127.0.0.1:9/a/..", kl::dl::kBadUrl},
                          Case{"http://203.0.113.9/setup", kl::dl::kUntrusted}}) {
        kltest::FakeHost host;
        Load("<install><url>" + c.url + "</url></install>");
        kl::CKLInstaller installer(&parser_, &host);
        installer.run();
        EXPECT_EQ(host.Boxes(), std::vector<int>{c.box}) << c.url;
    }
    std::string name, local;
    Load("");
    kl::CKLInstaller installer(&parser_, &host_);
    EXPECT_TRUE(installer.LocalPathOf("http://h/p/setup.exe?x=/y", &name, &local));
    EXPECT_EQ(name, "setup.exe");
    Load("<install type=\"skip\"/>");
    kl::CKLInstaller skip(&parser_, &host_);
    Run(skip);
    EXPECT_EQ(actions_.Names(), (std::vector<std::string>{"CKLInstaller_downloadstart", "CKLInstaller_setupcompleted"}));
}

}  // namespace
