// The divuvez program as users run it: a copy in a program folder of its
// own, the update list and zips on a loopback server, the runtime host with
// the harness's stub services. The test closes the framework the way the UI
// does ("closeframework") once the stub UI has talked to the stub
// system-information service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "DivuvezFixture.h"
#include "SolvaneProxy/SolvaneProxy.h"
#include "StartLog.h"
#include "XvfbDisplay.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/version.h"

// Last: Xlib's macros would spoil the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace divuvez::test {
namespace {

class QuietReceiver : public ISolvaneMessageReceiver {
public:
    SolvaneReturnCode OnReceiveMessage(ISolvaneMessage*) override { return SOLVANE_RETURN_OK; }
};

// A mapped top-level window titled `title` on `d`, or 0.
Window MappedWindowTitled(Display* d, const std::string& title) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) return 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        XWindowAttributes a;
        char* name = nullptr;
        if (XGetWindowAttributes(d, children[i], &a) != 0 && a.map_state == IsViewable &&
            XFetchName(d, children[i], &name) != 0 && name != nullptr) {
            if (title == name) found = children[i];
        }
        if (name != nullptr) XFree(name);
    }
    if (children != nullptr) XFree(children);
    return found;
}

std::string ListOf(const std::string& files) { return "<solvane><update>" + files + "</update></solvane>"; }

class ProgramTest : public DivuvezFixture {
protected:
    void SetUp() override {
        DivuvezFixture::SetUp();
        fs::copy_file(fs::path(DIVUVEZ_BIN) / "divuvez", programDir_ / "divuvez");
        fs::copy_file(fs::path(SOLVANE_RUNTIME_DATA) / "message.runtime.xml", programDir_ / "message.runtime.xml");
        for (const auto& file : fs::directory_iterator(HARNESS_DATA)) {
            fs::copy_file(file.path(), programDir_ / file.path().filename());
        }
        // The copy finds our libraries through the loader's path; the runtime
        // and the stub services through the module search path, which holds
        // nothing else (so no real service library of the build joins in).
        const fs::path runtimeDir = root_.path() / "runtime";
        fs::create_directories(runtimeDir);
        fs::create_symlink(fs::path(DIVUVEZ_BIN) / "libSolvaneRuntime.so", runtimeDir / "libSolvaneRuntime.so");
        setenv("LD_LIBRARY_PATH", DIVUVEZ_BIN, 1);
        setenv("PELMORA_MODULE_PATH", (std::string(HARNESS_DIR) + ":" + runtimeDir.string()).c_str(), 1);
        setenv("PELMORA_HEADLESS", "1", 1);
        setenv("PELMORA_DIALOG_LOG", dialogLog_.c_str(), 1);
        setenv("DIVUVEZ_STUB_LOG", registered_.c_str(), 1);
    }

    // Starts the program with the arguments and waits for it; with
    // `framework`, first waits for the stub UI and closes the framework.
    // The program's exit code must be `exitCode`.
    void Run(const std::vector<std::string>& args, bool framework, uint32_t exitCode = 0) {
        std::vector<std::string> line = {(programDir_ / "divuvez").string()};
        line.insert(line.end(), args.begin(), args.end());
        plat::StartInfo info;
        info.application = line[0];
        info.commandLine = plat::JoinCommandLine(line);
        info.workingDir = root_.path().string();
        info.stdoutFile = (root_.path() / "divuvez.out").string();
        info.endWithCaller = true;  // ends with the test, also on a time-out
        std::unique_ptr<plat::Process> program = plat::Process::Start(info);
        ASSERT_TRUE(program);
        if (framework) {
            const fs::path ui = programDir_ / "ui.result";
            for (int i = 0; i < 600 && !fs::exists(ui); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_TRUE(fs::exists(ui)) << ReadFile(root_.path() / "divuvez.out");
            CloseFramework();
        }
        if (program->Wait(60000) != plat::wait::kObject0) {
            program->Terminate(9);
            FAIL() << "divuvez did not end: " << ReadFile(root_.path() / "divuvez.out");
        }
        EXPECT_EQ(program->ExitCode(), exitCode) << ReadFile(root_.path() / "divuvez.out");
    }

    void CloseFramework() {
        const fs::path previous = fs::current_path();
        fs::current_path(programDir_);  // the proxy reads its catalogues here
        QuietReceiver quiet;
        ISolvaneProxy* proxy = nullptr;
        ASSERT_EQ(ConnectSolvaneServiceA(&proxy, "testclient", &quiet), SOLVANE_RETURN_OK);
        ISolvaneMessage* close = nullptr;
        ASSERT_TRUE(SolvaneSucceeded(proxy->MakeMessage("runtime", "closeframework", &close)));
        proxy->SendSolvaneMessage(close);
        close->Release();
        proxy->Release();
        fs::current_path(previous);
    }

    std::string StartLog() const { return ReadFile(plat::TempDir() / kStartLogName); }

    fs::path dialogLog_ = root_.path() / "dialogs.log";
    fs::path registered_ = root_.path() / "registered.log";
};

TEST_F(ProgramTest, UpdatesTwoFilesRegistersALibraryAndRunsTheFramework) {
    WriteFile(programDir_ / "a.txt", "old a");
    WriteFile(programDir_ / "b.xml", "<solvane><version>1.0.0.1</version></solvane>");
    const std::string newB = "<solvane><version>1.0.0.2</version><new/></solvane>";
    ServeList(ListOf("<file name=\"a.txt\" version=\"1.0.0.1\"/>"
                     "<file name=\"b.xml\" version=\"1,0,0,2\"/>"
                     "<file name=\"libregok.so\" register=\"true\"/>"));
    ServeZip("a.txt", {{"a.txt", "new a"}});
    ServeZip("b.xml", {{"b.xml", newB}});
    ServeZip("libregok.so", {{"libregok.so", ReadFile(fs::path(DIVUVEZ_FIXTURES) / "libregok.so")}});

    Run({"-updateurl:" + FolderUrl(), "-updatetype:same"}, true);

    EXPECT_EQ(ReadFile(programDir_ / "a.txt"), "new a");
    EXPECT_EQ(ReadFile(programDir_ / "b.xml"), newB);
    EXPECT_EQ(ReadFile(registered_), "regok\n");
    EXPECT_EQ(ReadFile(programDir_ / "ui.result"), "wait=4096 answer=ok:from-ui\n");
    EXPECT_FALSE(fs::exists(dialogLog_)) << ReadFile(dialogLog_);
    const std::string log = StartLog();
    for (const char* step : {"START:StartSolvane", "START:SelfRegist", "START:UpdateSolvane", "PROGRESS:3/3",
                             "START:ExecuteSolvane"}) {
        EXPECT_NE(log.find(step), std::string::npos) << step << "\n" << log;
    }
    EXPECT_EQ(plat::reg::GetString(plat::reg::kCurrentUser, kSettingsKey, kPathValue),
              (programDir_ / "divuvez").string());
}

// With a display the update's progress is a window (no progress lines in
// the start log), and it is gone before the framework starts: the stub UI
// service finds GTK loaded but none of its windows visible.
TEST_F(ProgramTest, ProgressWindowIsClosedBeforeTheFrameworkStarts) {
    kltest::XvfbDisplay& xvfb = kltest::SharedDisplay();
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not installed";
    unsetenv("PELMORA_HEADLESS");
    unsetenv("WAYLAND_DISPLAY");
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    const fs::path windows = root_.path() / "windows.txt";
    setenv("HARNESS_UI_GTK_WINDOWS", windows.c_str(), 1);
    // GTK's font and bus caches live to the program's end by design: a
    // checked build's exit-time leak report would only list them.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string previousAsan = asan != nullptr ? asan : "";
    setenv("ASAN_OPTIONS", (previousAsan.empty() ? "detect_leaks=0" : previousAsan + ":detect_leaks=0").c_str(), 1);
    WriteFile(programDir_ / "a.txt", "old a");
    ServeList(ListOf("<file name=\"a.txt\" version=\"1.0.0.1\"/>"));
    ServeZip("a.txt", {{"a.txt", "new a"}});

    Run({"-updateurl:" + FolderUrl(), "-updatetype:same"}, true);
    unsetenv("HARNESS_UI_GTK_WINDOWS");
    setenv("PELMORA_HEADLESS", "1", 1);
    if (asan != nullptr) {
        setenv("ASAN_OPTIONS", previousAsan.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }

    EXPECT_EQ(ReadFile(programDir_ / "a.txt"), "new a");
    EXPECT_EQ(ReadFile(windows), "0\n");
    const std::string log = StartLog();
    EXPECT_EQ(log.find("PROGRESS:"), std::string::npos) << log;
    EXPECT_NE(log.find("START:ExecuteSolvane"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(dialogLog_)) << ReadFile(dialogLog_);
}

TEST_F(ProgramTest, OwnNewCopyReplacesTheProgramAndTheRestartCarriesItsStamp) {
    ServeList(ListOf("<file name=\"divuvez\" self=\"true\" version=\"1.0.0.40\"/><file name=\"a.txt\"/>"));
    Serve("divuvez", ReadFile(fs::path(DIVUVEZ_FIXTURES) / "divuvez_next"));
    ServeZip("a.txt", {{"a.txt", "new a"}});

    Run({"-updateurl:" + FolderUrl()}, true);

    const std::optional<plat::FileVersion> stamp = plat::ReadFileVersion((programDir_ / "divuvez").string());
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->ToString(), "1.0.0.40");
    EXPECT_FALSE(fs::exists(programDir_ / "divuvezupdate"));
    EXPECT_EQ(ReadFile(programDir_ / "a.txt"), "new a");
    EXPECT_EQ(Fetches("divuvez"), 1u);
    EXPECT_EQ(Fetches("solvaneupdate.xml"), 2u);  // the first image and the restarted one
    EXPECT_FALSE(fs::exists(dialogLog_)) << ReadFile(dialogLog_);
    const std::string log = StartLog();
    for (const char* step : {"START:ExecuteSelf", "START:UpdateSelf", "START:ExecuteSolvane"}) {
        EXPECT_NE(log.find(step), std::string::npos) << step << "\n" << log;
    }
}

// Each failure reaches the user as its box; without a display the box's
// text and the cause, where known, also go to standard error, and the
// program exits with 1.
TEST_F(ProgramTest, FailuresReachTheUserAsHexadecimalCodes) {
    struct Row {
        const char* what;
        std::string list;
        std::string url;
        std::string shown;
        std::string cause;  // on standard error
    } rows[] = {
        {"copy of another version", ListOf("<file name=\"divuvez\" self=\"true\" version=\"1.0.0.41\"/>"),
         FolderUrl(), "[85]", ""},
        // The box carries why the list could not be fetched (the dialog log
        // writes its line break as "\\n").
        {"no list", "", server_.Url("/missing/"),
         "[81]\\nThe update list could not be fetched: the server answered HTTP 404.",
         "divuvez: cannot fetch the update list " + server_.Url("/missing/") + "solvaneupdate.xml: "},
        // Trying again cannot help a refused address: the box says why.
        {"host not allowed", "", "https://elsewhere.example/u/",
         "[89]\\nThe update list https://elsewhere.example/u/solvaneupdate.xml is refused: host elsewhere.example "
         "is not on the allow-list UpdateHosts.",
         "divuvez: the update list https://elsewhere.example/u/solvaneupdate.xml is refused: "},
    };
    Serve("divuvez", ReadFile(fs::path(DIVUVEZ_FIXTURES) / "divuvez_next"));
    for (const Row& row : rows) {
        fs::remove(dialogLog_);
        if (!row.list.empty()) ServeList(row.list);
        Run({"-updateurl:" + row.url}, false, 1);
        const std::string text = "Failed to update DIVUVEZ. Please try again." + row.shown;
        EXPECT_EQ(ReadFile(dialogLog_), "ozzo DIVUVEZ\t" + text + "\t0\t1\n") << row.what;
        const std::string out = ReadFile(root_.path() / "divuvez.out");
        // On standard error a line break of the box goes on an indented line.
        std::string echoed = text;
        for (size_t at = 0; (at = echoed.find("\\n", at)) != std::string::npos; at += 3) echoed.replace(at, 2, "\n  ");
        EXPECT_NE(out.find("divuvez: ozzo DIVUVEZ: " + echoed + "\n"), std::string::npos) << row.what << "\n" << out;
        EXPECT_NE(out.find(row.cause), std::string::npos) << row.what << "\n" << out;
    }
    EXPECT_FALSE(fs::exists(programDir_ / "divuvezupdate"));
    EXPECT_EQ(plat::ReadFileVersion((programDir_ / "divuvez").string())->ToString(), "1.0.0.39");
}

// Started without "-updateurl:" and without its settings file, divuvez
// says once what it does instead (the built-in list) and why that cannot be
// had (here: its host is not on the allow-list), on standard error and in
// the box, and exits with 1; no parse error is made of a missing file.
TEST_F(ProgramTest, WithoutItsSettingsFileTheReasonsReachStandardError) {
    Run({"-updatetype:same"}, false, 1);
    const std::string out = ReadFile(root_.path() / "divuvez.out");
    const std::string list = kDefaultListUrl;
    const std::string missing = "divuvez: the settings file Solvane.xml does not exist: trying the built-in update "
                                "list " + list + "\n";
    EXPECT_EQ(out.rfind(missing, 0), 0u) << out;
    EXPECT_EQ(out.find("XML"), std::string::npos) << out;
    EXPECT_EQ(out.find("is used"), std::string::npos) << out;
    EXPECT_NE(out.find("divuvez: the update list " + list + " is refused: "), std::string::npos) << out;
    EXPECT_NE(out.find("divuvez: ozzo DIVUVEZ: Failed to update DIVUVEZ. Please try again.[89]\n  The update list " +
                       list + " is refused: "),
              std::string::npos)
        << out;
}

// A copy already running is told once and is no failure; a single-instance
// lock that cannot be made (here the runtime folder is a file) is no copy
// running: the folder and the cause reach standard error, exit 1, and
// nothing is fetched or run.
TEST_F(ProgramTest, AnotherCopyEndsWithZeroAndAnUnusableLockFails) {
    const struct {
        const char* what;
        bool held;
        uint32_t exitCode;
        std::string says;
    } cases[] = {
        {"another copy runs", true, 0, "divuvez: another copy runs already (brought to the front); this one ends\n"},
        {"the lock cannot be made", false, 1,
         "divuvez: cannot make the single-instance lock Solvane_Duplication: the runtime folder " +
             (root_.path() / "run").string() + " cannot be used: it is not a folder\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<plat::NamedMutex> held;
        if (c.held) {
            held = plat::NamedMutex::Open(kMutexName);
            ASSERT_TRUE(held);
        } else {
            fs::remove_all(root_.path() / "run");
            WriteFile(root_.path() / "run", "not a folder");
        }
        Run({"-updateurl:" + FolderUrl()}, false, c.exitCode);
        const std::string out = ReadFile(root_.path() / "divuvez.out");
        EXPECT_EQ(out, c.says);
        EXPECT_FALSE(fs::exists(programDir_ / "ui.result")) << "the framework never ran";
        if (!c.held) fs::remove(root_.path() / "run");
    }
}

// With a display the failure is a real box, centred on the screen (it has
// no owner); Enter closes it and the program ends with 1.
TEST_F(ProgramTest, UpdateFailedBoxIsShownCentredAndEnterClosesIt) {
    kltest::XvfbDisplay& xvfb = kltest::SharedDisplay();
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not installed";
    Display* d = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(d, nullptr);
    unsetenv("PELMORA_HEADLESS");
    unsetenv("PELMORA_DIALOG_LOG");
    unsetenv("WAYLAND_DISPLAY");
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    // GTK's caches live to the program's end by design (see above).
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string previousAsan = asan != nullptr ? asan : "";
    setenv("ASAN_OPTIONS", (previousAsan.empty() ? "detect_leaks=0" : previousAsan + ":detect_leaks=0").c_str(), 1);

    bool shown = false;
    std::thread user([&] {
        Window box = 0;
        for (int i = 0; i < 600 && (box = MappedWindowTitled(d, "ozzo DIVUVEZ")) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (box == 0) return;
        shown = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its first paint
        XWindowAttributes a;
        XGetWindowAttributes(d, box, &a);
        EXPECT_LE(std::abs((a.x + a.width / 2) - DisplayWidth(d, 0) / 2), 2) << a.x << " " << a.width;
        EXPECT_LE(std::abs((a.y + a.height / 2) - DisplayHeight(d, 0) / 2), 2) << a.y << " " << a.height;
        kltest::SaveScreen(xvfb.display(), "divuvez-update-failed-box");
        // The pointer over the box: without a window manager the keyboard
        // follows it.
        XTestFakeMotionEvent(d, -1, a.x + a.width / 2, a.y + a.height / 2, CurrentTime);
        const KeyCode enter = XKeysymToKeycode(d, XK_Return);
        XTestFakeKeyEvent(d, enter, True, CurrentTime);
        XTestFakeKeyEvent(d, enter, False, CurrentTime);
        XSync(d, False);
    });
    Run({"-updateurl:" + server_.Url("/missing/")}, false, 1);
    user.join();
    if (asan != nullptr) {
        setenv("ASAN_OPTIONS", previousAsan.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
    setenv("PELMORA_HEADLESS", "1", 1);
    setenv("PELMORA_DIALOG_LOG", dialogLog_.c_str(), 1);
    XCloseDisplay(d);
    EXPECT_TRUE(shown) << ReadFile(root_.path() / "divuvez.out");
}

}  // namespace
}  // namespace divuvez::test
