// Whole launches on the launch thread, with a proxy stand-in: the steps,
// position logs and texts the UI gets, workflow items, the game start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "SvcFixture.h"
#include "httpstub.h"
#include "mesilo/LoggerWriter.h"
#include "otheruser.h"
#include "plat/dialogs.h"
#include "sxdl/Download.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/zip.h"
#include "plat/registry.h"
#include "sxcore/CObjectGame.h"
#include "sxcore/CxDocument.h"
#include "sxsvc/CMngExLauncher.h"
#include "sxsvc/CMngExLauncherMessage.h"
#include "testfiles.h"

namespace fs = std::filesystem;

namespace {

constexpr char kGameKL2[] = R"KL2(<?xml version="1.0"?>
<drovan>
  <name>Game One</name>
  <setting><start>auto</start><p2p>off</p2p></setting>
  <install type="exe"><exe>setup</exe></install>
  <check key="HKLM" subkey="Software\G1"><folder>Path</folder><file>Exe</file></check>
  <invoke><argument>-gs $(gamestring)</argument></invoke>
  <update type="skip"/>
  <rpc>
    <OnInitialize>
      <run type="exe" module="helper.sh" argument="a &quot;b c&quot; ;touch pwned" option="w" where="$(gamefolder)"/>
      <run type="DLL" module="SxAddOn.dll" func="Zero" option="t"/>
    </OnInitialize>
    <OnGameAfter>
      <run type="exe" module="../helper.sh" option="w" where="$(gamefolder)"/>
    </OnGameAfter>
  </rpc>
</drovan>)KL2";

void WriteScript(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
}

using pelmora::test::ReadAll;

// Keeps the service logger's lines while it lives.
class LogCapture : public mesilo::Logger::Writer::IWriter {
public:
    LogCapture() : logger_(mesilo::Logger::Instance("exlauncher")), handle_(mesilo::Logger::Writer::Create(1, this)) {
        mesilo::Logger::SetLevel(logger_, mesilo::Logger::Level::Info);
        mesilo::Logger::AddWriter(logger_, "capture", handle_, true);
    }
    ~LogCapture() {
        mesilo::Logger::RemoveWriter(logger_, handle_);
        mesilo::Logger::Writer::Release(handle_);
    }
    void Destroy() override {}
    bool Write(int64_t, mesilo::Logger::Level::Type, const char*, int32_t, const char* head, const char* text) override {
        std::lock_guard<std::mutex> hold(lock_);
        text_ += std::string(head != nullptr ? head : "") + (text != nullptr ? text : "") + "\n";
        return true;
    }
    bool Write(int64_t, mesilo::Logger::Level::Type, const char16_t*, int32_t, const char16_t*, const char16_t*) override {
        return true;
    }
    std::string Text() {
        std::lock_guard<std::mutex> hold(lock_);
        return text_;
    }

private:
    mesilo::Logger::_THandle logger_;
    mesilo::Logger::Writer::_THandle handle_;
    std::mutex lock_;
    std::string text_;
};

// A module entry: `file`, fetched into `folder` whatever is there already.
ModuleEntry Module(const std::string& file, const std::string& folder) {
    ModuleEntry module;
    module.file = file;
    module.keepUnlessNewer = 0;
    module.path = folder;
    return module;
}

// Removes `folder` and what it holds when it goes out of scope.
struct RemovedAtEnd {
    fs::path folder;
    ~RemovedAtEnd() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

class FlowTest : public SvcTest {
protected:
    void ServeModuleA(httpstub::Server& server);
    // Module a.dll, fetched from `server` (see ServeModuleA) into a KL2's
    // module folder `folder`, lands in `lands`; an empty `lands`: the folder
    // is refused and nothing is asked of the server.
    void ExpectModuleALands(httpstub::Server& server, const std::string& folder, const fs::path& lands) {
        const size_t before = server.Requests().size();
        manager_.DownloadModule("common", {Module("a.dll", folder)}, "g1");
        if (lands.empty()) {
            EXPECT_EQ(server.Requests().size(), before) << "a refused folder is never fetched into";
        } else {
            EXPECT_EQ(ReadAll(lands / "a.dll"), "module a");
            fs::remove(lands / "a.dll");
        }
    }

    FlowTest() {
        gameFolder_ = plat::ResolvePath("C:\\Games\\G1");
        fs::create_directories(gameFolder_);
        plat::reg::SetString(plat::reg::kLocalMachine, "Software\\G1", "Path", "C:\\Games\\G1");
        plat::reg::SetString(plat::reg::kLocalMachine, "Software\\G1", "Exe", "game");
        WriteScript(gameFolder_ / "game", "printf '%s\\n' \"$@\" > args.txt");
        WriteScript(gameFolder_ / "helper.sh", "printf '%s\\n' \"$@\" > helper.txt");
        fs::copy_file(fs::path(SXSVC_STUB_DIR) / "libSxAddOn.so", gameFolder_ / "libSxAddOn.so");

        messages_.AttachProxy(&proxy_);
        messages_.SetManager(&manager_);
        auto game = std::make_unique<CObjectGame>(&document_);
        game->SetGameID("g1");
        EXPECT_EQ(game->SetKL2(kGameKL2), CObjectGame::kParsed);
        EXPECT_EQ(game->IsInstalled(), 1);
        document_.AddGame(std::move(game));
    }
    // An installer that shows no window: it writes the game's program (which
    // touches "started" when run) and ends.
    std::string GameInstaller() const {
        const std::string game = pelmora::test::ShellQuoted((gameFolder_ / "game").string());
        return "#!/bin/sh\nprintf '#!/bin/sh\\ntouch started\\n' > " + game + "\nchmod +x " + game + "\n";
    }
    // `server` serves the game's installer, `body`, at "/games/setup", and
    // the game's KL2 names that address.
    void ServeInstaller(httpstub::Server& server, const std::string& body) {
        httpstub::Reply setup;
        setup.body = body;
        setup.lastModified = "Tue, 15 Dec 2026 07:00:00 GMT";
        server.Route("/games/setup", setup);
        CObjectGame* game = document_.GetObjectGame("g1");
        ASSERT_NE(game, nullptr);
        std::string kl2 = kGameKL2;
        kl2.replace(kl2.find("<exe>setup</exe>"), 16, "<url>" + server.Url("/games/setup") + "</url><exe>setup</exe>");
        ASSERT_EQ(game->SetKL2(kl2.c_str()), CObjectGame::kParsed);
    }
    std::vector<std::string> Steps() {
        std::vector<std::string> steps;
        for (const auto& m : proxy_.Named("exlauncherstep")) steps.push_back(m.strings.at("step"));
        return steps;
    }
    std::vector<std::string> Poslogs() {
        std::vector<std::string> values;
        for (const auto& m : proxy_.Named("reportsend")) {
            const std::string& text = m.strings.at("reportstring");
            const size_t at = text.find("&value=");
            values.push_back(text.substr(at + 7, 3));
        }
        return values;
    }

    fs::path gameFolder_;
    FakeProxy proxy_;
    CxDocument document_;
    CMngExLauncherMessage messages_{&document_};
    CMngExLauncher manager_{&document_, &messages_, fs::path(SXSTUB_DIR) / "whole"};
};

TEST_F(FlowTest, InstalledGameIsStartedWithItsFreshGameString) {
    ASSERT_EQ(manager_.StartLaunching("pelmora://launch?k22e=g1&k3e=member7&joindate=2026"), 1);
    manager_.Launcher().Wait();
    manager_.WaitRpcThreads();
    EXPECT_FALSE(manager_.Launcher().GetUsing());
    EXPECT_EQ(Steps(), (std::vector<std::string>{"OnInitialize", "OnFirstUIBefore", "OnDownloadInstallerFinish",
                                                 "OnFirstUIAfter", "OnMaintUIBefore", "OnMaintUIAfter",
                                                 "OnGameAfter"}));
    EXPECT_EQ(Poslogs(), (std::vector<std::string>{"220", "221", "222", "223", "224", "227", "230"}));
    bool ready = false;
    for (const auto& m : proxy_.Named("progressinfo")) {
        if (m.strings.at("name") == "setReadyToStart") ready = m.strings.at("text") == "DA";
    }
    EXPECT_TRUE(ready);
    EXPECT_EQ(document_.StateLauncher(), CxDocument::kIdle);

    // The game got its arguments from argv: the refreshed game string is
    // one argument.
    std::string args;
    for (int i = 0; i < 1000 && (args = ReadAll(gameFolder_ / "args.txt")).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(args.rfind("-gs\nfresh:pelmora://", 0), 0u) << args;

    // The workflow's program got its argument text split by the Windows
    // rules, nothing run by a shell; its library call failed with "t".
    EXPECT_EQ(ReadAll(gameFolder_ / "helper.txt"), "a\nb c\n;touch\npwned\n");
    EXPECT_FALSE(fs::exists(gameFolder_ / "pwned"));
    bool terminateReport = false;
    for (const auto& m : proxy_.Named("error")) terminateReport |= m.numbers.at("errorcode") == static_cast<uint32_t>(-6001);
    EXPECT_TRUE(terminateReport);
}

TEST_F(FlowTest, RunClientLaterKeepsTheGamesString) {
    ASSERT_EQ(manager_.StartLaunching("pelmora://launch?k22e=g1&k3e=member7&x=1"), 1);
    manager_.Launcher().Wait();
    for (int i = 0; i < 1000 && ReadAll(gameFolder_ / "args.txt").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string first = ReadAll(gameFolder_ / "args.txt");
    ASSERT_EQ(first.rfind("-gs\nfresh:", 0), 0u) << first;
    fs::remove(gameFolder_ / "args.txt");
    // The sign-in library was let go after the first ask: the game string
    // the game has is used again, never an empty one.
    EXPECT_EQ(manager_.ExecuteXCommand("xLauncher:inside:runClient"), 0);
    std::string second;
    for (int i = 0; i < 1000 && (second = ReadAll(gameFolder_ / "args.txt")).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(second, first);
}

// The KL2 server is `server`, which serves module a.dll as common/a.dll.zip.
void FlowTest::ServeModuleA(httpstub::Server& server) {
    plat::reg::SetString(plat::reg::kCurrentUser, CxDocument::kSettingsKey, CxDocument::kCdnServerValue,
                         "http://127.0.0.1:" + std::to_string(server.port()));
    document_.SetServiceCode("real", "usa", "def");
    document_.SetKL2BaseURL();
    const fs::path zip = folder_.path() / "a.zip";
    {
        auto writer = plat::zip::Writer::Create(zip);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->Add("a.dll", std::string_view("module a"), {}));
        ASSERT_TRUE(writer->Close());
    }
    httpstub::Reply reply;
    reply.body = ReadAll(zip);
    server.Route(document_.KL2BaseURL().substr(document_.KL2BaseURL().find('/', 8)) + "/common/a.dll.zip", reply);
}

TEST_F(FlowTest, ModulesComeFromTheKL2ServerAsZipArchives) {
    httpstub::Server server;
    ASSERT_NO_FATAL_FAILURE(ServeModuleA(server));
    const std::vector<ModuleEntry> modules = {
        Module("a.dll", "C:\\Mods"),
        Module("b.dll", "C:\\Mods"),         // 404: skipped
        Module("..\\evil.dll", "C:\\Mods"),  // refused
    };
    const fs::path mods = plat::ResolvePath("C:\\Mods");
    fs::create_directories(mods);
    manager_.DownloadModule("common", modules, "g1");
    EXPECT_EQ(ReadAll(mods / "a.dll"), "module a");
    EXPECT_FALSE(fs::exists(mods / "a.dll.zip"));
    EXPECT_FALSE(fs::exists(mods / "b.dll"));
    EXPECT_EQ(server.Requests().size(), 2u);

    // Hosts off the list are never asked.
    plat::reg::SetString(plat::reg::kCurrentUser, plat::fetch::kUpdateSettingsKey, plat::fetch::kUpdateHostsValue,
                         "cdn.ozzo.com");
    fs::remove(mods / "a.dll");
    manager_.DownloadModule("common", modules, "g1");
    EXPECT_FALSE(fs::exists(mods / "a.dll"));
    EXPECT_EQ(server.Requests().size(), 2u);
}

// A module's folder comes from the KL2: it lands on a drive or beneath the
// launcher's folder, and one that would leave them is never fetched into.
TEST_F(FlowTest, ModuleFoldersStayOnTheDrivesOrBeneathTheLauncher) {
    httpstub::Server server;
    ASSERT_NO_FATAL_FAILURE(ServeModuleA(server));
    const fs::path onDrive = plat::ResolvePath("C:\\etc\\x");
    fs::create_directories(onDrive);
    struct Case {
        const char* folder;
        fs::path lands;  // empty: refused, nothing asked
    };
    const Case cases[] = {
        {"/etc/x", onDrive},
        {"C:\\..\\..\\..\\etc\\x", {}},
        {"..\\..\\..\\etc\\x", {}},
        {"\\\\host\\share", {}},
        {"$(launcherbase)\\..\\..\\x", {}},
        {"$(gamefolder)\\..\\..\\..\\..\\..\\..\\..\\..\\x", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        ExpectModuleALands(server, c.folder, c.lands);
    }
    EXPECT_FALSE(fs::exists("/etc/x/a.dll"));
    EXPECT_FALSE(fs::exists(folder_.path().parent_path() / "x"));
}

// A module folder that starts with "$(downloadbase)" is where installers
// go: beneath the host folder the user picked (never its copy on drive C,
// never above it), or on the drives beneath a drive base; a host text no
// pick made takes nothing.
TEST_F(FlowTest, ModulesBeneathTheDownloadFolderGoWhereItsInstallersGo) {
    httpstub::Server server;
    ASSERT_NO_FATAL_FAILURE(ServeModuleA(server));
    pelmora::test::TempDir host;
    const fs::path picked = host.path() / "Downloads";
    const fs::path unpicked = host.path() / "Unpicked";
    const fs::path drive = plat::ResolvePath("C:\\Downloads");
    for (const fs::path& folder : {picked / "mods", unpicked / "mods", drive / "mods"}) fs::create_directories(folder);
    ASSERT_TRUE(plat::RememberChosenFolder(picked.string()));
    struct Case {
        std::string base;
        const char* folder;
        fs::path lands;  // empty: refused, nothing asked
    };
    const Case cases[] = {
        {picked.string(), "$(downloadbase)\\mods", picked / "mods"},
        {picked.string(), "$(downloadbase)/mods/", picked / "mods"},
        {picked.string(), "$(downloadbase)", picked},
        {picked.string(), "$(downloadbase)\\..\\Unpicked\\mods", {}},
        {"C:\\Downloads", "$(downloadbase)\\mods", drive / "mods"},
        {"C:\\Downloads", "$(downloadbase)", drive},
        {unpicked.string(), "$(downloadbase)\\mods", {}},
        {unpicked.string(), "$(downloadbase)", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base + " " + c.folder);
        ASSERT_EQ(plat::reg::SetString(plat::reg::kLocalMachine, CxDocument::kDownloadKey, "Folder", c.base),
                  plat::err::kSuccess);
        std::string why;
        EXPECT_EQ(document_.ResolveDocumentFolder("g1", c.folder, &why), c.lands) << why;
        ExpectModuleALands(server, c.folder, c.lands);
    }
    EXPECT_FALSE(fs::exists(unpicked / "mods" / "a.dll"));
    EXPECT_FALSE(fs::exists(plat::ResolvePath("C:\\") / host.path().relative_path()));
}

TEST_F(FlowTest, ASecondLaunchWhileOneRunsIsRefused) {
    // The workflow's program holds the launch until the test lets it go.
    const fs::path gate = gameFolder_ / "gate";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    WriteScript(gameFolder_ / "helper.sh", "read line < gate");
    ASSERT_EQ(manager_.StartLaunching("pelmora://launch?k22e=g1&k3e=member7&x=1"), 1);
    EXPECT_TRUE(manager_.Launcher().GetUsing());
    EXPECT_EQ(manager_.StartLaunching("pelmora://launch?k22e=g1&k3e=member7&x=1"), CMngExLauncher::kErrLaunchRunning);
    ISolvaneMessage* again = proxy_.Incoming("solvaneexlauncher", "startlauncher");
    again->SetString("gamestring", "pelmora://launch?k22e=g1&k3e=member7&x=1");
    messages_.OnReceiveMessage(again);
    again->Release();
    std::ofstream(gate) << "go\n";
    manager_.Launcher().Wait();
    manager_.WaitRpcThreads();
    bool running = false;
    for (const auto& m : proxy_.Named("error")) {
        running |= m.numbers.at("errorcode") == static_cast<uint32_t>(-1000) &&
                   m.strings.at("errorstring") == "The game is being updated or another game is running.[-1000]";
    }
    EXPECT_TRUE(running);
    // The launch itself ran to its end and the launcher is free again.
    EXPECT_FALSE(manager_.Launcher().GetUsing());
    EXPECT_EQ(Steps().back(), "OnGameAfter");
}

TEST_F(FlowTest, CancelDuringAPhaseEndsTheLaunchAsCancelled) {
    const fs::path gate = gameFolder_ / "gate";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    WriteScript(gameFolder_ / "helper.sh", "read line < gate");
    ASSERT_EQ(manager_.StartLaunching("pelmora://launch?k22e=g1&k3e=member7&x=1"), 1);
    bool inPhase = false;  // the workflow program holds the phase open
    for (int i = 0; i < 6000 && !inPhase; ++i) {
        inPhase = !proxy_.Named("exlauncherstep").empty();
        if (!inPhase) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::thread canceller([&] { manager_.OnCancel(); });
    bool started = false;
    for (int i = 0; i < 6000 && !started; ++i) {
        started = !proxy_.Named("exlauncherstep").empty() && Steps().back() == "OnCancelStart";
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ofstream(gate) << "go\n";  // the phase ends; the launch sees the cancel
    canceller.join();
    ASSERT_TRUE(started);
    const std::vector<std::string> steps = Steps();
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps[0], "OnInitialize");
    EXPECT_EQ(steps[steps.size() - 2], "OnCancelStart");
    EXPECT_EQ(steps.back(), "OnCancelEnd");
    bool cancelled = false;
    for (const auto& m : proxy_.Named("error")) cancelled |= m.numbers.at("errorcode") == static_cast<uint32_t>(-2013);
    EXPECT_TRUE(cancelled);
    bool text204 = false;
    for (const auto& m : proxy_.Named("progressinfo")) {
        text204 |= m.strings.at("name") == "setActionText" && m.strings.at("text") == "Cancelled the game installation.";
    }
    EXPECT_TRUE(text204);
    EXPECT_FALSE(manager_.Launcher().GetUsing());
    EXPECT_EQ(document_.Cancel(), 0);
    EXPECT_EQ(Poslogs(), (std::vector<std::string>{"220"}));
}

TEST_F(FlowTest, PatcherOutsideTheLauncherAndGameFoldersIsRefused) {
    const fs::path elsewhere = plat::ResolvePath("C:\\Elsewhere");
    fs::create_directories(elsewhere);
    WriteScript(elsewhere / "Wendway", "touch ran");
    struct Case {
        std::string update;
        int code;
    };
    // The program's folder spelled as a host path, or reached from the
    // current folder, is a KL2's outside path: not the program's folder.
    const std::string programFolder = plat::ProgramDir().string();
    std::string climb;
    for (int i = 0; i < 14; ++i) climb += "..\\";
    const Case cases[] = {
        {"<update type=\"wendway\"><source>Wendway</source><path>C:\\Elsewhere</path></update>", -3010},
        {"<update type=\"wendway\"><source>..\\Elsewhere\\Wendway</source><path>$(gamefolder)</path></update>",
         -3010},
        {"<update type=\"wendway\"><source>Wendway</source><path>" + programFolder + "</path></update>", -3010},
        {"<update type=\"wendway\"><source>Wendway</source><path>" + climb + programFolder.substr(1) + "</path></update>",
         -3010},
        {"<update type=\"wendway\"><source>Wendway</source><path>$(gamefolder)\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\etc</path></update>",
         -3010},
        // Allowed: a plain name in the game folder; it ends without an end record.
        {"<update type=\"wendway\"><source>Wendway</source><path>$(gamefolder)</path></update>", -3013},
    };
    WriteScript(gameFolder_ / "Wendway", "touch patched");
    CObjectGame* game = document_.GetObjectGame("g1");
    for (const Case& c : cases) {
        std::string kl2 = kGameKL2;
        kl2.replace(kl2.find("<update type=\"skip\"/>"), 21, c.update);
        ASSERT_EQ(game->SetKL2(kl2.c_str()), CObjectGame::kParsed);
        ASSERT_EQ(game->Update().type, 0) << c.update;
        proxy_.Clear();
        ASSERT_EQ(manager_.StartLaunching("pelmora://launch?k22e=g1&k3e=member7&x=1"), 1);
        manager_.Launcher().Wait();
        manager_.WaitRpcThreads();
        const auto errors = proxy_.Named("error");
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back().numbers.at("errorcode"), static_cast<uint32_t>(c.code)) << c.update;
    }
    EXPECT_FALSE(fs::exists(elsewhere / "ran"));
    EXPECT_FALSE(fs::exists(plat::ProgramDir() / "ran"));
    EXPECT_TRUE(fs::exists(gameFolder_ / "patched"));
}

TEST_F(FlowTest, MissingGameWithoutInstallerEndsWithItsError) {
    fs::remove(gameFolder_ / "game");
    ASSERT_EQ(manager_.StartLaunching("pelmora://launch?k22e=g1&k3e=member7&x=1"), 1);
    manager_.Launcher().Wait();
    manager_.WaitRpcThreads();
    const auto errors = proxy_.Named("error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().numbers.at("errorcode"), static_cast<uint32_t>(-2001));
    EXPECT_EQ(Steps().back(), "OnFirstUIBefore");
    EXPECT_FALSE(manager_.Launcher().GetUsing());
    EXPECT_EQ(document_.StateLauncher(), CxDocument::kIdle);
}

TEST_F(FlowTest, MissingGameIsDownloadedInstalledAndStarted) {
    fs::remove(gameFolder_ / "game");
    const fs::path downloads = plat::ResolvePath("C:\\Downloads");
    fs::create_directories(downloads);
    plat::reg::SetString(plat::reg::kLocalMachine, CxDocument::kDownloadKey, "Folder", "C:\\Downloads");
    httpstub::Server server;
    ASSERT_NO_FATAL_FAILURE(ServeInstaller(server, GameInstaller()));

    ASSERT_EQ(manager_.StartLaunching("pelmora://launch?k22e=g1&k3e=member7&x=1"), 1);
    manager_.Launcher().Wait();
    manager_.WaitRpcThreads();
    EXPECT_TRUE(fs::exists(downloads / "setup"));
    EXPECT_EQ(Poslogs(), (std::vector<std::string>{"220", "221", "501", "502", "222", "223", "224", "227", "230"}));
    EXPECT_EQ(Steps()[2], "OnDownloadInstallerFinish");
    EXPECT_EQ(Steps().back(), "OnGameAfter");
    for (int i = 0; i < 1000 && !fs::exists(gameFolder_ / "started"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fs::exists(gameFolder_ / "started"));
}

TEST_F(FlowTest, InstallerAddressesOffTheHostListAreRefused) {
    CExInstallWizard& wizard = manager_.Launcher().InstallWizard();
    CObjectGame* game = document_.GetObjectGame("g1");
    ASSERT_EQ(wizard.CreateDownload(game), 1);
    struct Case {
        const char* url;
        int code;
    };
    const Case cases[] = {
        {"https://evil.example/setup", CExInstallWizard::kErrDownload},
        {"ftp://127.0.0.1/setup", CExInstallWizard::kErrDownload},
        {"setup", CExInstallWizard::kErrDownload},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wizard.DownloadInstallerFile(c.url, "C:\\Downloads\\setup", "g1"), c.code) << c.url;
    }
    EXPECT_FALSE(fs::exists(plat::ResolvePath("C:\\Downloads\\setup")));
}

// The download base is a registry value a page may write: the installer
// lands exactly at the file beneath the base as resolved on the drives, and
// a base that leaves the drives is refused before anything is fetched; so
// is a host folder that no pick in the folder dialog made, which is never
// read as a folder on drive C.
TEST_F(FlowTest, InstallerLandsAtTheCheckedPathBeneathTheDownloadBase) {
    fs::create_directories(plat::ResolvePath("C:\\Downloads\\sub"));
    httpstub::Server server;
    ASSERT_NO_FATAL_FAILURE(ServeInstaller(server, "installer"));
    CObjectGame* game = document_.GetObjectGame("g1");
    CExInstallWizard& wizard = manager_.Launcher().InstallWizard();
    const std::string stateRoot = root_.path().string();
    const std::string cwdEscape = "..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\etc\\x";
    struct Case {
        std::string base;
        fs::path lands;  // empty: refused
        int code = CExInstallWizard::kErrDownload;  // when refused
    };
    const Case cases[] = {
        // Names match the folders on the drive without case.
        {"C:\\DOWNLOADS\\Sub", plat::ResolvePath("C:\\Downloads\\sub") / "setup"},
        {"c:/downloads/sub/", plat::ResolvePath("C:\\Downloads\\sub") / "setup"},
        // A '/'-rooted host folder that no one picked: neither the host's
        // folder nor its copy on drive C.
        {stateRoot + "/x", {}, CExInstallWizard::kErrPickFolder},
        {"/Downloads", {}, CExInstallWizard::kErrPickFolder},
        {cwdEscape, {}},
        {"..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\srv\\x", {}},
        {"C:\\Downloads\\..\\..\\..\\etc", {}},
        {"C:/Downloads/../../../tmp", {}},
        {"\\\\host\\share", {}},
        {"C:\\Down\tloads", {}},
    };
    for (const Case& c : cases) {
        const size_t before = server.RequestsFor("/games/setup").size();
        plat::reg::SetString(plat::reg::kLocalMachine, CxDocument::kDownloadKey, "Folder", c.base);
        LogCapture log;
        ASSERT_EQ(wizard.CreateDownload(game), 1) << c.base;
        const int result = wizard.DownloadInstaller(game);
        wizard.CancelDownload();
        if (c.lands.empty()) {
            EXPECT_EQ(result, c.code) << c.base;
            EXPECT_EQ(server.RequestsFor("/games/setup").size(), before) << c.base;
            EXPECT_NE(log.Text().find("Refused download base"), std::string::npos) << c.base << log.Text();
        } else {
            EXPECT_EQ(result, 1) << c.base << log.Text();
            EXPECT_EQ(ReadAll(c.lands), "installer") << c.base << " " << c.lands;
            fs::remove(c.lands);
        }
    }
    // Nothing landed off the drives: not beside the current folder, not in
    // the state root's own folders, not in the drive-C copy of a host text.
    EXPECT_FALSE(fs::exists(fs::path(stateRoot) / "x"));
    EXPECT_FALSE(fs::exists(plat::ResolvePath("C:\\") / fs::path(stateRoot).relative_path()));
    EXPECT_FALSE(fs::exists(plat::ResolvePath("C:\\Downloads\\setup")));
    EXPECT_FALSE(fs::exists(folder_.path() / "setup"));
    for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
        if (entry.path().filename() != "setup") continue;
        ADD_FAILURE() << "left behind: " << entry.path();
    }
}

// A folder the local user picked holds across a restart of the service:
// picked and stored as the download folder by an earlier run (a process of
// its own that has ended), it takes the installer in this run, the page is
// shown it and may send it back. A host text the page makes up is refused,
// and one stored by other means (a page can write registry values through
// the script helper) asks the user to pick the folder again; neither lands
// on drive C.
TEST_F(FlowTest, APickedDownloadFolderHoldsAcrossARestart) {
    pelmora::test::TempDir host;
    const fs::path picked = host.path() / "hostpick" / "Downloads";
    fs::create_directories(picked);
    fs::create_directories(host.path() / "elsewhere");
    {
        plat::StartInfo info;
        info.application = SXSVC_FIRST_RUN;
        info.commandLine = plat::QuoteArgument(SXSVC_FIRST_RUN) + " " + plat::QuoteArgument(picked.string());
        std::unique_ptr<plat::Process> first = plat::Process::Start(info);
        ASSERT_TRUE(first);
        // The earlier run only stores the pick: a minute is ample, and one
        // that hangs is ended rather than waited for.
        if (first->Wait(60000) != plat::wait::kObject0) {
            first->Terminate(1);
            FAIL() << "the run that picks the folder did not end within 60 s";
        }
        ASSERT_EQ(first->ExitCode(), 0u);
    }
    fs::remove(gameFolder_ / "game");
    httpstub::Server server;
    ASSERT_NO_FATAL_FAILURE(ServeInstaller(server, GameInstaller()));
    auto launch = [&] {
        proxy_.Clear();
        EXPECT_EQ(manager_.StartLaunching("pelmora://launch?k22e=g1&k3e=member7&x=1"), 1);
        manager_.Launcher().Wait();
        manager_.WaitRpcThreads();
    };
    auto request = [&](const char* name, const std::string& path) {
        proxy_.Clear();
        plat::DialogRecorder::Reset();
        ISolvaneMessage* message = proxy_.Incoming("solvaneexlauncher", name);
        if (!path.empty()) message->SetString("path", path.c_str());
        messages_.OnReceiveMessage(message);
        message->Release();
        const auto replies = proxy_.Named(name);
        return replies.size() == 1 && replies[0].strings.count("path") != 0 ? replies[0].strings.at("path")
                                                                           : std::string();
    };

    // This run never showed the dialog: the installer lands in the picked
    // folder itself, is run from there and installs the game.
    launch();
    EXPECT_EQ(Steps().back(), "OnGameAfter") << ::testing::PrintToString(Steps());
    for (const auto& m : proxy_.Named("error")) {
        // The workflow's add-on item that answers 0 reports -6001 on every launch.
        if (m.numbers.at("errorcode") != static_cast<uint32_t>(-6001)) ADD_FAILURE() << m.strings.at("errorstring");
    }
    EXPECT_EQ(ReadAll(picked / "setup"), GameInstaller());
    EXPECT_TRUE(fs::exists(gameFolder_ / "game"));
    EXPECT_FALSE(fs::exists(plat::ResolvePath("C:\\") / picked.relative_path()));
    // The page is shown the picked folder and may send it back.
    EXPECT_EQ(request("getdownloadbase", ""), picked.string());
    request("setdownloadbase", picked.string());
    EXPECT_TRUE(plat::DialogRecorder::Records().empty());
    // Host texts the page makes up are refused; the picked folder stays.
    for (const fs::path& made : {host.path() / "elsewhere", picked / "..", picked.parent_path(), picked / "."}) {
        request("setdownloadbase", made.string());
        const auto boxes = plat::DialogRecorder::Records();
        ASSERT_EQ(boxes.size(), 1u) << made;
        EXPECT_NE(boxes[0].text.find("folder does not exist"), std::string::npos) << boxes[0].text;
        EXPECT_EQ(request("getdownloadbase", ""), picked.string()) << made;
    }
    // A host text stored without a pick: the launch ends before anything is
    // fetched, with the text that asks the user to pick the folder again.
    fs::remove(gameFolder_ / "game");
    plat::reg::SetString(plat::reg::kLocalMachine, CxDocument::kDownloadKey, "Folder",
                         (host.path() / "elsewhere").string());
    const size_t before = server.RequestsFor("/games/setup").size();
    launch();
    EXPECT_EQ(server.RequestsFor("/games/setup").size(), before);
    const auto errors = proxy_.Named("error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().numbers.at("errorcode"), static_cast<uint32_t>(CExInstallWizard::kErrPickFolder));
    EXPECT_NE(errors.back().strings.at("errorstring").find("choose the download folder again"), std::string::npos)
        << errors.back().strings.at("errorstring");
    EXPECT_FALSE(fs::exists(host.path() / "elsewhere" / "setup"));
    EXPECT_FALSE(fs::exists(plat::ResolvePath("C:\\") / host.path().relative_path()));

    // The picked folder removed and made again by another user (as in a
    // shared folder such as /tmp): that user could change the installer
    // before it runs, so nothing is fetched into it, and picking it again
    // would not help.
    if (::geteuid() != 0) return;  // only root gives a folder to another user
    plat::reg::SetString(plat::reg::kLocalMachine, CxDocument::kDownloadKey, "Folder", picked.string());
    fs::remove_all(picked);
    fs::create_directory(picked);
    ASSERT_EQ(::chown(picked.c_str(), pelmora::test::kNobody, pelmora::test::kNobody), 0);
    launch();
    EXPECT_EQ(server.RequestsFor("/games/setup").size(), before);
    ASSERT_FALSE(proxy_.Named("error").empty());
    EXPECT_EQ(proxy_.Named("error").back().numbers.at("errorcode"),
              static_cast<uint32_t>(CExInstallWizard::kErrDownload));
    EXPECT_FALSE(fs::exists(picked / "setup"));
    EXPECT_FALSE(fs::exists(gameFolder_ / "game"));
}

// A folder the user picks may lie anywhere: in a home, in /var/tmp, under a
// name with blanks and accents, outside every folder the program counts as
// its own. Picked and stored as the download folder by an earlier run (a
// process of its own), it takes the installer over HTTP and through the
// engine, and the installer runs from it, on each launch; the modules
// beneath "$(downloadbase)" land in it too. Nothing goes to the folder's
// copy on drive C.
TEST_F(FlowTest, AFolderPickedOutsideOurFoldersTakesAndRunsTheInstaller) {
    const fs::path picked = pelmora::test::FolderOutsideOurs("Mes T\u00e9l\u00e9chargements");
    ASSERT_FALSE(picked.empty()) << "no host folder outside ours to pick";
    ASSERT_TRUE(fs::create_directory(picked));
    const RemovedAtEnd gone{picked};
    const fs::path copy = plat::ResolvePath("C:\\") / picked.relative_path();
    {
        plat::StartInfo info;
        info.application = SXSVC_FIRST_RUN;
        info.commandLine = plat::QuoteArgument(SXSVC_FIRST_RUN) + " " + plat::QuoteArgument(picked.string());
        std::unique_ptr<plat::Process> first = plat::Process::Start(info);
        ASSERT_TRUE(first);
        // The earlier run only stores the pick: a minute is ample, and one
        // that hangs is ended rather than waited for.
        if (first->Wait(60000) != plat::wait::kObject0) {
            first->Terminate(1);
            FAIL() << "the run that picks the folder did not end within 60 s";
        }
        ASSERT_EQ(first->ExitCode(), 0u);
    }
    httpstub::Server server;
    ASSERT_NO_FATAL_FAILURE(ServeInstaller(server, GameInstaller()));
    CObjectGame* game = document_.GetObjectGame("g1");
    std::string p2pKL2 = kGameKL2;
    p2pKL2.replace(p2pKL2.find("<exe>setup</exe>"), 16,
                   "<url>" + server.Url("/games/setup") + "</url><exe>setup</exe>");
    p2pKL2.replace(p2pKL2.find("<p2p>off</p2p>"), 14, "<p2p>on</p2p>");
    const fs::path engineLog = folder_.path() / "engine.log";
    for (const bool p2p : {false, true, false}) {
        SCOPED_TRACE(p2p ? "through the engine" : "over HTTP");
        fs::remove(gameFolder_ / "game");
        fs::remove(gameFolder_ / "started");
        fs::remove(picked / "setup");
        if (p2p) {
            ASSERT_EQ(game->SetKL2(p2pKL2.c_str()), CObjectGame::kParsed);
            document_.SetServiceCode("real", "usa", "def");
            sxdl::SetTamvexLibraryPath(SXSVC_FAKE_TAMVEX);
            setenv("FAKE_TAMVEX_LOG", engineLog.c_str(), 1);
            setenv("FAKE_TAMVEX_FETCH", "1", 1);
        }
        proxy_.Clear();
        ASSERT_EQ(manager_.StartLaunching("pelmora://launch?k22e=g1&k3e=member7&x=1"), 1);
        manager_.Launcher().Wait();
        manager_.WaitRpcThreads();
        unsetenv("FAKE_TAMVEX_LOG");
        unsetenv("FAKE_TAMVEX_FETCH");
        for (const auto& m : proxy_.Named("error")) {
            if (m.numbers.at("errorcode") != static_cast<uint32_t>(-6001)) ADD_FAILURE() << m.strings.at("errorstring");
        }
        EXPECT_EQ(Steps().back(), "OnGameAfter") << ::testing::PrintToString(Steps());
        EXPECT_EQ(ReadAll(picked / "setup"), GameInstaller());
        for (int i = 0; i < 1000 && !fs::exists(gameFolder_ / "started"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(fs::exists(gameFolder_ / "started")) << "the installer did not run from " << picked;
        if (p2p) {
            EXPECT_NE(ReadAll(engineLog).find("StartDownload"), std::string::npos) << ReadAll(engineLog);
            ASSERT_NO_FATAL_FAILURE(ServeInstaller(server, GameInstaller()));  // over HTTP again
        }
        EXPECT_FALSE(fs::exists(copy));
    }

    ASSERT_NO_FATAL_FAILURE(ServeModuleA(server));
    fs::create_directory(picked / "mods");
    ExpectModuleALands(server, "$(downloadbase)\\mods", picked / "mods");
    EXPECT_FALSE(fs::exists(copy));
}

// A file under the installer's name that the download did not write (the
// user's own, in the folder they picked) is never changed: it is not made
// runnable, and what is not runnable does not run.
TEST_F(FlowTest, AFileTheDownloadDidNotWriteIsLeftAsItIs) {
    const fs::path picked = pelmora::test::FolderOutsideOurs("Downloads");
    ASSERT_FALSE(picked.empty()) << "no host folder outside ours to pick";
    ASSERT_TRUE(fs::create_directory(picked));
    const RemovedAtEnd gone{picked};
    ASSERT_TRUE(plat::RememberChosenFolder(picked.string()));
    ASSERT_EQ(plat::reg::SetString(plat::reg::kLocalMachine, CxDocument::kDownloadKey, "Folder", picked.string()),
              plat::err::kSuccess);
    const fs::path mine = picked / "setup";
    std::ofstream(mine) << "#!/bin/sh\ntouch \"$0.ran\"\n";
    const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write;
    fs::permissions(mine, mode);
    EXPECT_EQ(manager_.Launcher().InstallWizard().RunInstaller(document_.GetObjectGame("g1")),
              CExInstallWizard::kErrRun);
    EXPECT_EQ(fs::status(mine).permissions(), mode);
    EXPECT_EQ(ReadAll(mine), "#!/bin/sh\ntouch \"$0.ran\"\n");
    EXPECT_FALSE(fs::exists(picked / "setup.ran"));
}

// A P2P game gets its installer through the download engine, with the
// NetChecker of its site (the default when the setting is not there); a site
// without one is refused.
TEST_F(FlowTest, P2PInstallerComesThroughTheEngine) {
    fs::remove(gameFolder_ / "game");
    const fs::path downloads = plat::ResolvePath("C:\\Downloads");
    fs::create_directories(downloads);
    plat::reg::SetString(plat::reg::kLocalMachine, CxDocument::kDownloadKey, "Folder", "C:\\Downloads");
    httpstub::Server server;
    httpstub::Reply setup;
    setup.body = GameInstaller();
    server.Route("/games/setup", setup);
    CObjectGame* game = document_.GetObjectGame("g1");
    std::string kl2 = kGameKL2;
    kl2.replace(kl2.find("<exe>setup</exe>"), 16, "<url>" + server.Url("/games/setup") + "</url><exe>setup</exe>");
    kl2.replace(kl2.find("<p2p>off</p2p>"), 14, "<p2p>on</p2p>");
    ASSERT_EQ(game->SetKL2(kl2.c_str()), CObjectGame::kParsed);
    ASSERT_EQ(game->IsP2P(), 1);

    // No site yet: no NetChecker.
    EXPECT_EQ(manager_.Launcher().InstallWizard().CreateDownload(game), CExInstallWizard::kErrNoNetChecker);

    document_.SetServiceCode("real", "usa", "def");
    ASSERT_EQ(document_.Site(), 2);
    sxdl::SetTamvexLibraryPath(SXSVC_FAKE_TAMVEX);
    const fs::path engineLog = folder_.path() / "engine.log";
    setenv("FAKE_TAMVEX_LOG", engineLog.c_str(), 1);
    setenv("FAKE_TAMVEX_FETCH", "1", 1);
    ASSERT_EQ(manager_.StartLaunching("pelmora://launch?k22e=g1&k3e=member7&x=1"), 1);
    manager_.Launcher().Wait();
    manager_.WaitRpcThreads();
    unsetenv("FAKE_TAMVEX_LOG");
    unsetenv("FAKE_TAMVEX_FETCH");
    EXPECT_NE(ReadAll(engineLog).find(std::string("ModuleInit 1 ") + sx::kNetCheckerSite2Default), std::string::npos)
        << ReadAll(engineLog);
    EXPECT_NE(ReadAll(engineLog).find("StartDownload"), std::string::npos) << ReadAll(engineLog);
    EXPECT_EQ(server.RequestsFor("/games/setup").size(), 1u);
    EXPECT_TRUE(fs::exists(downloads / "setup"));
    EXPECT_EQ(Poslogs(), (std::vector<std::string>{"220", "221", "501", "502", "222", "223", "224", "227", "230"}));
    EXPECT_EQ(Steps().back(), "OnGameAfter");
    for (int i = 0; i < 1000 && !fs::exists(gameFolder_ / "started"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fs::exists(gameFolder_ / "started"));
}

// A workflow library call that fails with "t" reports -6001 to the UI; with
// "tm" the report is a message box instead. Both launches go on.
TEST_F(FlowTest, TerminateOptionReportsAsMessageOrBox) {
    std::string kl2 = kGameKL2;
    const std::string from = "func=\"Zero\" option=\"t\"";
    kl2.replace(kl2.find(from), from.size(), "func=\"Zero\" option=\"tm\"");
    auto boxed = std::make_unique<CObjectGame>(&document_);
    boxed->SetGameID("g2");
    ASSERT_EQ(boxed->SetKL2(kl2.c_str()), CObjectGame::kParsed);
    document_.AddGame(std::move(boxed));
    struct Case {
        const char* game;  // "g1" carries "t", "g2" "tm"
        bool box;
    };
    const Case cases[] = {{"g1", false}, {"g2", true}};
    for (const Case& c : cases) {
        proxy_.Clear();
        plat::DialogRecorder::Reset();
        ASSERT_EQ(manager_.StartLaunching((std::string("pelmora://launch?k22e=") + c.game + "&k3e=member7").c_str()), 1);
        manager_.Launcher().Wait();
        manager_.WaitRpcThreads();
        bool message = false;
        for (const auto& m : proxy_.Named("error")) message |= m.numbers.at("errorcode") == static_cast<uint32_t>(-6001);
        EXPECT_EQ(message, !c.box) << c.game;
        bool box = false;
        for (const auto& r : plat::DialogRecorder::Records()) {
            box |= r.caption == "Error" && r.text == "[-6001] Unknown error occurred. Please try again.";
        }
        EXPECT_EQ(box, c.box) << c.game;
        EXPECT_EQ(Steps().back(), "OnGameAfter") << c.game;
    }
}

// The installer watch: a window that comes and goes ends it; an installer
// that hands over to a copy of itself is followed to the copy's window.
TEST_F(FlowTest, InstallerWatchFollowsTheWindowAndAHandedOverChild) {
    const fs::path downloads = plat::ResolvePath("C:\\Downloads");
    fs::create_directories(downloads);
    plat::reg::SetString(plat::reg::kLocalMachine, CxDocument::kDownloadKey, "Folder", "C:\\Downloads");
    fs::copy_file(SXSVC_SETUP, downloads / "klportal_setup");
    CObjectGame* game = document_.GetObjectGame("g1");
    std::string kl2 = kGameKL2;
    kl2.replace(kl2.find("<exe>setup</exe>"), 16, "<exe>klportal_setup</exe>");
    ASSERT_EQ(game->SetKL2(kl2.c_str()), CObjectGame::kParsed);
    struct Case {
        const char* setup;
        bool child;
    };
    const Case cases[] = {
        {"window_ms=1000\n", false},
        // The copy starts at once; the watch looks for it after 14 rounds.
        {"relaunch=1\nwindow_ms=9000\n", true},
    };
    for (const Case& c : cases) {
        std::ofstream(downloads / "setup.txt", std::ios::trunc)
            << "target=" << (gameFolder_ / "installed").string() << "\nfrom=klportal_setup\nprogram=copied\n"
            << c.setup;
        LogCapture log;
        EXPECT_EQ(manager_.Launcher().InstallWizard().RunInstaller(game), 1) << c.setup;
        const std::string lines = log.Text();
        EXPECT_NE(lines.find("The installer's window has gone"), std::string::npos) << c.setup << lines;
        EXPECT_EQ(lines.find("Following the installer's child") != std::string::npos, c.child) << c.setup << lines;
        EXPECT_TRUE(fs::exists(gameFolder_ / "installed" / "copied")) << c.setup;
        fs::remove_all(gameFolder_ / "installed");
    }
}

}  // namespace
