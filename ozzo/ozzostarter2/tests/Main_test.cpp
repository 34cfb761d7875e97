// The program's window without a screen: message 3028 and the layouts, the
// progress texts, the message rules of the "PMSTART" window, and the program
// itself run as a separate process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "StarterFixture.h"
#include "childprocess.h"
#include "ozzostarter2/InstallLayout.h"
#include "ozzostarter2/StarterMain.h"
#include "ozzostarter2/WindowKit.h"
#include "plat/dialogs.h"
#include "plat/namedmutex.h"
#include "plat/host.h"
#include "plat/process.h"

extern char** environ;

namespace fs = std::filesystem;

namespace pmstart::test {
namespace {

TEST(InstallLayoutTest, LayoutMessages) {
    struct Step {
        uint32_t wParam;
        const char* text;
        InstallLayout::Effect effect;
        int layout;
        const char* msg1;         // nullptr: the layout has no "MSG1"
        const char* stcMessage;   // nullptr: no "STC_MESSAGE"
        bool shown;
    };
    using E = InstallLayout::Effect;
    const Step steps[] = {
        {0x200A8, nullptr, E::kText, 2, "Downloading files ...", nullptr, true},
        // A second status only changes the text.
        {0x200A6, nullptr, E::kText, 2, "Connecting to server. Please wait.", nullptr, true},
        // Layout 2 has no "STC_MESSAGE": nothing happens.
        {0x300F5, nullptr, E::kNone, 2, "Connecting to server. Please wait.", nullptr, true},
        {0x20000, "given text", E::kText, 2, "given text", nullptr, true},
        {0x10005, nullptr, E::kShown, 2, "given text", nullptr, true},
        {0x00001, nullptr, E::kSwitched, 1, nullptr, "We're now installing a game on your computer.", true},
        {0x300F5, nullptr, E::kText, 1, nullptr, "Downloading skin files...", true},
        {0x00000, nullptr, E::kSwitched, 0,
         "If this is your first time playing this game on this computer, you need to install the game.", nullptr,
         true},
        {0x00003, nullptr, E::kSwitched, 3, "You're watching an advertisement.", nullptr, true},
        {0x50001, nullptr, E::kNone, 3, "You're watching an advertisement.", nullptr, true},
    };
    InstallLayout layout;
    EXPECT_EQ(layout.layout(), -1);
    EXPECT_FALSE(layout.shown());
    const LayoutControl* firstCancel = nullptr;
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << std::hex << s.wParam);
        EXPECT_EQ(layout.Apply(s.wParam, s.text), s.effect);
        EXPECT_EQ(layout.layout(), s.layout);
        EXPECT_EQ(layout.shown(), s.shown);
        const LayoutControl* msg1 = layout.Find("MSG1");
        ASSERT_EQ(msg1 != nullptr, s.msg1 != nullptr);
        if (msg1) {
            EXPECT_EQ(msg1->text, s.msg1);
        }
        const LayoutControl* message = layout.Find("STC_MESSAGE");
        ASSERT_EQ(message != nullptr, s.stcMessage != nullptr);
        if (message) {
            EXPECT_EQ(message->text, s.stcMessage);
        }
        if (s.wParam == 0x200A8) firstCancel = layout.Find("BTN_CANCEL");
        // The text changes of layout 2 keep its controls (no rebuild).
        if (s.wParam == 0x200A6 || s.wParam == 0x20000) {
            EXPECT_EQ(layout.Find("BTN_CANCEL"), firstCancel);
        }
    }
    EXPECT_EQ(layout.showMode(), 5);
}

TEST(InstallLayoutTest, ControlsOfEachLayout) {
    struct Row {
        int layout;
        std::vector<std::pair<std::string, int>> controls;  // name and id, in order
    } rows[] = {
        {0, {{"MSG1", 4112}, {"BTN_STARTINSTALL", 4142}, {"BTN_CANCEL", 4121}}},
        {1, {{"STC_MESSAGE", 4113}, {"BTN_CANCEL", 4114}, {"PROGRESS1", 4115}, {"STC_LEFTTIME", 4116},
             {"STC_NETWORKSPEED", 4117}}},
        {2, {{"MSG1", 4112}, {"BTN_CANCEL", 4142}}},
        {3, {{"MSG1", 4112}}},
        {4, {}},
    };
    for (const auto& r : rows) {
        auto controls = BuildLayout(r.layout);
        ASSERT_EQ(controls.size(), r.controls.size()) << r.layout;
        for (size_t i = 0; i < controls.size(); ++i) {
            EXPECT_EQ(controls[i].name, r.controls[i].first);
            EXPECT_EQ(controls[i].id, r.controls[i].second);
        }
    }
    auto start = BuildLayout(0);
    EXPECT_EQ(start[1].bitmap, 296);
    EXPECT_EQ(start[1].left, 96);
    EXPECT_EQ(start[1].top, 156);
    EXPECT_EQ(start[2].bitmap, 298);
}

TEST(InstallLayoutTest, ByteSizes) {
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},          {1023, "1023 bytes"},      {1024, "1.00 KB"},
        {1536, "1.50 KB"},       {1000000, "976 KB"},       {50000, "48.8 KB"},
        {31457280, "30.0 MB"},   {1048575, "1023 KB"},      {524288000, "500 MB"},
        {2147483648ull, "2.00 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatByteSize(c.bytes), c.text) << c.bytes;
}

TEST(InstallLayoutTest, ProgressTexts) {
    const uint64_t kMb = 1048576;
    const struct {
        uint64_t total;
        uint64_t start;
        std::vector<std::pair<uint64_t, uint64_t>> adds;  // bytes, at ms
        const char* left;
        const char* speed;
    } cases[] = {
        // 90 MB at 1 MB/s after 30 s: 60 s left.
        {90 * kMb, 1000, {{30 * kMb, 31000}}, "1 min remaining [30.0 MB]", "1.00 MB/sec"},
        // A first update in the start's millisecond: no speed, no time yet.
        {90 * kMb, 5000, {{kMb, 5000}}, "", "0 bytes/sec"},
        {90 * kMb, 5000, {{kMb, 5000}, {kMb, 7000}}, "1 min remaining [2.00 MB]", "1.00 MB/sec"},
        {2000000, 0, {{1000000, 20000}}, "20 sec remaining [976 KB]", "48.8 KB/sec"},
        // More than expected: nothing left.
        {1000, 0, {{5000, 1000}}, "0 sec remaining [4.88 KB]", "4.88 KB/sec"},
        // 59.5 s rounds to a minute; 59.4 stays seconds.
        {1000 * 1000 + 595 * 1000, 0, {{1000 * 1000, 100000}}, "1 min remaining [976 KB]", "9.76 KB/sec"},
        {1000 * 1000 + 594 * 1000, 0, {{1000 * 1000, 100000}}, "59 sec remaining [976 KB]", "9.76 KB/sec"},
    };
    for (const auto& c : cases) {
        CDownloadProgress p;
        p.Start(c.total, c.start);
        for (const auto& [bytes, at] : c.adds) p.Add(bytes, at);
        EXPECT_EQ(p.LeftTimeText(), c.left) << c.total;
        EXPECT_EQ(p.SpeedText(), c.speed) << c.total;
    }
}

TEST(WindowKitTest, ImageButtonFrames) {
    EXPECT_EQ(kit::ButtonSize({200, 30}).width, 50);
    EXPECT_EQ(kit::ButtonSize({200, 30}).height, 30);
    EXPECT_EQ(kit::ButtonSize({252, 25}).width, 63);
    const struct {
        bool hovered, pressed;
        int frame;
        int left;  // in a 200 by 30 bitmap
    } cases[] = {{false, false, 1, 0}, {true, false, 3, 100}, {true, true, 4, 150}, {false, true, 1, 0}};
    for (const auto& c : cases) {
        const int frame = kit::ButtonFrame(c.hovered, c.pressed);
        EXPECT_EQ(frame, c.frame) << c.hovered << c.pressed;
        const kit::Rect r = kit::FrameRect({200, 30}, frame);
        EXPECT_EQ(r.left, c.left);
        EXPECT_EQ(r.right - r.left, 50);
        EXPECT_EQ(r.bottom - r.top, 30);
    }
}

TEST(WindowKitTest, FontHeights) {
    const struct {
        int points, dpi, height;
    } cases[] = {{9, 96, -12}, {10, 96, -13}, {12, 96, -16}, {9, 120, -15}, {8, 72, -8}, {11, 96, -15}, {0, 96, 0}};
    for (const auto& c : cases) EXPECT_EQ(kit::FontHeight(c.points, c.dpi), c.height) << c.points << "pt " << c.dpi;
    EXPECT_EQ(kit::MulDiv(-5, 3, 2), -8);
    EXPECT_EQ(kit::MulDiv(1, 1, 0), -1);
}

TEST(WindowKitTest, StaticTextCentring) {
    const struct {
        int top, height, text;
        uint32_t style;
        int expected;
    } cases[] = {{55, 54, 14, 1, 75}, {55, 54, 14, 0, 55}, {55, 54, 80, 1, 55}, {0, 20, 20, 0xD, 0}, {10, 21, 10, 0xD, 15}};
    for (const auto& c : cases) EXPECT_EQ(kit::StaticTextTop(c.top, c.height, c.text, c.style), c.expected);
}

TEST(ProcessFamilyTest, OnlyTheOwnProcessFamilyCounts) {
    const std::vector<plat::ProcessEntry> list = {
        {1, 0, "init", ""},   {100, 1, "starter", ""}, {200, 100, "launcher", ""}, {300, 200, "game", ""},
        {400, 1, "other", ""}, {500, 400, "child", ""}, {600, 601, "loop", ""},    {601, 600, "loop", ""},
    };
    const struct {
        uint32_t pid;
        bool family;
    } cases[] = {{100, true}, {200, true}, {300, true}, {1, false}, {400, false},
                 {500, false}, {600, false}, {999, false}, {0, false}};
    for (const auto& c : cases) EXPECT_EQ(IsSelfOrDescendant(c.pid, 100, list), c.family) << c.pid;
}

// The "PMSTART" window on the test's thread; the chain 3025.. stays in the
// queue unless a case pumps it.
class StarterMainTest : public StarterFixture {
protected:
    void SetUp() override {
        StarterFixture::SetUp();
        plat::DialogRecorder::ForceHeadless(true);
        plat::DialogRecorder::Reset();
    }
    void TearDown() override {
        main_.reset();
        app_.reset();
        plat::DialogRecorder::Reset();
    }
    StarterMain& Main(const std::string& raw, uint32_t periodMs = kRefreshPeriodMs) {
        app_ = std::make_unique<CStarterApp>(window_, TestSettings());
        main_ = std::make_unique<StarterMain>(*app_, window_, periodMs);
        EXPECT_TRUE(main_->Create(raw));
        return *main_;
    }
    // Whether a WM_CLOSE for the window waits in the queue (taken out).
    bool ClosePosted() {
        plat::Msg msg;
        return plat::PeekMessage(&msg, main_->hwnd(), plat::wm::kClose, plat::wm::kClose);
    }
    // Has another process send (or post, then send WM_NULL behind it) one
    // message to the window, serving the window's sends meanwhile; the
    // sender's result line ("1 0" once the send was answered).
    std::string FromAnotherProcess(uint32_t message, uintptr_t wParam, intptr_t lParam, bool detach, bool post) {
        static int serial = 0;
        const fs::path result = root_.path() / ("sender" + std::to_string(++serial) + ".txt");
        plat::StartInfo info;
        info.application = PMSTART_MESSAGE_SENDER;
        info.commandLine = plat::JoinCommandLine(
            {PMSTART_MESSAGE_SENDER, std::to_string(main_->hwnd()), std::to_string(message), std::to_string(wParam),
             result.string(), detach ? "detach" : "stay", std::to_string(static_cast<uintptr_t>(lParam)),
             post ? "post" : "send"});
        info.endWithCaller = true;
        auto sender = plat::Process::Start(info);
        if (!sender) return "not started";
        const uint64_t until = plat::TickCount64() + 120000;
        while (!fs::exists(result) && plat::TickCount64() < until) plat::WaitMessage(50);
        sender->Wait(120000);
        std::ifstream in(result);
        std::string line;
        std::getline(in, line);
        return line;
    }
    // Dispatches the next posted message `message` of the window.
    bool Pump(uint32_t message) {
        plat::Msg msg;
        if (!plat::PeekMessage(&msg, main_->hwnd(), message, message)) return false;
        plat::DispatchMessage(msg);
        return true;
    }

    ProgramWindow window_;
    std::unique_ptr<CStarterApp> app_;
    std::unique_ptr<StarterMain> main_;
};

TEST_F(StarterMainTest, QuitMessageClosesOnlyWithMinusOne) {
    StarterMain& main = Main("k22e=SAME&lang=ENGLISH");
    const struct {
        uintptr_t wParam;
        bool closes;
    } cases[] = {{0, false}, {1, false}, {static_cast<uintptr_t>(-2), false}, {static_cast<uintptr_t>(-1), true}};
    for (const auto& c : cases) {
        plat::SendMessage(main.hwnd(), kMsgQuit, c.wParam, 0);
        EXPECT_EQ(ClosePosted(), c.closes) << static_cast<intptr_t>(c.wParam);
    }
}

TEST_F(StarterMainTest, CloseAndLauncherMessagesFromThisProcess) {
    StarterMain& main = Main("k22e=SAME&lang=ENGLISH");
    plat::SendMessage(main.hwnd(), kMsgCloseStarter, 0, 0);
    EXPECT_TRUE(ClosePosted());
    // 1136 other than 1 is ignored; 1 without a launcher library closes.
    plat::SendMessage(main.hwnd(), kMsgStartLauncher, 0, 0);
    EXPECT_FALSE(ClosePosted());
    plat::SendMessage(main.hwnd(), kMsgStartLauncher, 1, 0);
    EXPECT_TRUE(ClosePosted());
}

TEST_F(StarterMainTest, CloseMessageFromAnotherProcessOnlyFromOurChildren) {
    const struct {
        bool detach;
        bool closes;
    } cases[] = {{false, true}, {true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detach ? "unrelated" : "child");
        StarterMain& main = Main("k22e=SAME&lang=ENGLISH");
        const fs::path result = root_.path() / (c.detach ? "unrelated.txt" : "child.txt");
        plat::StartInfo info;
        info.application = PMSTART_MESSAGE_SENDER;
        info.commandLine = plat::JoinCommandLine({PMSTART_MESSAGE_SENDER, std::to_string(main.hwnd()),
                                                  std::to_string(kMsgCloseStarter), "0", result.string(),
                                                  c.detach ? "detach" : "stay"});
        info.endWithCaller = true;
        auto sender = plat::Process::Start(info);
        ASSERT_TRUE(sender);
        // Serve the window's sends until the sender reports.
        const uint64_t until = plat::TickCount64() + 120000;
        while (!fs::exists(result) && plat::TickCount64() < until) plat::WaitMessage(50);
        ASSERT_TRUE(fs::exists(result));
        std::ifstream in(result);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "1 0");
        EXPECT_EQ(ClosePosted(), c.closes);
        sender->Wait(120000);
        main_.reset();
    }
}

// An unrelated process of the same user: no message of it is read as a
// pointer, none closes the window or starts work; each is logged and ignored.
TEST_F(StarterMainTest, MessagesFromAnUnrelatedProcessAreIgnored) {
    constexpr intptr_t kBadPointer = 0x41414141;
    const uintptr_t kMinusOne = static_cast<uintptr_t>(-1);
    const struct {
        const char* what;
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
        bool post;
    } cases[] = {
        {"3028 text at a pointer of another process", kMsgLayout, 0x20000, kBadPointer, false},
        {"3028 posted", kMsgLayout, 0x30000, kBadPointer, true},
        {"3028 switching the layout", kMsgLayout, 0x00001, 0, false},
        {"the box of the worker", kMsgShowBox, 0, kBadPointer, false},
        {"WM_CREATE", plat::wm::kCreate, 0, kBadPointer, false},
        {"3324 with -1", kMsgQuit, kMinusOne, 0, false},
        {"3324 posted", kMsgQuit, kMinusOne, 0, true},
        {"1135", kMsgCloseStarter, 0, 0, false},
        {"1136", kMsgStartLauncher, 1, 0, false},
        {"WM_CLOSE", plat::wm::kClose, 0, 0, false},
        {"WM_CLOSE posted", plat::wm::kClose, 0, 0, true},
        {"SC_CLOSE", kWmSysCommand, kScClose, 0, false},
        {"Esc", kWmChar, 27, 0, false},
        {"WM_DESTROY", plat::wm::kDestroy, 0, 0, false},
        {"3027 starts the worker", kMsgStartWorker, 0, 0, false},
        {"the refresh timer", plat::wm::kTimer, kRefreshTimer, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StarterMain& main = Main("k22e=SAME&lang=ENGLISH");
        int refreshes = 0, workers = 0;
        main.refresh = [&] { ++refreshes; };
        main.startWorker = [&] {
            ++workers;
            return true;
        };
        EXPECT_EQ(FromAnotherProcess(c.message, c.wParam, c.lParam, true, c.post), "1 0");
        if (c.post) {
            EXPECT_TRUE(Pump(c.message));  // dispatched here: still ignored
        }
        EXPECT_TRUE(plat::IsWindow(main.hwnd()));
        EXPECT_FALSE(ClosePosted());
        plat::Msg msg;
        EXPECT_FALSE(plat::PeekMessage(&msg, main.hwnd(), kWmSysCommand, kWmSysCommand));
        EXPECT_FALSE(plat::PeekMessage(&msg, main.hwnd(), kMsgQuit, kMsgQuit));
        EXPECT_EQ(window_.CurrentLayout(), -1);
        EXPECT_TRUE(window_.Boxes().empty());
        EXPECT_EQ(refreshes, 0);
        EXPECT_EQ(workers, 0);
        main_.reset();
    }
}

// A quit posted by another process does not end the window's loop; the
// starter's own does.
TEST_F(StarterMainTest, AQuitFromAnotherProcessDoesNotEndTheLoop) {
    StarterMain& main = Main("k22e=SAME&lang=ENGLISH");
    // The queue starts empty: the chain is taken out, not run, and so is
    // what the windows of earlier cases left (their ends posted quits).
    plat::Msg left;
    while (plat::PeekMessage(&left)) {
    }
    EXPECT_EQ(FromAnotherProcess(plat::wm::kQuit, 99, 0, true, true), "1 0");
    plat::PostQuitMessage(7);
    EXPECT_EQ(main.Run(), 7);
}

TEST_F(StarterMainTest, NoCommandLineClosesWithItsBox) {
    StarterMain& main = Main("");
    (void)main;
    ASSERT_TRUE(Pump(kMsgIntake));
    ASSERT_EQ(window_.Boxes().size(), 1u);
    EXPECT_EQ(window_.Boxes()[0], "ozzo Setup Wizard|Can not run without command line");
    ASSERT_TRUE(Pump(kMsgQuit));
    EXPECT_TRUE(ClosePosted());
    EXPECT_FALSE(Pump(kMsgDecide));
}

TEST_F(StarterMainTest, RefreshTimerOnlyWithK300e) {
    const struct {
        const char* raw;
        bool timer;
    } cases[] = {{"k22e=SAME&k300e=a&lang=ENGLISH", true}, {"k22e=SAME&lang=ENGLISH", false}};
    for (const auto& c : cases) {
        Main(c.raw, 50);
        ASSERT_TRUE(Pump(kMsgIntake));
        const int due = plat::NextTimerDueMs();
        if (c.timer) {
            EXPECT_GE(due, 0) << c.raw;
            EXPECT_LE(due, 50) << c.raw;
        } else {
            EXPECT_EQ(due, -1) << c.raw;
        }
        main_.reset();
    }
}

// The program as its own process without a screen: boxes go to the dialog
// log, position logs to the test's report server.
class ProgramTest : public StarterFixture {
protected:
    void SetUp() override {
        StarterFixture::SetUp();
        plat::reg::SetString(plat::reg::kCurrentUser, kSettingsKey, "ReportUrl", reports_.Url(""));
        boxes_ = root_.path() / "boxes.log";
    }
    // Runs the program with `args`; its exit code.
    uint32_t Run(const std::vector<std::string>& args) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("PELMORA_HEADLESS=1");
        env.push_back("PELMORA_DIALOG_LOG=" + boxes_.string());
        std::vector<std::string> line = {(pelmora::test::ProgramDir() / "ozzostarter2").string()};
        line.insert(line.end(), args.begin(), args.end());
        plat::StartInfo info;
        info.application = line[0];
        info.commandLine = plat::JoinCommandLine(line);
        info.environment = env;
        info.endWithCaller = true;
        info.stdoutFile = (root_.path() / "starter.out").string();
        auto process = plat::Process::Start(info);
        if (!process) return 0xFFFFFFFF;
        if (process->Wait(120000) != plat::wait::kObject0) {
            process->Terminate(1);
            return 0xFFFFFFFE;
        }
        return process->ExitCode();
    }
    // "<caption>\t<text>" of each box shown.
    std::vector<std::string> Boxes() {
        std::vector<std::string> out;
        std::ifstream in(boxes_);
        for (std::string line; std::getline(in, line);) {
            size_t second = line.find('\t', line.find('\t') + 1);
            out.push_back(line.substr(0, second));
        }
        return out;
    }
    fs::path boxes_;
};

TEST_F(ProgramTest, EarlyEnds) {
    enum Lock { kFree, kHeld, kUnusable, kWindowsFile };
    const std::string unusable = "cannot make the starter's window: the runtime folder " +
                                 (root_.path() / "run").string() + " cannot be used: it is not a folder";
    const std::string windowsFile = "cannot make the starter's window: the window folder " +
                                    (root_.path() / "run" / "windows").string() +
                                    " is no folder (a file); remove it, and the next program makes the folder";
    const struct {
        std::vector<std::string> args;
        Lock lock;
        std::vector<std::string> boxes;
        uint32_t exitCode = 0;
        std::string says;  // on standard error
    } cases[] = {
        // No command line: the box, then a usage error (0 on Windows).
        {{}, kFree, {"00180008\tNo commandline"}, 2, ""},
        // A failure: its box, then exit 1 (0 on Windows).
        {{"k22e=SAME&k3e=me"}, kFree, {"00170001\tUnable to get language information."}, 1, ""},
        // A second copy ends with 0 and says so once.
        {{"k22e=SAME&k3e=me&lang=ENGLISH"}, kHeld, {}, 0, "ozzostarter2: another starter runs already; this one ends\n"},
        // A runtime folder that cannot hold the window and the lock is no
        // second copy: the box and standard error name the folder and the
        // cause, exit 1.
        {{"k22e=SAME&k3e=me&lang=ENGLISH"}, kUnusable, {"00010001\tAccess is denied\\n\\n" + unusable}, 1,
         "ozzostarter2: the start failed: Access is denied (00010001): " + unusable + "\n"},
        // A usable runtime folder whose window folder is a file: its cause.
        {{"k22e=SAME&k3e=me&lang=ENGLISH"}, kWindowsFile, {"00010001\tAccess is denied\\n\\n" + windowsFile}, 1,
         "ozzostarter2: the start failed: Access is denied (00010001): " + windowsFile + "\n"},
    };
    for (const auto& c : cases) {
        fs::remove(boxes_);
        std::unique_ptr<plat::NamedMutex> other;
        if (c.lock == kHeld) {
            other = plat::NamedMutex::Open(kSingleInstanceMutex, true);
            ASSERT_TRUE(other);
        }
        if (c.lock == kUnusable) {
            fs::remove_all(root_.path() / "run");
            pelmora::test::WriteFile(root_.path() / "run", "not a folder");
        }
        if (c.lock == kWindowsFile) {
            fs::remove_all(root_.path() / "run");
            fs::create_directory(root_.path() / "run");
            fs::permissions(root_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
            pelmora::test::WriteFile(root_.path() / "run" / "windows", "not a folder");
        }
        EXPECT_EQ(Run(c.args), c.exitCode);
        if (c.lock == kUnusable) fs::remove(root_.path() / "run");
        if (c.lock == kWindowsFile) fs::remove(root_.path() / "run" / "windows");
        EXPECT_EQ(Boxes(), c.boxes) << (c.args.empty() ? "" : c.args[0]);
        const std::string out = pelmora::test::ReadFile(root_.path() / "starter.out");
        if (!c.says.empty()) {
            EXPECT_EQ(out.find(c.says), out.size() - c.says.size()) << out;
        }
    }
    // The language check came after the single-instance rule's reports.
    auto values = ReportedValues();
    EXPECT_EQ(std::count(values.begin(), values.end(), 202), 1);
    EXPECT_EQ(std::count(values.begin(), values.end(), 203), 0);
}

}  // namespace
}  // namespace pmstart::test
