// The UI service in this process on a private X server against the demo
// portal's pages (tools/portal, served over https by a per-test nginx with a
// throw-away CA that the settings name as "CAFile") and a runtime host with
// the real launch service (tools/runtime_harness,
// bin/solvaneui_portal_harness): the main window, its pages,
// window.external, commands, the tray. Without a display the service runs
// headless against the fake launch service (bin/solvaneui_harness).
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "ExLauncherPortal.h"
#include "GameBrowserPortal.h"
#include "PageStates.h"
#include "SolvaneProxy/SolvaneProxy.h"
#include "SolvaneUIService.h"
#include "WndSolvaneUI.h"
#include "XvfbDisplay.h"
#include "httpstub.h"
#include "httpstub_trust.h"
#include "klgtk/QueueSource.h"
#include "mesilo/Logger.h"
#include "mesilo/LoggerWriter.h"
#include "plat/checkedfetch.h"
#include "plat/dialogs.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "plat/tray.h"
#include "plat/webview.h"
#include "testsupport.h"

// Last: the X headers' macros would clash with the test framework's names.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

// The process's GTK thread with its web engine runs to the process's end,
// and the leak checker's tracer crashes while stopping the engine's threads
// (run at exit or on request alike). The cases end the process without the
// exit-time work; what they started (Xvfb, servers) goes with it
// (parent-death signal).
// The script engine's own shared-pointer releases can run through this
// program's checked copy of the standard library's code, whose type check
// does not know the engine's objects: not a fault of ours.
extern "C" const char* __ubsan_default_options() { return "suppressions=" UBSAN_SUPPRESSIONS; }

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::fflush(nullptr);
    std::_Exit(result);
}

// Failures reach the log even when a stuck test is killed.
const bool g_unbuffered = [] {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    return true;
}();

namespace {

using namespace solvaneui;
using Clock = std::chrono::steady_clock;

class QuietReceiver : public ISolvaneMessageReceiver {
public:
    SolvaneReturnCode OnReceiveMessage(ISolvaneMessage*) override { return SOLVANE_RETURN_OK; }
};

// Copies the catalogues and writes a description file into the folder.
void PrepareFolder(const std::filesystem::path& folder, const std::string& description) {
    namespace fs = std::filesystem;
    fs::copy_file(fs::path(SOLVANE_RUNTIME_DATA) / "message.runtime.xml", folder / "message.runtime.xml");
    for (const auto& file : fs::directory_iterator(HARNESS_DATA)) {
        fs::copy_file(file.path(), folder / file.path().filename());
    }
    std::ofstream(folder / "solvaneui.main.xml") << description;
}

constexpr char kDescription[] =
    R"(<?xml version="1.0"?><solvane><solvaneui><sitecode nation="usa" type="real" site="1st"/>)"
    R"(<window width="800" height="600" edgestyle="round" title="ozzo DIVUVEZ"/>)"
    R"(<title left="0" top="0" right="760" bottom="40"/></solvaneui></solvane>)";

TEST(ServiceStart, UnusableDescriptionEndsWith32BeforeAnyConnection) {
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir folder;
    plat::DialogRecorder::ForceHeadless(true);
    auto previous = std::filesystem::current_path();
    PrepareFolder(folder.path(), "<Solvane><solvaneui/></Solvane>");
    std::filesystem::current_path(folder.path());
    // No runtime runs: a connection attempt would give 256.
    EXPECT_EQ(CImplSolvaneUI::Start(), 32u);
    bool shown = false;
    for (const auto& box : plat::DialogRecorder::Records()) shown = shown || box.caption == "ozzo DIVUVEZ";
    EXPECT_TRUE(shown);
    std::filesystem::current_path(previous);
    plat::DialogRecorder::ForceHeadless(false);
}

// Holds the portal's gateway answer until the test lets it go, so that the
// start page can be looked at before the launch service's first page comes.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> hold(lock_);
        open_ = true;
        changed_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait_for(hold, std::chrono::minutes(3), [this] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

// The game the check page starts: "xb" of the launch service's portal
// content, installed before the service starts, updated by no patcher and
// started only by "xLauncher:inside:runClient".
constexpr char kGameString[] = "pelmora://launch?k22e=xb&k3e=member7";

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

constexpr uint32_t kPageBlue = 0x10284a;  // built-in pages' background
constexpr uint32_t kBarBlue = 0x1e5aa8;   // built-in pages' title bar

// One pixel of the screen as the X server shows it now (0xRRGGBB), at a
// point of the window; the display's pending requests go first.
constexpr uint32_t kNoPixel = 0xFFFFFFFF;
uint32_t ScreenPixel(GdkWindow* window, int x, int y) {
    Display* display = GDK_WINDOW_XDISPLAY(window);
    XSync(display, False);
    int ox = 0, oy = 0;
    gdk_window_get_origin(window, &ox, &oy);
    XImage* image = XGetImage(display, DefaultRootWindow(display), ox + x, oy + y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return kNoPixel;
    const uint32_t pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
}

// What the main window's centre showed, frame by frame, from the moment it
// was mapped until the start page had painted (its title bar seen), read on
// the UI thread: once as the window is mapped, before GTK draws anything,
// then after every frame GTK paints.
class FrameLog {
public:
    // On the UI thread as the window is shown.
    static void Watch(const std::shared_ptr<FrameLog>& log, GtkWidget* toplevel) {
        GdkWindow* window = gtk_widget_get_window(toplevel);
        auto* watch = new Watcher{log, GDK_WINDOW(g_object_ref(window))};
        Record(*watch);
        g_signal_connect_data(gdk_window_get_frame_clock(window), "after-paint", G_CALLBACK(OnAfterPaint), watch,
                              [](gpointer data, GClosure*) {
                                  auto* w = static_cast<Watcher*>(data);
                                  g_object_unref(w->window);
                                  delete w;
                              },
                              GConnectFlags(0));
    }
    bool PageSeen() {
        std::lock_guard<std::mutex> hold(lock_);
        return pageSeen_;
    }
    std::vector<uint32_t> Centres() {
        std::lock_guard<std::mutex> hold(lock_);
        return centres_;
    }

private:
    struct Watcher {
        std::shared_ptr<FrameLog> log;
        GdkWindow* window;
    };
    static void OnAfterPaint(GdkFrameClock*, gpointer data) { Record(*static_cast<Watcher*>(data)); }
    static void Record(Watcher& w) {
        FrameLog& log = *w.log;
        if (log.PageSeen() || gdk_window_is_destroyed(w.window)) return;
        const int width = gdk_window_get_width(w.window);
        const uint32_t centre = ScreenPixel(w.window, width / 2, gdk_window_get_height(w.window) / 2);
        const bool bar = ScreenPixel(w.window, width / 2, 20) == kBarBlue;
        bool first = false;
        {
            std::lock_guard<std::mutex> hold(log.lock_);
            log.centres_.push_back(centre);
            log.pageSeen_ = bar;
            first = log.centres_.size() == 1;
        }
        if (first) kltest::SaveScreen(std::getenv("DISPLAY"), "gamebrowser-first-frame");
        if (bar) kltest::SaveScreen(std::getenv("DISPLAY"), "gamebrowser-with-page");
    }

    std::mutex lock_;
    std::vector<uint32_t> centres_;
    bool pageSeen_ = false;
};

class UiTest : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        xvfb_ = &kltest::SharedDisplay();
        if (!xvfb_->ok()) GTEST_SKIP() << "Xvfb is not installed";
        const fs::path host = fs::path(UI_PORTAL_HARNESS_DIR) / "runtime_host";
        if (!fs::exists(host)) GTEST_SKIP() << "no launch service in this build (" << host << ")";
        setenv("DISPLAY", xvfb_->display().c_str(), 1);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("PELMORA_HEADLESS");
        plat::DialogRecorder::ForceHeadless(true);

        // The portal's files over https, its pages server (the launch
        // service's gateway) over http.
        std::string error;
        const fs::path portal = plat::ResolvePath("C:\\portal");
        fs::create_directories(portal / "www");
        if (!nginx_.Start(portal / "ca", portal / "www", &error)) {
            if (nginx_.missing()) GTEST_SKIP() << error;
            FAIL() << error;
        }
        const std::string files = nginx_.Url("");
        ASSERT_TRUE(klportal::PublishGameBrowserUiPages(portal / "www", files, nginx_.Url("", "localhost"),
                                                        kGameString, &pages_, &error))
            << error;
        httpstub::Reply gateway;
        gateway.status = 302;
        gateway.location = pages_.page;
        gateway.beforeAnswer = [gate = gate_](const httpstub::RecordedRequest&) { gate->Wait(); };
        pagesServer_.Route("/banner.html", gateway);
        const std::string pagesBase = "http://127.0.0.1:" + std::to_string(pagesServer_.port());
        const klportal::ExLauncherSite site{files, pagesBase, KLPORTAL_BIN, "", ""};
        ASSERT_TRUE(klportal::PublishExLauncher(portal / "www", site, &error)) << error;
        game_ = plat::ResolvePath(klportal::ExLauncherGameFolder("xb"));
        fs::create_directories(game_);
        fs::copy_file(fs::path(KLPORTAL_BIN) / "klportal_game", game_ / "klportal_game");

        // Pages of the portal's host may use window.external, over https
        // only, trusting the portal's CA.
        httpstub::TrustForUpdates(nginx_.caFile());
        ASSERT_EQ(plat::reg::SetDword(plat::reg::kCurrentUser, plat::fetch::kUpdateSettingsKey,
                                      plat::fetch::kAllowPlainHttpValue, 0),
                  0u);
        // The UI's warnings (dropped commands) go to a file of this test.
        auto logger = mesilo::Logger::Instance("solvaneui");
        mesilo::Logger::SetLevel(logger, mesilo::Logger::Level::Warn);
        auto writer = mesilo::Logger::Writer::Create(mesilo::Logger::Writer::kFile);
        ASSERT_TRUE(mesilo::Logger::Writer::File::OpenFile(writer, (folder_.path() / "ui.log").c_str()));
        mesilo::Logger::AddWriter(logger, "test", writer, true);
        mesilo::Logger::Writer::Release(writer);

        previous_ = fs::current_path();
        PrepareFolder(folder_.path(), kDescription);
        std::ofstream(folder_.path() / "exlauncher.main.xml")
            << "<?xml version=\"1.0\"?>\n<solvane><exlauncher><sitecode nation=\"usa\" servicetype=\"real\" "
               "site=\"def\"/></exlauncher></solvane>";
        fs::current_path(folder_.path());

        plat::StartInfo info;
        info.application = host.string();
        info.commandLine = plat::JoinCommandLine({info.application});
        info.workingDir = folder_.path().string();
        info.stdoutFile = (folder_.path() / "host.out").string();
        info.endWithCaller = true;
        host_ = plat::Process::Start(info);
        ASSERT_TRUE(host_);
        ASSERT_TRUE(Eventually([] {
            return plat::FindWindow("solvanelistenhwnd", nullptr, plat::FindIn::kMessageOnly) != 0;
        }));
        // The launch service waits a few seconds for the UI once it has its
        // documents: the UI connects first.
        CImplSolvaneUI::SetWindowObserver([this](CWndSolvaneUI* w) {
            if (w != nullptr && w->Toplevel() != nullptr && !watched_) {
                watched_ = true;
                FrameLog::Watch(frames_, static_cast<GtkWidget*>(w->Toplevel()));
            }
            window_.store(w);
        });
        ui_ = std::thread([this] {
            status_ = CImplSolvaneUI::Start();
            ended_ = true;
        });
        ASSERT_EQ(ConnectSolvaneServiceA(&client_, "testclient", &quiet_), SOLVANE_RETURN_OK);
        ASSERT_TRUE(Eventually([this] { return window_.load() != nullptr; }));
        hwnd_ = plat::FindWindow(kMainWindowClass, nullptr);
        ASSERT_NE(hwnd_, 0u);
    }

    void TearDown() override {
        gate_->Open();
        if (client_ != nullptr) {
            ISolvaneMessage* close = nullptr;
            if (SolvaneSucceeded(client_->MakeMessage("runtime", "closeframework", &close))) {
                client_->SendSolvaneMessage(close);
                close->Release();
            }
        }
        if (ui_.joinable()) {
            if (!Eventually([this] { return ended_.load(); }, 60000)) {
                ADD_FAILURE() << "the UI service did not end";
                std::fflush(nullptr);
                std::_Exit(1);
            }
            ui_.join();
        }
        if (client_ != nullptr) client_->Release();
        if (host_ && host_->Wait(60000) != plat::wait::kObject0) host_->Terminate(9);
        CImplSolvaneUI::SetWindowObserver(nullptr);
        if (!previous_.empty()) std::filesystem::current_path(previous_);
        plat::DialogRecorder::ForceHeadless(false);
    }

    // Waits for a condition, checking it every few milliseconds.
    template <typename F>
    static bool Eventually(F done, int ms = 60000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Runs `f` on the UI thread and gives its result.
    template <typename F>
    auto OnUi(F f) -> decltype(f()) {
        using R = decltype(f());
        auto promise = std::make_shared<std::promise<R>>();
        auto result = promise->get_future();
        klgtk::RunOnGtk([promise, f] { promise->set_value(f()); });
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the UI thread did not answer";
            return R{};
        }
        return result.get();
    }

    int State() {
        return OnUi([this] { return window_.load()->Pages().state(); });
    }
    int Fore() {
        return OnUi([this] { return window_.load()->Pages().foreBrowser(); });
    }
    std::string ViewUrl(int index) {
        return OnUi([this, index] { return plat::webview::CurrentUrl(window_.load()->View(index)); });
    }
    void RunInView(int index, const std::string& script) {
        OnUi([this, index, script] { return plat::webview::RunScript(window_.load()->View(index), script); });
    }
    void RunInMainPage(const std::string& script) { RunInView(0, script); }
    // The title of a view's page: where the check page writes what happened.
    std::string Title(int index) {
        return OnUi([this, index] {
            gchar* title = nullptr;
            g_object_get(G_OBJECT(window_.load()->View(index)), "title", &title, nullptr);
            std::string text = title != nullptr ? title : "";
            g_free(title);
            return text;
        });
    }
    // Whether the check page reported the line (waiting for it).
    bool Reported(const std::string& line, int index = 0) {
        return Eventually([&] { return Title(index).find("|" + line + "|") != std::string::npos; });
    }
    std::string UiLog() { return ReadFile(folder_.path() / "ui.log"); }
    // What the launch service's host printed (its games' output among it).
    std::string HostOut() { return ReadFile(folder_.path() / "host.out"); }

    uint32_t Navigate(const std::string& url) {
        ISolvaneMessage* m = nullptr;
        EXPECT_EQ(client_->MakeMessage("solvaneui", "navigate", &m), SOLVANE_RETURN_OK);
        m->SetString("url", url.c_str());
        client_->SendSolvaneMessage(m);
        uint32_t answer = 0;
        m->GetDword("returnvalue", &answer);
        m->Release();
        return answer;
    }

    // Lets the launch service's first page come: the portal's check page.
    void ShowPortalPage() {
        gate_->Open();
        ASSERT_TRUE(Eventually([&] { return State() == kStateShown && ViewUrl(0) == pages_.page; }))
            << ViewUrl(0) << " state " << State() << "\n" << HostOut();
    }

    // The window's pixels as the X server shows them (0xRRGGBB).
    struct Shot {
        int x = 0, y = 0, width = 0, height = 0;
        std::vector<uint32_t> pixels;
        uint32_t At(int px, int py) const { return pixels[static_cast<size_t>(py) * width + px]; }
    };
    Shot Screenshot() {
        return OnUi([this] {
            Shot s;
            GdkWindow* w = gtk_widget_get_window(static_cast<GtkWidget*>(window_.load()->Toplevel()));
            gdk_window_get_origin(w, &s.x, &s.y);
            s.width = gdk_window_get_width(w);
            s.height = gdk_window_get_height(w);
            GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), s.x, s.y, s.width, s.height);
            if (shot == nullptr) return s;
            const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
            const guchar* data = gdk_pixbuf_get_pixels(shot);
            for (int py = 0; py < s.height; ++py) {
                for (int px = 0; px < s.width; ++px) {
                    const guchar* p = data + py * stride + px * channels;
                    s.pixels.push_back((uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]);
                }
            }
            g_object_unref(shot);
            return s;
        });
    }
    // A click of the pointer's first button at a point of the screen,
    // through the X server as a user's.
    void ClickAt(int x, int y) {
        Display* display = XOpenDisplay(xvfb_->display().c_str());
        ASSERT_NE(display, nullptr);
        XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XSync(display, False);
        XCloseDisplay(display);
    }
    bool ShowsColour(int x, int y, uint32_t colour) {
        return Eventually([&] {
            Shot s = Screenshot();
            return s.width > x && s.height > y && s.At(x, y) == colour;
        });
    }

    pelmora::test::ScopedStateRoot root_;
    pelmora::test::TempDir folder_;
    std::filesystem::path previous_;
    kltest::XvfbDisplay* xvfb_ = nullptr;
    httpstub::TlsNginx nginx_;
    httpstub::Server pagesServer_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    klportal::GameBrowserUiPages pages_;
    std::filesystem::path game_;
    std::unique_ptr<plat::Process> host_;
    QuietReceiver quiet_;
    ISolvaneProxy* client_ = nullptr;
    std::thread ui_;
    std::atomic<SolvaneReturnCode> status_{0};
    std::atomic<bool> ended_{false};
    std::atomic<CWndSolvaneUI*> window_{nullptr};
    plat::Hwnd hwnd_ = 0;
    std::shared_ptr<FrameLog> frames_ = std::make_shared<FrameLog>();
    bool watched_ = false;  // UI thread
};

constexpr uint32_t kFrameYellow = 0xffff00;  // the check page's frames
constexpr uint32_t kPortalGreen = 0x00ff00;

TEST_F(UiTest, PortalPageBridgeCommandsAndTray) {
    // The start page first, in a centred window with rounded corners; the
    // launch service's first page is held back meanwhile.
    ASSERT_TRUE(Eventually([&] { return ViewUrl(1) == "solvaneres://pages/110"; }));
    EXPECT_EQ(Fore(), 1);
    // The window has the pages' colour before the page is there: the page's
    // own title bar tells that it has painted.
    ASSERT_TRUE(ShowsColour(400, 20, kBarBlue));
    ASSERT_TRUE(ShowsColour(400, 300, kPageBlue));
    Shot start = Screenshot();
    EXPECT_EQ(start.x, (1024 - 800) / 2);
    EXPECT_EQ(start.y, (768 - 600) / 2);
    EXPECT_EQ(start.width, 800);
    EXPECT_EQ(start.height, 600);
    // Corners cut on 9 x 9 ellipses: the screen shows through there.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{799, 0}, std::pair{0, 599}, std::pair{799, 599}}) {
        EXPECT_EQ(start.At(x, y), 0u) << x << "," << y;
    }
    EXPECT_NE(start.At(5, 5), 0u);
    EXPECT_NE(start.At(400, 0), 0u);
    // The built-in page has the object too.
    RunInView(1, "document.title = '|builtin:' + typeof window.external.close + '|'");
    EXPECT_TRUE(Reported("builtin:function", 1)) << Title(1);

    // The web engine asks about a server's certificate only for the pages
    // it loads, not for frames: the hidden start page's view opens the
    // portal once as "localhost" (trusted then through the CA file), so
    // that the frame of that origin below loads.
    const std::string port = std::to_string(nginx_.port());
    std::string blank = pages_.blank;
    blank.replace(blank.find("127.0.0.1"), 9, "localhost");
    RunInView(1, "location.href = '" + blank + "'");
    ASSERT_TRUE(Eventually([&] { return Title(1) == "blank"; })) << Title(1);
    // Not on the host list: no object there.
    RunInView(1, "document.title = '|foreign:' + typeof (window.external || {}).startlauncher + '|'");
    EXPECT_TRUE(Reported("foreign:undefined", 1)) << Title(1);

    // The launch service's first page (the gateway, which sends the view on
    // to the portal's check page) replaces it once loaded.
    ShowPortalPage();
    if (HasFatalFailure()) return;
    EXPECT_EQ(Fore(), 0);
    ASSERT_TRUE(ShowsColour(400, 300, kPortalGreen));

    // window.external answers synchronously with the launch service's
    // installed games; CLOSE is no method.
    EXPECT_TRUE(Reported("list:string:xb;")) << Title(0);
    EXPECT_TRUE(Reported("CLOSE:undefined")) << Title(0);
    // startlauncher reached the launch service: its launch steps come back
    // to the page, up to the game that waits for its start.
    for (const char* line : {"step:OnInitialize:xb", "step:OnFirstUIAfter:xb", "step:OnMaintUIAfter:xb",
                             "ready:DM", "step:OnGameAfter:xb"}) {
        EXPECT_TRUE(Reported(line)) << line << "\n" << Title(0) << "\n" << HostOut();
    }

    // The page's own command link goes to the launch service, which starts
    // the game (in its folder) with the launch's game string.
    const std::filesystem::path started = game_ / "started.txt";
    auto gameStarted = [&] {
        const std::string arguments = ReadFile(started);
        return arguments.rfind("-s\n", 0) == 0 &&
               arguments.find("k22e:2=xb&k3e:7=member7") != std::string::npos;
    };
    RunInMainPage("document.getElementById('cmd').click()");
    ASSERT_TRUE(Eventually(gameStarted)) << ReadFile(started) << UiLog() << HostOut();
    // So does the page's own scripted navigation to one while no frame has
    // loaded into the page; the page stays, with its object.
    std::filesystem::remove(started);
    RunInMainPage("location.href = 'xLauncher:inside:runClient'");
    EXPECT_TRUE(Eventually(gameStarted)) << ReadFile(started) << UiLog() << HostOut();
    RunInMainPage("report('still:' + typeof window.external.startlauncher + ':' + location.href)");
    EXPECT_TRUE(Reported("still:function:" + pages_.page)) << Title(0);
    EXPECT_EQ(ViewUrl(0), pages_.page);
    EXPECT_EQ(State(), kStateShown);
    std::filesystem::remove(started);

    // Then the page adds a frame of another origin (the portal as
    // "localhost", not on the host list) and one of its own: neither has
    // the object, and the command each tries is dropped.
    auto drops = [&] {
        const std::string log = UiLog();
        size_t dropped = 0;
        for (size_t at = log.find("dropped: "); at != std::string::npos; at = log.find("dropped: ", at + 1)) {
            dropped += log.compare(at + 9, 26, "xlauncher:inside:runClient") == 0 ? 1 : 0;
        }
        return dropped;
    };
    RunInMainPage("addFrames()");
    EXPECT_TRUE(Reported("frame:localhost:" + port + ":no")) << Title(0);
    EXPECT_TRUE(Reported("frame:127.0.0.1:" + port + ":no")) << Title(0);
    EXPECT_TRUE(Eventually([&] { return drops() == 2; })) << UiLog();
    // A round trip through the launch service after both: no game started.
    RunInMainPage("report('again:' + window.external.getinstalledgamelist())");
    EXPECT_TRUE(Reported("again:xb;")) << Title(0);
    EXPECT_FALSE(std::filesystem::exists(started)) << HostOut();

    // One click in the foreign frame, whose handler navigates the top-level
    // document to a command: the engine names the top as the navigation's
    // target, not the frame that started it, so nothing runs.
    ASSERT_TRUE(ShowsColour(400, 300, kFrameYellow));
    const Shot shot = Screenshot();
    ClickAt(shot.x + 400, shot.y + 300);
    EXPECT_TRUE(Eventually([&] { return drops() == 3; })) << UiLog() << HostOut();
    RunInMainPage("report('click:' + window.external.getinstalledgamelist())");
    EXPECT_TRUE(Reported("click:xb;")) << Title(0);
    EXPECT_FALSE(std::filesystem::exists(started)) << HostOut();
    // The same from the page's own frame, and the page's own scripted
    // navigation: with frames in the page who started it cannot be told.
    RunInMainPage("document.querySelectorAll('iframe')[1].contentWindow.eval("
                  "\"top.location.href = 'xLauncher:inside:runClient'\")");
    EXPECT_TRUE(Eventually([&] { return drops() == 4; })) << UiLog();
    RunInMainPage("location.href = 'xLauncher:inside:runClient'");
    EXPECT_TRUE(Eventually([&] { return drops() == 5; })) << UiLog();
    RunInMainPage("report('scripted:' + window.external.getinstalledgamelist())");
    EXPECT_TRUE(Reported("scripted:xb;")) << Title(0);
    EXPECT_FALSE(std::filesystem::exists(started)) << HostOut();
    // The page's own command link still counts: the page's script hands it
    // over itself.
    RunInMainPage("document.getElementById('cmd').click()");
    EXPECT_TRUE(Eventually(gameStarted)) << ReadFile(started) << UiLog() << HostOut();
    EXPECT_EQ(ViewUrl(0), pages_.page);

    // A launcher notice with quote and backslash arrives whole.
    ISolvaneMessage* info = nullptr;
    ASSERT_EQ(client_->MakeMessage("solvaneexlauncher", "progressinfo", &info), SOLVANE_RETURN_OK);
    info->SetString("name", "setActionText");
    info->SetString("text", "a'b\\c");
    client_->SendSolvaneMessage(info);
    info->Release();
    EXPECT_TRUE(Reported("action:a'b\\c")) << Title(0);

    // A double click on the tray icon runs command 50001 in the page.
    ASSERT_TRUE(plat::tray::recorder::Find(hwnd_, kTrayIconId).has_value());
    EXPECT_EQ(plat::tray::recorder::Find(hwnd_, kTrayIconId)->tip, "ozzo DIVUVEZ");
    ASSERT_TRUE(plat::tray::recorder::DoubleClick(hwnd_, kTrayIconId));
    EXPECT_TRUE(Reported("tray:50001")) << Title(0);
    // A right click opens the tray menu with its first entry as default;
    // a choice runs in the page as well.
    ASSERT_TRUE(plat::tray::recorder::RightClick(hwnd_, kTrayIconId));
    auto menu = plat::tray::recorder::CurrentMenu();
    ASSERT_TRUE(menu.has_value());
    EXPECT_EQ(menu->defaultPosition, 0);
    ASSERT_FALSE(menu->items.empty());
    EXPECT_EQ(menu->items[0].command, 50001u);
    ASSERT_TRUE(plat::tray::recorder::Choose(50004));
    EXPECT_TRUE(Reported("tray:50004")) << Title(0);
}

// A page met again in history is loaded fresh, never restored with its
// frames live: a foreign frame of the earlier copy cannot send commands as
// the page. The page's own script goes back; one real click follows.
TEST_F(UiTest, PageFromHistoryGetsNoCommandRightsBack) {
    // The foreign frame's origin is trusted through a page load first (the
    // engine asks about certificates for pages only), as above.
    ASSERT_TRUE(Eventually([&] { return ViewUrl(1) == "solvaneres://pages/110"; }));
    // The start page has painted (its title bar: the window alone has the
    // pages' colour from the start).
    ASSERT_TRUE(ShowsColour(400, 20, kBarBlue));
    const std::string port = std::to_string(nginx_.port());
    std::string blank = pages_.blank;
    blank.replace(blank.find("127.0.0.1"), 9, "localhost");
    RunInView(1, "location.href = '" + blank + "'");
    ASSERT_TRUE(Eventually([&] { return Title(1) == "blank"; })) << Title(1);
    ShowPortalPage();
    if (HasFatalFailure()) return;
    // The page has loaded and its launch waits for the game's start.
    ASSERT_TRUE(Reported("step:OnGameAfter:xb")) << Title(0);
    auto drops = [&] {
        const std::string log = UiLog();
        size_t dropped = 0;
        for (size_t at = log.find("dropped: "); at != std::string::npos; at = log.find("dropped: ", at + 1)) {
            dropped += log.compare(at + 9, 26, "xlauncher:inside:runClient") == 0 ? 1 : 0;
        }
        return dropped;
    };
    // The page with a foreign frame and one of its own, whose own tries are
    // dropped.
    RunInMainPage("addFrames()");
    EXPECT_TRUE(Reported("frame:localhost:" + port + ":no")) << Title(0);
    ASSERT_TRUE(Eventually([&] { return drops() == 2; })) << UiLog();
    ASSERT_TRUE(ShowsColour(400, 300, kFrameYellow));

    // The top goes to another copy of the page, whose script goes back.
    const std::string again = pages_.page + (pages_.page.find('?') == std::string::npos ? "?again" : "&again");
    RunInMainPage("location.href = '" + again + "'");
    ASSERT_TRUE(Eventually([&] { return ViewUrl(0) == again; })) << ViewUrl(0);
    EXPECT_TRUE(Reported("list:string:xb;")) << Title(0);
    RunInMainPage("history.back()");
    ASSERT_TRUE(Eventually([&] { return ViewUrl(0) == pages_.page; })) << ViewUrl(0);
    EXPECT_TRUE(Reported("list:string:xb;")) << Title(0);
    // A fresh document: no frames yet, and the page's own link still works.
    RunInMainPage("report('iframes:' + document.querySelectorAll('iframe').length)");
    EXPECT_TRUE(Reported("iframes:0")) << Title(0);
    const std::filesystem::path started = game_ / "started.txt";
    std::filesystem::remove(started);
    RunInMainPage("document.getElementById('cmd').click()");
    ASSERT_TRUE(Eventually([&] { return ReadFile(started).rfind("-s\n", 0) == 0; })) << UiLog() << HostOut();
    std::filesystem::remove(started);

    // Its frames come again with answers of their own: a click in the
    // foreign one is dropped, and no game starts.
    RunInMainPage("addFrames()");
    ASSERT_TRUE(Eventually([&] { return drops() == 4; })) << UiLog();
    ASSERT_TRUE(ShowsColour(400, 300, kFrameYellow));
    const Shot shot = Screenshot();
    ClickAt(shot.x + 400, shot.y + 300);
    EXPECT_TRUE(Eventually([&] { return drops() == 5; })) << UiLog() << HostOut();
    RunInMainPage("report('click:' + window.external.getinstalledgamelist())");
    EXPECT_TRUE(Reported("click:xb;")) << Title(0);
    EXPECT_FALSE(std::filesystem::exists(started)) << HostOut();
}

TEST_F(UiTest, WindowShowsThePagesColourFromItsMappingToTheStartPage) {
    // Neither black (nothing drawn yet) nor the theme's grey nor an empty
    // view's white while the start page loads: every frame from the
    // mapping on has the pages' colour.
    ASSERT_TRUE(Eventually([&] { return frames_->PageSeen(); }));
    const std::vector<uint32_t> centres = frames_->Centres();
    std::ostringstream seen;
    for (uint32_t c : centres) seen << std::hex << c << " ";
    ASSERT_GE(centres.size(), 2u) << seen.str();  // the mapping and the page's frame at least
    for (uint32_t c : centres) EXPECT_EQ(c, kPageBlue) << seen.str();
}

TEST_F(UiTest, ServerErrorsAndUnreachablePages) {
    ShowPortalPage();
    if (HasFatalFailure()) return;

    // The portal's server answers 404 with its own page, without the
    // marker: the built-in page 112 replaces it.
    EXPECT_EQ(Navigate(pages_.missing), 4096u);
    ASSERT_TRUE(Eventually([&] { return ViewUrl(0) == "solvaneres://pages/112" && State() == kStateShown; }))
        << ViewUrl(0) << " state " << State();
    EXPECT_EQ(Fore(), 0);
    EXPECT_TRUE(ShowsColour(400, 300, kPageBlue));

    // With the marker the server's page stays, read from the view and not
    // fetched again.
    httpstub::Server server;
    httpstub::Reply kept;
    kept.status = 404;
    kept.headers = {{"Content-Type", "text/html"}};
    kept.body = "<html><!--SHOW_HTML_AS_IS_DIVUVEZ--><body style='background:#ff0000'>Ours</body></html>";
    server.Route("/kept", kept);
    EXPECT_EQ(Navigate(server.Url("/kept")), 4096u);
    ASSERT_TRUE(Eventually([&] { return State() == kStateKeptErrorPage; }));
    EXPECT_EQ(ViewUrl(0), server.Url("/kept"));
    EXPECT_TRUE(ShowsColour(400, 300, 0xff0000));
    EXPECT_EQ(server.RequestsFor("/kept").size(), 1u);

    // An address nobody answers shows the built-in page 111.
    std::string refused;
    {
        httpstub::Server gone;  // its port refuses once it has stopped
        refused = gone.Url("/");
    }
    EXPECT_EQ(Navigate(refused), 4096u);
    ASSERT_TRUE(Eventually([&] { return ViewUrl(0) == "solvaneres://pages/111" && State() == kStateShown; }))
        << ViewUrl(0) << " state " << State();
}

TEST_F(UiTest, BoxesAskedOnOtherThreadsAreShownByTheUiThread) {
    plat::DialogRecorder::ForceHeadless(false);
    ASSERT_TRUE(plat::DialogsHaveDisplay());
    struct Asked {
        std::promise<int> box;
        std::promise<std::optional<std::string>> prompt;
    };
    auto asked = std::make_shared<Asked>();
    auto boxAnswer = asked->box.get_future();
    auto promptAnswer = asked->prompt.get_future();
    // Detached: a box that never closes must not keep the test from ending.
    std::thread([asked] {
        asked->box.set_value(plat::MessageBox(0, "from a worker", "handed over", plat::mb::kOkCancel));
        asked->prompt.set_value(plat::Prompt(0, "name?", "asked by a worker", "initial"));
    }).detach();

    // While a box is up, the UI thread runs it in a loop of its own: work
    // queued there now runs one level deeper than the thread's own loop.
    auto answerOnUi = [&](const char* title, int response) {
        return Eventually([&] {
            return OnUi([&] {
                bool answered = false;
                GList* windows = gtk_window_list_toplevels();
                for (GList* it = windows; it != nullptr; it = it->next) {
                    GtkWindow* w = GTK_WINDOW(it->data);
                    const char* t = gtk_window_get_title(w);
                    if (!answered && t != nullptr && std::string(t) == title && GTK_IS_DIALOG(w) &&
                        gtk_widget_get_visible(GTK_WIDGET(w)) && g_main_depth() > 1) {
                        gtk_dialog_response(GTK_DIALOG(w), response);
                        answered = true;
                    }
                }
                g_list_free(windows);
                return answered;
            });
        });
    };
    ASSERT_TRUE(answerOnUi("handed over", plat::id::kCancel));
    ASSERT_EQ(boxAnswer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(boxAnswer.get(), plat::id::kCancel);
    ASSERT_TRUE(answerOnUi("asked by a worker", GTK_RESPONSE_OK));
    ASSERT_EQ(promptAnswer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(promptAnswer.get(), std::optional<std::string>("initial"));
    plat::DialogRecorder::ForceHeadless(true);
}

// The folder chooser a page opens (window.external.loadfolderdialog) is
// placed as the platform's boxes are: whole on the 1024x768 screen, its
// buttons included. GTK opens it larger than that, and it was not placed
// at all.
TEST_F(UiTest, TheFolderChooserAPageOpensIsWholeOnTheScreen) {
    ShowPortalPage();
    if (HasFatalFailure()) return;
    // Once the page has settled (its launch steps in).
    ASSERT_TRUE(Reported("step:OnGameAfter:xb")) << Title(0);
    RunInMainPage("report('folder:' + window.external.loadfolderdialog())");
    struct Seen {
        int x = 0, y = 0, width = 0, height = 0;
    } seen;
    // On the UI thread, inside the chooser's own loop: where the X server
    // shows it, then Cancel.
    ASSERT_TRUE(Eventually([&] {
        return OnUi([&] {
            bool answered = false;
            GList* windows = gtk_window_list_toplevels();
            for (GList* it = windows; it != nullptr && !answered; it = it->next) {
                GtkWidget* w = GTK_WIDGET(it->data);
                GdkWindow* shown = gtk_widget_get_window(w);
                if (!GTK_IS_FILE_CHOOSER_DIALOG(w) || shown == nullptr || !gdk_window_is_viewable(shown) ||
                    g_main_depth() < 2) {
                    continue;
                }
                Display* display = GDK_WINDOW_XDISPLAY(shown);
                XSync(display, False);
                XWindowAttributes a{};
                Window child = 0;
                if (XGetWindowAttributes(display, GDK_WINDOW_XID(shown), &a) == 0 ||
                    XTranslateCoordinates(display, GDK_WINDOW_XID(shown), a.root, 0, 0, &seen.x, &seen.y, &child) == 0) {
                    continue;
                }
                seen.width = a.width;
                seen.height = a.height;
                kltest::SaveScreen(std::getenv("DISPLAY"), "gamebrowser-folder-chooser");
                gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
                answered = true;
            }
            g_list_free(windows);
            return answered;
        });
    })) << Title(0);
    EXPECT_TRUE(Reported("folder:cancel")) << Title(0);
    EXPECT_GT(seen.width, 0);
    EXPECT_GE(seen.x, 0);
    EXPECT_GE(seen.y, 0);
    EXPECT_LE(seen.x + seen.width, 1024);
    EXPECT_LE(seen.y + seen.height, 768);
}

}  // namespace

// Without a display the window has no views, but messages, the tray and
// the end of the service work the same.
TEST(HeadlessService, MessagesTrayAndClose) {
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir folder;
    plat::DialogRecorder::ForceHeadless(true);
    setenv("PELMORA_HEADLESS", "1", 1);
    auto previous = std::filesystem::current_path();
    PrepareFolder(folder.path(), kDescription);
    std::filesystem::current_path(folder.path());
    plat::StartInfo info;
    info.application = std::string(UI_HARNESS_DIR) + "/runtime_host";
    info.commandLine = plat::JoinCommandLine({info.application});
    info.workingDir = folder.path().string();
    info.endWithCaller = true;
    auto host = plat::Process::Start(info);
    ASSERT_TRUE(host);
    auto eventually = [](auto done) {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (!done() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    };
    ASSERT_TRUE(eventually([] { return plat::FindWindow("solvanelistenhwnd", nullptr, plat::FindIn::kMessageOnly) != 0; }));
    QuietReceiver quiet;
    ISolvaneProxy* client = nullptr;
    ASSERT_EQ(ConnectSolvaneServiceA(&client, "testclient", &quiet), SOLVANE_RETURN_OK);

    std::atomic<SolvaneReturnCode> status{0};
    std::atomic<bool> ended{false};
    std::thread ui([&] {
        status = CImplSolvaneUI::Start();
        ended = true;
    });
    plat::Hwnd hwnd = 0;
    ASSERT_TRUE(eventually([&] { return (hwnd = plat::FindWindow(kMainWindowClass, nullptr)) != 0; }));
    ASSERT_TRUE(eventually([&] { return plat::tray::recorder::Find(hwnd, kTrayIconId).has_value(); }));

    ISolvaneMessage* m = nullptr;
    ASSERT_EQ(client->MakeMessage("solvaneui", "navigate", &m), SOLVANE_RETURN_OK);
    m->SetString("url", "https://www.ozzo.com/");
    client->SendSolvaneMessage(m);
    uint32_t answer = 0;
    m->GetDword("returnvalue", &answer);
    m->Release();
    EXPECT_EQ(answer, 4096u);

    // The runtime's "close" ends the window, and with it the service.
    ISolvaneMessage* close = nullptr;
    ASSERT_EQ(client->MakeMessage("runtime", "closeframework", &close), SOLVANE_RETURN_OK);
    client->SendSolvaneMessage(close);
    close->Release();
    ui.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(status.load(), SOLVANE_RETURN_OK);
    EXPECT_FALSE(plat::tray::recorder::Find(hwnd, kTrayIconId).has_value());
    EXPECT_FALSE(plat::IsWindow(hwnd));
    client->Release();
    if (host->Wait(20000) != plat::wait::kObject0) host->Terminate(9);
    std::filesystem::current_path(previous);
    plat::DialogRecorder::ForceHeadless(false);
    unsetenv("PELMORA_HEADLESS");
}
