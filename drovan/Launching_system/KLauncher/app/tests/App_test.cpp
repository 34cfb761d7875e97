// The application's flow with the headless frame: stages and their
// position logs, cancel, the keep-alive hold, action names, the patcher's
// records, and the second instance.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "httpstub.h"
#include "klapp/App.h"
#include "klapp/FrameText.h"
#include "klapp/HeadlessFrame.h"
#include "klapp/PatcherRecord.h"
#include "klapp/Updater.h"
#include "klcore/KLLog.h"
#include "plat/namedmutex.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "plat/window.h"
#include "testfiles.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

using pelmora::test::ReadAll;
using pelmora::test::WriteAll;

// Pumps the UI thread's messages until done() or the time is up.
bool Pump(const std::function<bool()>& done, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        plat::Msg msg;
        while (plat::PeekMessage(&msg, 0, 0, 0, 1)) plat::DispatchMessage(msg);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

plat::CopyData Record(uint32_t id, int32_t value, const char* text, kl::PatcherReport* storage) {
    *storage = kl::PatcherReport{};
    std::snprintf(storage->szString, sizeof storage->szString, "%s", text);
    storage->dwIndex = value;
    plat::CopyData data;
    data.dwData = id;
    data.cbData = sizeof *storage;
    data.lpData = storage;
    return data;
}

class AppTest : public ::testing::Test {
protected:
    void TearDown() override {
        app_.reset();
        kl::ResetLog();
        if (trace_) std::fclose(trace_);
    }
    // Starts the application on a plain local script.
    void Start(const std::string& body, bool installed) {
        if (installed) {
            fs::create_directories(game_);
            plat::reg::SetString(plat::reg::kCurrentUser, "Software\\Demo", "Folder", "C:\\game");
        }
        WriteAll(script_, "<?xml version=\"1.0\"?>\n<drovan><name>T</name><banner>http://127.0.0.1/banner</banner>"
                          "<setting><downfolder>C:\\shared</downfolder></setting><common local=\"pelmora\\base\"/>"
                              "<check key=\"HKCU\" subkey=\"Software\\Demo\"><folder>Folder</folder><file>File</file></check>"
                              "<invoke><executable>klportal_game</executable></invoke>" +
                              body + "</drovan>");
        kl::CKLApp::Hooks hooks;
        hooks.exitProcess = [this] { ++ended_; };
        hooks.makeFrame = [this] {
            auto frame = std::make_unique<kl::HeadlessFrame>(trace_);
            frame_ = frame.get();
            return frame;
        };
        app_ = std::make_unique<kl::CKLApp>(hooks);
        ASSERT_EQ(app_->Start({"-n", "-p", script_.string(),
                               "pelmora://x?k22e=G&k3e=u&klii=http://127.0.0.1:9/s&pub10e=514"}),
                  0);
    }
    std::string Log() { return ReadAll(kl::LogPath()); }
    fs::path BaseFolder() const { return plat::ResolvePath("C:\\pelmora\\base"); }

    pelmora::test::ScopedStateRoot root_;
    fs::path script_ = root_.path() / "script.xml";
    // The game folder is a registry value the script writes: a drive path.
    fs::path game_ = root_.path() / "drives" / "c" / "game";
    std::unique_ptr<kl::CKLApp> app_;
    kl::HeadlessFrame* frame_ = nullptr;
    std::FILE* trace_ = nullptr;  // what the frame prints, when a test wants it
    std::atomic<int> ended_{0};
};

TEST_F(AppTest, InstalledGameGoesStraightToReadyAndCancel) {
    Start("<update type=\"skip\"/><rpc><OnMaintUIAfter><run type=\"inside\" action=\"changeBanner\" "
          "param=\"http://127.0.0.1/ready\"/></OnMaintUIAfter></rpc>",
          true);
    ASSERT_TRUE(Pump([&] { return frame_->State() == "ready"; }));
    app_->WaitForWork();
    EXPECT_EQ(app_->PositionLogs(), (std::vector<std::string>{"220", "225", "227"}));
    EXPECT_TRUE(frame_->StartEnabled());
    EXPECT_EQ(frame_->Bar(kl::FrameBar::kDownload), 100u);
    EXPECT_EQ(frame_->Line(kl::FrameLine::kStatus), kl::LoadString(1115));
    EXPECT_EQ(app_->CurrentPage(), "http://127.0.0.1/ready");
    EXPECT_EQ(ended_.load(), 0);
    app_->CancelByUser();  // in the ready state
    EXPECT_EQ(app_->PositionLogs().back(), "228");
    EXPECT_EQ(ended_.load(), 1);
    EXPECT_NE(Log().find("[ERROR] Cancel by the user"), std::string::npos);
    EXPECT_EQ(app_->ExitCode(), 0) << "a cancel is no failure";
}

// A failure keeps its box; standard error gets its cause (here none is
// known beyond the box: its text and where the log is) and the exit code
// becomes 1.
TEST_F(AppTest, MissingGameAfterSetupEnds) {
    testing::internal::CaptureStderr();
    Start("<install type=\"skip\"/>", false);
    ASSERT_TRUE(Pump([&] { return ended_.load() > 0; }));
    app_->WaitForWork();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(app_->PositionLogs(), (std::vector<std::string>{"220", "221", "224"}));
    const std::string box = std::string("[-6000] ") + kl::LoadString(1404);
    EXPECT_EQ(frame_->Boxes(), std::vector<std::string>{box});
    EXPECT_EQ(app_->ExitCode(), 1);
    EXPECT_NE(err.find("KLauncher: " + box + " (see " + kl::LogPath() + ")\n"), std::string::npos) << err;
}

// A launch argument the launcher cannot use: the box as before, the cause
// on standard error, exit code 2; a script that cannot be had: 1.
TEST(AppFailureTest, UnusableArgumentsAndMissingScripts) {
    pelmora::test::ScopedStateRoot root;
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string says;
    } cases[] = {
        {{}, 2, "KLauncher: no launch argument was given\n"},
        {{"pelmora://x?k22e=G&k3e=u&pub10e=514"}, 2,
         "KLauncher: the launch argument has no \"klii\" (the launcher script's base address)\n"},
        {{"-p", (root.path() / "none.xml").string(), "pelmora://x?k22e=G&k3e=u&klii=h&pub10e=514"}, 1,
         "KLauncher: the file " + (root.path() / "none.xml").string() + " does not exist\n"},
    };
    for (const Case& c : cases) {
        int ended = 0;
        kl::CKLApp::Hooks hooks;
        hooks.exitProcess = [&ended] { ++ended; };
        hooks.makeFrame = [] { return std::make_unique<kl::HeadlessFrame>(nullptr); };
        testing::internal::CaptureStderr();
        {
            kl::CKLApp app(hooks);
            app.Start(c.args);
            EXPECT_EQ(ended, 1) << testing::PrintToString(c.args);
            EXPECT_EQ(app.ExitCode(), c.exitCode) << testing::PrintToString(c.args);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        kl::ResetLog();
    }
}

TEST_F(AppTest, KeepAliveHoldsTheWorkThreadAndCancelLogs222) {
    Start("<install type=\"skip\"/><rpc><OnFirstUIBefore><run type=\"inside\" action=\"keepAlive\" param=\"1\"/>"
          "</OnFirstUIBefore></rpc>",
          false);
    // The next event of the installer waits at the gate for the second.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(app_->PositionLogs(), (std::vector<std::string>{"220", "221"}));
    EXPECT_EQ(app_->StartKeepAlive(1), 0);  // one wait at a time
    EXPECT_EQ(app_->StartKeepAlive(0), 0);
    app_->CancelByUser();
    EXPECT_EQ(app_->PositionLogs().back(), "222");
    ASSERT_TRUE(Pump([&] { return Log().find("[INFORM] Resume work thread") != std::string::npos; }, 5000));
}

TEST_F(AppTest, ActionNamesIgnoreCaseAndUnknownOnesAsk) {
    Start("<update type=\"skip\"/>", true);
    ASSERT_TRUE(Pump([&] { return frame_->State() == "ready"; }));
    app_->WaitForWork();
    kl::ActionRecord record{};
    std::snprintf(record.name, sizeof record.name, "ckLUpdater_QIVUPDATE");
    app_->OnAction(record);
    EXPECT_EQ(frame_->Line(kl::FrameLine::kStatus), kl::LoadString(1113));
    std::snprintf(record.name, sizeof record.name, "CKLUpdater_nothing");
    app_->OnAction(record);
    EXPECT_EQ(frame_->Boxes().back(), "Listener Error. End user must not see this message box!");
    EXPECT_EQ(ended_.load(), 0);
    std::snprintf(record.name, sizeof record.name, "CKLUpdater_UnexpectedWendwayTermination");
    app_->OnAction(record);
    EXPECT_EQ(frame_->Boxes().back(), std::string("[-3199] ") + kl::LoadString(1501));
    EXPECT_EQ(ended_.load(), 1);
}

TEST_F(AppTest, PatcherRecords) {
    Start("<update type=\"skip\"/>", true);
    ASSERT_TRUE(Pump([&] { return frame_->State() == "ready"; }));
    app_->WaitForWork();
    kl::PatcherReport report;
    app_->SetPatcherPid(4321);
    // Records of anyone but the started patcher, or of the wrong size, are
    // answered 0 and change nothing.
    plat::CopyData data = Record(18, 40, "", &report);
    EXPECT_EQ(app_->OnPatcherMessage(data, 999), 0);
    data.cbData = 100;
    EXPECT_EQ(app_->OnPatcherMessage(data, 4321), 0);
    EXPECT_EQ(frame_->Bar(kl::FrameBar::kDownload), 100u);
    data = Record(18, 40, "", &report);
    EXPECT_EQ(app_->OnPatcherMessage(data, 4321), 1);
    EXPECT_EQ(frame_->Bar(kl::FrameBar::kDownload), 40u);
    data = Record(81, 1, "", &report);
    EXPECT_EQ(app_->OnPatcherMessage(data, 4321), 1);
    // End with 0: the ready stage again.
    data = Record(63, 0, "", &report);
    EXPECT_EQ(app_->OnPatcherMessage(data, 4321), 1);
    EXPECT_EQ(app_->PositionLogs().back(), "227");
    EXPECT_EQ(ended_.load(), 0);
    // End with an error: the fixed code and the patcher's text, then the end.
    data = Record(63, -10004, "The patch server is closed.", &report);
    EXPECT_EQ(app_->OnPatcherMessage(data, 4321), 0);
    EXPECT_EQ(frame_->Boxes().back(), "[-3190] The patch server is closed.");
    EXPECT_EQ(ended_.load(), 1);
    EXPECT_EQ(app_->ExitCode(), 1);
    EXPECT_NE(Log().find("[WARNING] Error reporting from wendway. code = -10004, content = The patch server is closed."),
              std::string::npos);
}

// The stand-in patcher's records of two files reach the window through its
// procedure, and every figure is true when it is shown: the bar over the
// files line is the whole run's (never full while a file remains, never
// below the files done), the time left is 0 only with nothing left, and
// the ready screen keeps no file, count or speed of the ended run.
TEST_F(AppTest, PatcherReachesReadyThroughTheFrameWindowWithTrueFigures) {
    fs::create_directories(BaseFolder());
    fs::copy_file(KLAPP_PATCHER, BaseFolder() / "klportal_patcher");
    trace_ = std::tmpfile();
    ASSERT_NE(trace_, nullptr);
    Start("<update type=\"wendway\"><source>klportal_patcher</source><base>ready</base></update>", true);
    ASSERT_TRUE(Pump([&] { return frame_->State() == "ready"; }));
    EXPECT_EQ(app_->PositionLogs(), (std::vector<std::string>{"220", "225", "227"}));
    app_->MarkPatcherEnded();
    app_->WaitForWork();

    std::rewind(trace_);
    uint32_t fileBar = 0, wholeBar = 0, done = 0, count = 0, records = 0;
    bool sawTwoOfTwo = false, sawSpeed = false;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, trace_)) {
        const std::string line = buffer;
        SCOPED_TRACE(line);
        unsigned a = 0, b = 0;
        if (std::sscanf(buffer, "[frame] bar Download %u%%", &a) == 1) fileBar = a;
        if (std::sscanf(buffer, "[frame] bar File %u%%", &a) == 1) wholeBar = a;
        if (std::sscanf(buffer, "[frame] files: Remaining files(s) : %u / %u", &a, &b) == 2) {
            done = a;
            count = b;
            sawTwoOfTwo = sawTwoOfTwo || (a == 2 && b == 2);
        }
        if (line.find("[frame] speed: " + kl::SpeedLine(1500)) == 0) sawSpeed = true;
        if (line.rfind("[frame] state ready", 0) == 0) break;
        ++records;
        if (count != 0 && done < count) {
            EXPECT_LT(wholeBar, 100u);
        }
        if (count != 0 && done != 0) {
            EXPECT_GE(wholeBar, (done - 1) * 100 / count);
        }
        if (line == "[frame] time: " + kl::TimeLeftLine(0) + "\n") {
            EXPECT_EQ(wholeBar, 100u);
        }
    }
    EXPECT_GT(records, 10u);
    EXPECT_TRUE(sawTwoOfTwo);
    EXPECT_TRUE(sawSpeed);
    EXPECT_EQ(fileBar, 100u);
    EXPECT_EQ(frame_->Bar(kl::FrameBar::kDownload), 100u);
    EXPECT_EQ(frame_->Bar(kl::FrameBar::kFile), 100u);
    EXPECT_EQ(frame_->Line(kl::FrameLine::kFiles), "");
    EXPECT_EQ(frame_->Line(kl::FrameLine::kCurrentFile), "");
    EXPECT_EQ(frame_->Line(kl::FrameLine::kSpeed), "");
    EXPECT_EQ(frame_->Line(kl::FrameLine::kTimeLeft), kl::TimeLeftLine(0));
    EXPECT_EQ(frame_->Line(kl::FrameLine::kStatus), kl::LoadString(1115));
}

TEST_F(AppTest, CancelWhileTheUpdaterRunsLogs226) {
    fs::create_directories(BaseFolder());
    fs::copy_file(KLAPP_PATCHER, BaseFolder() / "klportal_patcher");
    Start("<update type=\"wendway\"><source>klportal_patcher</source><base>nowindow</base></update>", true);
    ASSERT_TRUE(Pump([&] { return app_->Updater()->PatcherPid() != 0; }));
    app_->CancelByUser();
    EXPECT_EQ(app_->PositionLogs(), (std::vector<std::string>{"220", "225", "226"}));
    app_->MarkPatcherEnded();
    app_->WaitForWork();
    auto patcher = plat::Process::Open(app_->Updater()->PatcherPid());
    if (patcher) patcher->Terminate(0);
}

// A second launcher ends at once with 0 and says why, once; a lock that
// cannot be made (here the runtime folder is a file) is no second launcher:
// the folder and the cause are named and the start fails. Neither run
// touches the launcher's folders.
TEST(SecondInstanceTest, AnotherCopyEndsWithZeroAndAnUnusableLockFails) {
    const struct {
        const char* what;
        bool held;
        uint32_t exitCode;
        const char* says;
    } cases[] = {
        {"another launcher runs", true, 0, "KLauncher: another launcher runs already; this one ends\n"},
        {"the lock cannot be made", false, 1,
         "KLauncher: cannot make the single-instance lock KLauncher_Prevent_Duplication: the runtime folder "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pelmora::test::ScopedStateRoot root;
        std::unique_ptr<plat::NamedMutex> held;
        if (c.held) {
            held = plat::NamedMutex::Open(kl::kInstanceMutex);
            ASSERT_TRUE(held);
        } else {
            WriteAll(root.path() / "run", "not a folder");
        }
        plat::StartInfo info;
        info.application = KLAPP_KLAUNCHER;
        info.commandLine = plat::JoinCommandLine({KLAPP_KLAUNCHER, "pelmora://x?k22e=G"});
        info.stdoutFile = (root.path() / "out.txt").string();
        info.endWithCaller = true;  // ends with the test, also on a time-out
        auto launcher = plat::Process::Start(info);
        ASSERT_TRUE(launcher);
        ASSERT_EQ(launcher->Wait(20000), plat::wait::kObject0);
        EXPECT_EQ(launcher->ExitCode(), c.exitCode);
        const std::string out = ReadAll(root.path() / "out.txt");
        EXPECT_EQ(out.rfind(c.says, 0), 0u) << out;
        if (!c.held) {
            EXPECT_NE(out.find((root.path() / "run").string() + " cannot be used: it is not a folder\n"),
                      std::string::npos)
                << out;
        }
        EXPECT_EQ(out.find(c.says, 1), std::string::npos) << "said once: " << out;
        EXPECT_FALSE(fs::exists(plat::ResolvePath(plat::ExpandEnvironmentStrings("%temp%\\drovan"))));
    }
}

TEST(RedactTest, PubValuesNeverReachTheLog) {
    EXPECT_EQ(kl::RedactPubValues("k22e:1=G&pub1e:1=cookie&pub10e=514&npub=x"), "k22e:1=G&pub1e:1=***&pub10e=***&npub=x");
    EXPECT_EQ(kl::RedactPubValues("-s pelmora://x?pub2e=secret value"), "-s pelmora://x?pub2e=*** value");
    EXPECT_EQ(kl::RedactPubValues("public"), "public");
}

}  // namespace
