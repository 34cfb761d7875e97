// The starter against the demo portal's files (tools/portal): the page, the
// update lists and archives of a game and an external game's page and
// setup, served over https by nginx with a local CA, the update allow-list
// holding 127.0.0.1 and plain http refused.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "StarterFixture.h"
#include "StarterPortal.h"
#include "httpstub_trust.h"
#include "ozzopatch/PatchUtil.h"
#include "ozzostarter2/External.h"
#include "ozzostarter2/Install.h"
#include "ozzostarter2/StarterFlow.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/shortcut.h"
#include "testfiles.h"

extern char** environ;

namespace fs = std::filesystem;

namespace pmstart::test {
namespace {

constexpr int kPortalWaitMs = 120000;

using pelmora::test::ReadAll;

class PortalTest : public StarterFixture {
protected:
    void SetUp() override {
        StarterFixture::SetUp();
        log_ = root_.path() / "fixture.log";
        setenv("PMSTART_FIXTURE_LOG", log_.c_str(), 1);
        www_ = root_.path() / "portal" / "www";
        fs::create_directories(www_);
        std::string error;
        if (!nginx_.Start(root_.path() / "portal" / "ca", www_, &error)) {
            if (nginx_.missing()) {
                GTEST_SKIP() << error;
            }
            FAIL() << error;
        }
        AllowHosts("127.0.0.1", false);
        httpstub::TrustForUpdates(nginx_.caFile());
    }
    void TearDown() override { unsetenv("PMSTART_FIXTURE_LOG"); }

    klportal::StarterGame Game(const std::string& code = "SAME") const {
        klportal::StarterGame game;
        game.baseUrl = nginx_.Url("");
        game.code = code;
        game.base = {{"\\", "base.dat", "portal base files"}, {"\\common\\Images", "pmc2008.ico", "icon"}};
        game.game = {{"\\", code + ".exe", ReadAll(PMSTART_FIXTURE_GAME), true}, {"\\data", "maps.txt", "level 1"}};
        return game;
    }
    void Publish(const klportal::StarterGame& game) {
        std::string error;
        ASSERT_TRUE(klportal::PublishStarterGame(www_, game, &error)) << error;
        game_ = game;
    }

    // One start of the starter's window-less spine with a fresh process state.
    struct Run {
        HeadlessStarterWindow window;
        std::unique_ptr<CStarterApp> app;
        std::unique_ptr<StarterFlow> flow;
        int result = -1;
        bool decided = false;
        // A worker that waits where it should not (a start page) is
        // abandoned after the generous wait, failing the test.
        // The join stays on this thread: it owns the single-instance mutex.
        void Join() {
            std::mutex lock;
            std::condition_variable changed;
            bool done = false, abandoned = false;
            std::thread watchdog([&] {
                std::unique_lock<std::mutex> hold(lock);
                if (!changed.wait_for(hold, std::chrono::milliseconds(kPortalWaitMs), [&] { return done; })) {
                    abandoned = true;
                    app->Abandon();
                }
            });
            result = flow->Join();
            {
                std::lock_guard<std::mutex> hold(lock);
                done = true;
            }
            changed.notify_all();
            watchdog.join();
            if (abandoned) ADD_FAILURE() << "the worker did not end";
        }
    };
    std::unique_ptr<Run> Start(const std::string& raw, Settings settings) {
        auto run = std::make_unique<Run>();
        run->app = std::make_unique<CStarterApp>(run->window, std::move(settings));
        run->flow = std::make_unique<StarterFlow>(*run->app);
        EXPECT_TRUE(run->flow->Intake(raw));
        run->decided = run->flow->Decide();
        EXPECT_TRUE(run->decided) << (run->window.Lines().empty() ? "" : run->window.Lines().back());
        if (run->decided) {
            EXPECT_TRUE(run->flow->StartWorker());
        }
        return run;
    }
    std::unique_ptr<Run> Start(const std::string& extra = {}) {
        return Start(klportal::StarterCommandLine(game_) + extra, TestSettings());
    }

    fs::path GameFolder() const { return plat::ResolvePath("C:\\ozzo\\ENGLISH"); }
    fs::path Site() const { return www_ / game_.site; }

    std::vector<std::string> FixtureLines() {
        std::ifstream in(log_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::vector<std::string> FixtureArgs() {
        std::vector<std::string> args;
        for (const auto& line : FixtureLines())
            if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
        return args;
    }
    static std::string Value(const std::vector<std::string>& lines, const std::string& head, size_t index = 0) {
        for (const auto& line : lines)
            if (line.rfind(head + " ", 0) == 0 && index-- == 0) return line.substr(head.size() + 1);
        return {};
    }
    static std::string Reg(const std::string& key, const char* name) {
        return plat::reg::GetString(plat::reg::kCurrentUser, key, name).value_or("<none>");
    }
    static bool SawLayout(const HeadlessStarterWindow& window, int layout) {
        const std::string head = "layout " + std::to_string(layout) + " ";
        for (const auto& line : window.Lines())
            if (line.rfind(head, 0) == 0) return true;
        return false;
    }
    static size_t Count(const std::vector<int>& values, int v) {
        return static_cast<size_t>(std::count(values.begin(), values.end(), v));
    }

    fs::path log_;
    fs::path www_;
    httpstub::TlsNginx nginx_;
    klportal::StarterGame game_;
};

TEST_F(PortalTest, FirstInstallWaitsForStartThenInstallsAndStartsTheGame) {
    Publish(Game());
    auto run = Start("&k300e=a");
    ASSERT_TRUE(run->decided);
    ASSERT_TRUE(run->window.WaitForLayout(0, kPortalWaitMs));
    // Nothing is fetched into the game folder before the start.
    EXPECT_FALSE(fs::exists(GameFolder() / "base.dat"));
    EXPECT_FALSE(fs::exists(GameFolder() / "SAME.exe"));

    // A second copy stops without a word while the first runs.
    HeadlessStarterWindow otherWindow;
    Settings otherSettings = TestSettings();  // another process: its reports apart
    otherSettings.reportUrl = alphaReports_.Url("");
    CStarterApp other(otherWindow, otherSettings);
    StarterFlow second(other);
    ASSERT_TRUE(second.Intake(klportal::StarterCommandLine(game_)));
    EXPECT_FALSE(second.Decide());
    EXPECT_TRUE(otherWindow.Boxes().empty());

    run->flow->installer().PressStart();
    run->Join();
    EXPECT_EQ(run->result, 1);
    EXPECT_TRUE(run->window.Boxes().empty()) << run->window.Boxes().front();

    for (const auto& f : game_.base) {
        SCOPED_TRACE(f.name);
        std::string rel = (f.folder == "\\" ? "" : f.folder.substr(1) + "\\") + f.name;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        EXPECT_EQ(ReadAll(GameFolder() / rel), f.data);
    }
    EXPECT_EQ(ReadAll(GameFolder() / "data" / "maps.txt"), "level 1");
    EXPECT_FALSE(fs::exists(GameFolder() / "base.dat.zip"));
    // The list's time is on the files.
    ozzo::TimeValue listed = ozzo::MakeTimeValue(2024, 1, 1, 12, 0, 0);
    ozzo::ApplyTimeZoneBias(false, &listed);
    for (const char* name : {"base.dat", "SAME.exe", "data/maps.txt"}) {
        struct stat st {};
        ASSERT_EQ(::stat((GameFolder() / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mtime, listed) << name;
    }

    const std::string key = "Software\\Pelmora.Com\\ENGLISH";
    EXPECT_EQ(Reg(key, "Home"), "C:\\ozzo\\ENGLISH");
    EXPECT_EQ(Reg(key, "NVersion"), "2.97");
    EXPECT_EQ(Reg(key, "Version"), "2.97");
    EXPECT_EQ(Reg(key, "DefaultHomeSet"), "1");
    EXPECT_EQ(Reg(key + "\\SAME", "Version"), "1.05");
    EXPECT_EQ(Reg(key + "\\SAME", "Name"), "Same");
    EXPECT_TRUE(fs::exists(
        plat::shortcut::LocalFile(plat::WindowsFolderName(plat::SpecialFolder::kDesktop) + "\\ozzo.lnk")));

    ASSERT_TRUE(run->flow->installer().WaitGame(kPortalWaitMs));
    auto args = FixtureArgs();
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(args[0], klportal::StarterGameString(game_).substr(10));
    EXPECT_EQ(Value(FixtureLines(), "cwd"), GameFolder().string());
    EXPECT_EQ(run->window.Lines().back(), "close");

    auto values = ReportedValues();
    for (int v = 200; v <= 210; ++v) {
        if (v == 207 || v == 208 || v == 209) continue;
        EXPECT_EQ(Count(values, v), 1u) << v;
    }
    EXPECT_EQ(Count(values, 209), 0u);
    // The refresh rewrote the pair from the game string's k300e (none: empty).
    EXPECT_NE(run->app->Info().rawCommandLine.find("&clk2=1"), std::string::npos);
}

TEST_F(PortalTest, CurrentInstallStartsAtOnceK205eStartsNothingAndAChangedFileComesAgain) {
    Publish(Game());
    {
        auto first = Start();
        ASSERT_TRUE(first->window.WaitForLayout(0, kPortalWaitMs));
        first->flow->installer().PressStart();
        first->Join();
        ASSERT_EQ(first->result, 1);
        ASSERT_TRUE(first->flow->installer().WaitGame(kPortalWaitMs));
    }
    // With the archives gone from the portal, any download would fail.
    fs::rename(Site() / "same", Site() / "same.away");
    fs::rename(Site() / "newbase", Site() / "newbase.away");
    fs::remove(log_);
    {
        auto again = Start();
        again->Join();
        EXPECT_EQ(again->result, 1);
        EXPECT_FALSE(SawLayout(again->window, 0));
        EXPECT_FALSE(SawLayout(again->window, 1));
        EXPECT_TRUE(again->window.Boxes().empty()) << again->window.Boxes().front();
        ASSERT_TRUE(again->flow->installer().WaitGame(kPortalWaitMs));
        EXPECT_EQ(FixtureArgs().size(), 1u);
    }
    fs::remove(log_);
    {
        auto none = Start("&k205e=1");
        none->Join();
        EXPECT_EQ(none->result, 1);
        EXPECT_FALSE(none->flow->installer().WaitGame(0));
        EXPECT_FALSE(fs::exists(log_));
    }
    // A changed program file is fetched again without a start page.
    fs::rename(Site() / "same.away", Site() / "same");
    std::ofstream(GameFolder() / "SAME.exe", std::ios::binary | std::ios::app) << "x";
    {
        auto update = Start("&k205e=1");
        update->Join();
        EXPECT_EQ(update->result, 1);
        EXPECT_FALSE(SawLayout(update->window, 0));
        EXPECT_TRUE(SawLayout(update->window, 1));
        EXPECT_TRUE(update->window.Boxes().empty()) << update->window.Boxes().front();
        EXPECT_TRUE(ReadAll(GameFolder() / "SAME.exe") == game_.game[0].data);
    }
}

TEST_F(PortalTest, CancelAtTheStartPageSends209) {
    Publish(Game());
    auto run = Start();
    ASSERT_TRUE(run->window.WaitForLayout(0, kPortalWaitMs));
    run->app->Cancel();
    run->Join();
    EXPECT_FALSE(fs::exists(GameFolder() / "SAME.exe"));
    EXPECT_FALSE(fs::exists(GameFolder() / "base.dat"));
    EXPECT_EQ(Reg("Software\\Pelmora.Com\\ENGLISH", "Home"), "<none>");
    auto values = ReportedValues();
    EXPECT_EQ(Count(values, 209), 1u);
    EXPECT_EQ(Count(values, 210), 0u);
    EXPECT_FALSE(fs::exists(log_));
}

// The program without a display: no one sees its start page, and Start
// installs and runs a game. Unanswered, the page waits the while it states
// and is cancelled (the safe answer), the start failing with the reason; a
// scripted answer answers it at once. The next run (a restart) installs
// and starts the game when answered.
TEST_F(PortalTest, WithoutADisplayTheStartPageIsAnsweredOrCancelled) {
    Publish(Game());
    plat::reg::SetString(plat::reg::kCurrentUser, kSettingsKey, "ReportUrl", reports_.Url(""));
    plat::reg::SetDword(plat::reg::kCurrentUser, kSettingsKey, "StartPageWaitMs", 300);
    const std::string unanswered =
        "no Start at the start page of Same within 300 ms without a display: the install was cancelled "
        "(the safe choice)";
    const struct {
        const char* name;
        const char* answers;  // PELMORA_DIALOG_ANSWERS, or none
        uint32_t exitCode;
        std::vector<std::string> says;
        bool installed;
    } cases[] = {
        {"unanswered", nullptr, 1,
         {"ozzostarter2: the start page asks to install Same; without a display it waits 300 ms for "
          "Start (Enter sent to window ",
          "of class PMSTART, or PELMORA_DIALOG_ANSWERS=1), then cancels (the safe choice)\n",
          "ozzostarter2: " + unanswered + "\n", "ozzostarter2: the start failed: " + unanswered + "\n"},
         false},
        {"answered Cancel", "2", 1,
         {"ozzostarter2: Same Setup Wizard: answered Cancel (as scripted)\n",
          "ozzostarter2: the start failed: the start page of Same was answered as scripted, not with "
          "Start: nothing was installed\n"},
         false},
        {"answered OK", "1", 0, {"ozzostarter2: Same Setup Wizard: answered OK (as scripted)\n"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("PELMORA_HEADLESS=1");
        if (c.answers) env.push_back(std::string("PELMORA_DIALOG_ANSWERS=") + c.answers);
        plat::StartInfo info;
        info.application = (pelmora::test::ProgramDir() / "ozzostarter2").string();
        info.commandLine = plat::JoinCommandLine({info.application, klportal::StarterCommandLine(game_)});
        info.environment = env;
        info.endWithCaller = true;
        info.stdoutFile = (root_.path() / "starter.out").string();
        auto process = plat::Process::Start(info);
        ASSERT_TRUE(process);
        ASSERT_EQ(process->Wait(kPortalWaitMs), plat::wait::kObject0);
        EXPECT_EQ(process->ExitCode(), c.exitCode);
        const std::string out = ReadAll(root_.path() / "starter.out");
        for (const std::string& line : c.says) {
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        }
        EXPECT_EQ(fs::exists(GameFolder() / "SAME.exe"), c.installed) << out;
        EXPECT_EQ(Reg("Software\\Pelmora.Com\\ENGLISH\\SAME", "Version"), c.installed ? "1.05" : "<none>");
    }
    auto values = ReportedValues();
    EXPECT_EQ(Count(values, 209), 2u);
    EXPECT_EQ(Count(values, 210), 1u);
}

TEST_F(PortalTest, APlainHttpPageGoesThroughTheSocketRequestOnlyWhenAllowed) {
    Publish(Game());
    // The same files over plain http.
    httpstub::Nginx plain;
    std::string error;
    ASSERT_TRUE(plain.Start(www_, &error)) << error;
    const std::string page = "pelmora://" + plain.Url("/pmstart/gs/same.txt") + "?k22e=SAME&k3e=me&lang=ENGLISH";
    struct Case {
        const char* name;
        bool allowPlainHttp;
        bool installed;
        std::vector<int> reported, notReported;
    } cases[] = {
        // The socket request reads the page: no fall-back reports.
        {"allowed", true, true, {205, 206, 210}, {1001, 1002, 1003, 1010}},
        // Refused before any connection: the fall-back path refuses it too.
        {"refused", false, false, {1007, 1010}, {205, 206}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plat::reg::SetDword(plat::reg::kCurrentUser, plat::fetch::kUpdateSettingsKey,
                            plat::fetch::kAllowPlainHttpValue, c.allowPlainHttp ? 1 : 0);
        httpstub::Server reports;  // each case's reports apart
        httpstub::Reply ok;
        ok.body = "OK";
        reports.Route("/kelvo/post.php", ok);
        Settings settings = TestSettings();
        settings.reportUrl = reports.Url("");
        auto run = Start(page, settings);
        if (c.installed) {
            ASSERT_TRUE(run->window.WaitForLayout(0, kPortalWaitMs));
            run->flow->installer().PressStart();
        }
        run->Join();
        ASSERT_TRUE(run->flow->installer().WaitGame(c.installed ? kPortalWaitMs : 0) == c.installed);
        auto boxes = run->window.Boxes();
        if (c.installed) {
            EXPECT_TRUE(boxes.empty()) << boxes.front();
            EXPECT_EQ(ReadAll(GameFolder() / "data" / "maps.txt"), "level 1");
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_NE(boxes[0].find(LoadString(243)), std::string::npos) << boxes[0];
        }
        auto values = ReportedValues(reports);
        for (int v : c.reported) EXPECT_GE(Count(values, v), 1u) << v;
        for (int v : c.notReported) EXPECT_EQ(Count(values, v), 0u) << v;
        fs::remove_all(GameFolder());
        plat::reg::DeleteTree(plat::reg::kCurrentUser, "Software\\Pelmora.Com");
    }
}

TEST_F(PortalTest, WhereTheArchivesComeFrom) {
    struct Case {
        const char* name;
        const char* type;
        bool listUrls;
        const char* downloadUrl;
        std::string box;  // empty: installed
    } cases[] = {
        {"lists without addresses: the base download address", "GEN001", false, "", ""},
        {"base2005 always from the base download address", "GEN1", true, "", ""},
        {"a list address off the allow-list", "GEN001", true, "https://elsewhere.example",
         "0018000C|" + LoadString(189) +
             "\n\nthe update list names the download folder https://elsewhere.example, which is refused: host "
             "elsewhere.example is not on the allow-list UpdateHosts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(GameFolder());
        fs::remove_all(www_ / "pmstart");
        plat::reg::DeleteTree(plat::reg::kCurrentUser, "Software\\Pelmora.Com");
        klportal::StarterGame game = Game();
        game.type = c.type;
        game.listUrls = c.listUrls;
        game.downloadUrl = c.downloadUrl;
        Publish(game);
        auto run = Start("&k205e=1");
        if (c.box.empty()) {
            ASSERT_TRUE(run->window.WaitForLayout(0, kPortalWaitMs));
            run->flow->installer().PressStart();
        }
        run->Join();
        auto boxes = run->window.Boxes();
        if (c.box.empty()) {
            EXPECT_TRUE(boxes.empty()) << boxes.front();
            EXPECT_EQ(ReadAll(GameFolder() / "base.dat"), "portal base files");
            EXPECT_EQ(ReadAll(GameFolder() / "data" / "maps.txt"), "level 1");
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0], c.box);
            EXPECT_FALSE(SawLayout(run->window, 0));
            EXPECT_FALSE(fs::exists(GameFolder() / "data" / "maps.txt"));
        }
    }
}

TEST_F(PortalTest, AGameAnotherPublisherInstalls) {
    // Its launcher found: installed at once into the default folder, without
    // the start page.
    Publish(Game("QUILLON"));
    // Installed on a drive, as its installer puts it.
    const fs::path outside = plat::ResolvePath("C:\\Games\\quillon");
    fs::create_directories(outside);
    std::ofstream(outside / "QuillonLauncher.exe") << "x";
    fs::permissions(outside / "QuillonLauncher.exe", fs::perms::owner_exec, fs::perm_options::add);
    plat::reg::SetString(plat::reg::kLocalMachine, "SOFTWARE\\Pelmora.Com\\ENGLISH\\QUILLON", "Folder",
                         "C:\\Games\\quillon");
    {
        auto run = Start("&k205e=1");
        run->Join();
        EXPECT_EQ(run->result, 1);
        EXPECT_FALSE(SawLayout(run->window, 0));
        EXPECT_TRUE(run->window.Boxes().empty()) << run->window.Boxes().front();
        EXPECT_TRUE(ReadAll(GameFolder() / "QUILLON.exe") == game_.game[0].data);
        EXPECT_EQ(Reg("Software\\Pelmora.Com\\ENGLISH", "Home"), "C:\\ozzo\\ENGLISH");
    }
    // Its launcher gone: the start page comes even for a current install.
    fs::remove(outside / "QuillonLauncher.exe");
    {
        auto run = Start("&k205e=1");
        ASSERT_TRUE(run->window.WaitForLayout(0, kPortalWaitMs));
        run->flow->installer().PressStart();
        run->Join();
        EXPECT_EQ(run->result, 1);
        EXPECT_TRUE(run->window.Boxes().empty()) << run->window.Boxes().front();
    }
}

class PortalExternalTest : public PortalTest {
protected:
    klportal::StarterExternalGame External(const std::string& code, const std::string& gtype) const {
        klportal::StarterExternalGame game;
        game.baseUrl = nginx_.Url("");
        game.code = code;
        game.gtype = gtype;
        game.setup = ReadAll(PMSTART_FIXTURE_GAME);
        return game;
    }
    void Publish(const klportal::StarterExternalGame& game) {
        std::string error;
        ASSERT_TRUE(klportal::PublishExternalGame(www_, game, &error)) << error;
    }
    // The stand-in game, installed on a drive as a game's installer puts it.
    fs::path InstallOutsideGame(const std::string& file) {
        fs::path folder = plat::ResolvePath("C:\\Games\\outside game");
        fs::create_directories(folder);
        fs::copy_file(PMSTART_FIXTURE_GAME, folder / file, fs::copy_options::overwrite_existing);
        plat::reg::SetString(plat::reg::kCurrentUser, "Software\\Outside\\Game", "Folder", "C:\\Games\\outside game");
        return folder;
    }
    fs::path CommandFile() const { return plat::Folder(plat::SpecialFolder::kLocalAppData) / "pelcmd.enc"; }
};

TEST_F(PortalExternalTest, PublisherGameStartsWithTheCommandFileGoneAfterTheHandOver) {
    const fs::path folder = InstallOutsideGame("outside.exe");
    auto game = External("EXTG", "PUBGM01");
    Publish(game);
    {
        auto run = Start(klportal::ExternalCommandLine(game), TestSettings());
        run->Join();
        EXPECT_EQ(run->result, 1);
        run->flow->installer().WaitHandOvers();
        EXPECT_TRUE(run->window.Boxes().empty()) << run->window.Boxes().front();
        EXPECT_EQ(run->window.Lines().back(), "close");
    }
    auto lines = FixtureLines();
    EXPECT_EQ(Value(lines, "cwd"), folder.string());
    const std::string enc = Value(lines, "arg");
    ASSERT_TRUE(enc.starts_with("/ENC=022Wb")) << enc;  // "%.3d%c%c%d"
    EXPECT_EQ(Value(lines, "arg", 1), "/PELMORA");
    // The atom named the file, which held the credentials' cipher text.
    EXPECT_EQ(Value(lines, "atom"), CommandFile().string());
    EXPECT_EQ(Value(lines, "file").size(), 600u);
    EXPECT_FALSE(fs::exists(CommandFile()));
    EXPECT_FALSE(fs::exists(plat::TempDir() / "EXTG_setup.exe"));
    auto values = ReportedValues();
    for (int v : {200, 201, 202, 203, 204, 205, 206, 210}) EXPECT_EQ(Count(values, v), 1u) << v;
}

TEST_F(PortalExternalTest, KindGOtherThanItsOneGameShows220ThenRunsTheSetup) {
    auto game = External("EXTG", "EXGM001");
    Publish(game);
    InstallOutsideGame("outside.exe");  // installed, yet not the kind's game
    {
        auto run = Start(klportal::ExternalCommandLine(game), TestSettings());
        run->Join();
        run->flow->installer().WaitHandOvers();
        auto boxes = run->window.Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0], "00180007|" + LoadString(220));
        EXPECT_EQ(run->window.Progress(), game.setup.size());
    }
    fs::path downloaded = plat::TempDir() / "EXTG_setup.exe";
    EXPECT_TRUE(ReadAll(downloaded) == game.setup);
    auto lines = FixtureLines();
    EXPECT_EQ(Value(lines, "cwd").find("outside game"), std::string::npos);
    EXPECT_TRUE(Value(lines, "arg").starts_with("/ENC=022Wb")) << Value(lines, "arg");
    EXPECT_EQ(Value(lines, "arg", 1), "/PELMORA");
    EXPECT_FALSE(fs::exists(CommandFile()));
    auto values = ReportedValues();
    EXPECT_EQ(Count(values, 206), 1u);
    EXPECT_EQ(Count(values, 210), 1u);
}

}  // namespace
}  // namespace pmstart::test
