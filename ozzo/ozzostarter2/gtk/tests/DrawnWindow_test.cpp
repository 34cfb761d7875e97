// The drawn install window on a private X server: the program's chain of
// messages runs through the GTK thread with a stand-in worker; the window's
// size, rounded corners and pictures, its texts, the start button's frames,
// a click and Enter that start the install, the progress bar, Esc's close
// question and dragging by the background, all checked on the screen's
// pixels.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "PixelHelpers.h"
#include "StarterFixture.h"
#include "XPointer.h"
#include "XvfbDisplay.h"
#include "klgtk/QueueSource.h"
#include "klui/Picture.h"
#include "ozzostarter2/gtk/Bitmaps.h"
#include "ozzostarter2/gtk/MainWindowUSA.h"
#include "plat/dialogs.h"
#include "plat/host.h"
#include "plat/namedmutex.h"
#include "plat/process.h"

#include <gdk/gdkx.h>

extern char** environ;

namespace pmstart::test {
namespace {

using klui::PixelAt;

constexpr int kWaitMs = 30000;

// Runs the GLib loop until `done`; false after the wait.
template <typename F>
bool PumpUntil(F&& done, int timeoutMs = kWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

uint32_t Rgb(const klui::Surface& s, int x, int y) { return PixelAt(s.get(), x, y); }

class DrawnWindowTest : public StarterFixture {
protected:
    void SetUp() override {
        StarterFixture::SetUp();
        xvfb_ = &kltest::SharedDisplay();
        if (!xvfb_->ok()) GTEST_SKIP() << "Xvfb is not installed";
        setenv("DISPLAY", xvfb_->display().c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("PELMORA_HEADLESS");
        ASSERT_TRUE(DrawnWindowAvailable());
        klgtk::MarkGtkThread();
        plat::DialogRecorder::ForceHeadless(true);
        plat::DialogRecorder::Reset();
    }

    void TearDown() override {
        if (app_) {
            // The stand-in worker ends at its next wait; sends it may still
            // have in flight are served meanwhile.
            app_->Abandon();
            PumpUntil([&] { return finished_.load(); });
            if (worker_.joinable()) worker_.join();
        }
        main_.reset();
        drawn_.reset();
        if (source_) g_source_remove(source_);
        // The window's end posted a quit; the next case starts afresh.
        plat::Msg left;
        while (plat::PeekMessage(&left)) {
        }
        app_.reset();
        plat::DialogRecorder::Reset();
        PumpUntil([] { return !g_main_context_pending(nullptr); }, 2000);
    }

    // The program's window with the chain 3025 -> 3026 -> 3027 served by
    // the GLib loop; 3027 starts the stand-in worker: the connecting text,
    // the start page, and after the start the progress layout with half of
    // 1000 bytes done.
    void Start() {
        app_ = std::make_unique<CStarterApp>(window_, TestSettings());
        drawn_ = std::make_unique<CMainWindowUSA>(window_);
        main_ = std::make_unique<StarterMain>(*app_, window_);
        main_->makeWindow = [this](const std::string& title, plat::WndProc proc) -> plat::Hwnd {
            return drawn_->Create(title, std::move(proc)) ? drawn_->hwnd() : 0;
        };
        main_->startWorker = [this] {
            worker_ = std::thread([this] {
                window_.SetLayout(2, 166);
                window_.SetLayout(0, 0);
                if (app_->WaitForStart()) {
                    started_ = true;
                    window_.StartCounter(true, 1000);
                    window_.SetLayout(1, 0);
                    window_.AddProgress(500);
                    app_->WaitForStart();
                }
                app_->quitting.store(1);
                finished_ = true;
            });
            return true;
        };
        ASSERT_TRUE(main_->Create("k22e=SAME&k3e=me&lang=ENGLISH"));
        source_ = klgtk::AttachWindowQueue([this](int) { quit_ = true; });
        ASSERT_TRUE(PumpUntil([&] { return drawn_->layout() == 0 && Mapped(); })) << Trail();
    }

    std::string Trail() const {
        std::string out;
        for (const auto& line : window_.Lines()) out += line + "\n";
        for (const auto& r : plat::DialogRecorder::Records()) out += "box " + r.caption + "|" + r.text + "\n";
        return out;
    }

    bool Mapped() const { return drawn_->gtkWindow() && gtk_widget_get_mapped(drawn_->gtkWindow()); }

    void Origin(int* x, int* y) const {
        gdk_window_get_origin(gtk_widget_get_window(drawn_->gtkWindow()), x, y);
    }

    // The screen under the window (root window pixels, so the shape shows).
    klui::Surface Shot() {
        int x = 0, y = 0;
        Origin(&x, &y);
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, kWindowWidth, kWindowHeight);
        klui::Surface s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWindowWidth, kWindowHeight));
        if (!shot) return s;
        cairo_t* cr = cairo_create(s.get());
        gdk_cairo_set_source_pixbuf(cr, shot, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        g_object_unref(shot);
        return s;
    }

    // Pumps until a screenshot satisfies `ok`; the last one.
    klui::Surface ShotUntil(const std::function<bool(const klui::Surface&)>& ok) {
        klui::Surface s;
        PumpUntil([&] {
            s = Shot();
            return ok(s);
        });
        return s;
    }

    // Pixels of the rectangle that differ from the skin's background.
    static int TextPixels(const klui::Surface& s, int left, int top, int right, int bottom) {
        klui::Surface skin = StarterBitmap(303);
        int n = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x) n += Rgb(s, x, y) != Rgb(skin, x, y);
        return n;
    }

    void SendKey(guint keyval) {
        GdkWindow* target = gtk_widget_get_window(drawn_->gtkWindow());
        GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
        e->key.window = GDK_WINDOW(g_object_ref(target));
        e->key.keyval = keyval;
        e->key.time = GDK_CURRENT_TIME;
        gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
        gtk_main_do_event(e);
        gdk_event_free(e);
    }

    // Sends (or posts) one message to `target` from a process that is no
    // descendant of this one, and waits until it was handled.
    void SendFromUnrelatedProcess(plat::Hwnd target, uint32_t message, uintptr_t wParam, intptr_t lParam,
                                  bool post) {
        static int serial = 0;
        const std::filesystem::path result = root_.path() / ("drawn" + std::to_string(++serial) + ".txt");
        plat::StartInfo info;
        info.application = PMSTART_MESSAGE_SENDER;
        info.commandLine = plat::JoinCommandLine(
            {PMSTART_MESSAGE_SENDER, std::to_string(target), std::to_string(message), std::to_string(wParam),
             result.string(), "detach", std::to_string(static_cast<uintptr_t>(lParam)), post ? "post" : "send"});
        info.endWithCaller = true;
        auto sender = plat::Process::Start(info);
        ASSERT_TRUE(sender);
        ASSERT_TRUE(PumpUntil([&] { return std::filesystem::exists(result); }));
        sender->Wait(kWaitMs);
    }

    static std::vector<plat::DialogRecorder::Record> Questions() {
        std::vector<plat::DialogRecorder::Record> out;
        for (const auto& r : plat::DialogRecorder::Records())
            if (r.caption == "Question") out.push_back(r);
        return out;
    }

    kltest::XvfbDisplay* xvfb_ = nullptr;
    ProgramWindow window_;
    std::unique_ptr<CStarterApp> app_;
    std::unique_ptr<CMainWindowUSA> drawn_;
    std::unique_ptr<StarterMain> main_;
    std::thread worker_;
    std::atomic<bool> started_{false}, finished_{false}, quit_{false};
    guint source_ = 0;
};

TEST_F(DrawnWindowTest, StartPageIsTheRoundedSkinWithPicturesAndTextAndEnterShowsTheProgressBar) {
    Start();
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(drawn_->gtkWindow()), &w, &h);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 217);
    Origin(&x, &y);
    EXPECT_EQ(x, (1024 - 320) / 2);
    EXPECT_EQ(y, (768 - 217) / 2);
    EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(drawn_->gtkWindow())));
    EXPECT_EQ(plat::FindWindow("PMSTART", nullptr), drawn_->hwnd());

    const klui::Surface skin = StarterBitmap(303), upper = StarterBitmap(301), lower = StarterBitmap(302);
    ASSERT_EQ(skin.width(), 320);
    ASSERT_EQ(upper.width(), 56);
    ASSERT_EQ(lower.width(), 272);
    // Pictures 301 at 24,50 and 302 at 24,124, pixel for pixel.
    klui::Surface shot = ShotUntil([&](const klui::Surface& s) {
        return Rgb(s, 24 + 28, 50 + 8) == Rgb(upper, 28, 8) && Rgb(s, 24 + 10, 124 + 12) == Rgb(lower, 10, 12) &&
               TextPixels(s, 85, 55, 305, 108) > 50;
    });
    kltest::SaveScreen(xvfb_->display(), "starter-start-page");
    for (auto [px, py] : {std::pair{1, 1}, {28, 8}, {28, 28}, {5, 40}, {54, 54}})
        EXPECT_EQ(Rgb(shot, 24 + px, 50 + py), Rgb(upper, px, py)) << px << "," << py;
    for (auto [px, py] : {std::pair{0, 0}, {10, 12}, {135, 12}, {271, 23}})
        EXPECT_EQ(Rgb(shot, 24 + px, 124 + py), Rgb(lower, px, py)) << px << "," << py;
    // 15 by 15 corners: the skin stops short of each corner, and is there
    // just inside it.
    const struct {
        int x, y;
        bool skin;
    } corners[] = {{1, 1, false},     {318, 1, false},   {1, 215, false},   {318, 215, false},
                   {0, 3, false},     {4, 0, false},     {319, 213, false}, {8, 8, true},
                   {311, 8, true},    {8, 208, true},    {311, 208, true},  {160, 0, true},
                   {0, 108, true},    {319, 108, true},  {160, 216, true}};
    for (const auto& c : corners) {
        EXPECT_EQ(Rgb(shot, c.x, c.y) == Rgb(skin, c.x, c.y), c.skin) << c.x << "," << c.y;
    }
    // String 143 is drawn in "MSG1".
    EXPECT_GT(TextPixels(shot, 85, 55, 306, 109), 50);
    EXPECT_EQ(TextPixels(shot, 150, 110, 300, 120), 0) << "nothing below the text";

    // Enter on the start page starts the install: the progress layout with
    // its bar half full and its message.
    SendKey(GDK_KEY_Return);
    ASSERT_TRUE(PumpUntil([&] { return drawn_->layout() == 1; }));
    EXPECT_TRUE(started_);
    shot = ShotUntil([&](const klui::Surface& s) {
        return Rgb(s, 24 + 5, 95) == CProgressBar::kFill && Rgb(s, 24 + 250, 95) == CProgressBar::kTrack;
    });
    EXPECT_EQ(Rgb(shot, 24 + 5, 95), CProgressBar::kFill);
    EXPECT_EQ(Rgb(shot, 24 + 130, 95), CProgressBar::kFill);
    EXPECT_EQ(Rgb(shot, 24 + 145, 95), CProgressBar::kTrack);
    EXPECT_EQ(Rgb(shot, 24 + 250, 95), CProgressBar::kTrack);
    EXPECT_EQ(Rgb(shot, 24, 90), CProgressBar::kBorder);
    EXPECT_GT(TextPixels(shot, 25, 47, 319, 88), 50) << "the install message";
    EXPECT_GT(TextPixels(shot, 217, 130, 319, 151), 10) << "the speed";
    // No upper picture on the progress layout; the lower one stays.
    EXPECT_EQ(Rgb(shot, 24 + 28, 50 + 8) == Rgb(upper, 28, 8), false);
    EXPECT_EQ(Rgb(shot, 24 + 180, 124 + 3), Rgb(lower, 180, 3));
    // Enter on the progress layout does nothing.
    SendKey(GDK_KEY_Return);
    EXPECT_TRUE(PumpUntil([&] { return !g_main_context_pending(nullptr); }));
    EXPECT_EQ(drawn_->layout(), 1);
    EXPECT_FALSE(finished_);
}

// The progress page's status strip is drawn whole: under its texts is what
// the page shows around them (the skin with the lower picture), nothing
// else shows there, and the time left is not cut ("bytes]" of "1 sec
// remaining [267 bytes]" was cut at the bottom of a strip half skin, half
// picture, beside a square of the picture's pattern).
TEST_F(DrawnWindowTest, TheProgressPagesStatusStripIsDrawnWhole) {
    Start();
    SendKey(GDK_KEY_Return);
    ASSERT_TRUE(PumpUntil([&] { return drawn_->layout() == 1; }));
    cWindow* left = drawn_->FindControl("STC_LEFTTIME");
    cWindow* speed = drawn_->FindControl("STC_NETWORKSPEED");
    ASSERT_TRUE(left && speed);
    // The worker's texts first, so that they do not come after ours.
    ASSERT_TRUE(PumpUntil([&] { return !left->Text().empty() && !g_main_context_pending(nullptr); }));
    // What the page shows where the strip lies, without the strip.
    klui::Surface page(cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWindowWidth, kWindowHeight));
    {
        cairo_t* cr = cairo_create(page.get());
        cBitmap skin, lower;
        ASSERT_TRUE(skin.LoadFromResource(303) && lower.LoadFromResource(302));
        skin.Draw(cr, 0, 0);
        lower.Draw(cr, 24, 124);
        cairo_destroy(cr);
    }
    // The strip's band, left of the Cancel button's column and above it.
    constexpr int kTop = 120, kBottom = 155, kRight = 320;
    auto strayPixels = [&](const klui::Surface& s, int x0, int y0, int x1, int y1) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += Rgb(s, x, y) != Rgb(page, x, y);
        return n;
    };
    const struct {
        const char* name;
        std::string left, speed;
    } cases[] = {
        {"empty texts", "", ""},
        {"the time left and the speed", "1 sec remaining [267 bytes]", "267 bytes/sec"},
        {"a longer time left", "59 sec remaining [1023 bytes]", "1023 bytes/sec"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        left->SetText(c.left);
        speed->SetText(c.speed);
        klui::Surface shot = ShotUntil([&](const klui::Surface& s) {
            return (strayPixels(s, 0, kTop, kRight, kBottom) == 0) == c.left.empty();
        });
        if (c.left.rfind("1 sec", 0) == 0) kltest::SaveScreen(xvfb_->display(), "starter-installing-status-strip");
        if (c.left.empty()) {
            EXPECT_EQ(strayPixels(shot, 0, kTop, kRight, kBottom), 0) << "the strip is the page itself";
            continue;
        }
        // Ink only inside the two texts' rectangles, and none on their
        // edges: a text cut by its rectangle leaves ink on the edge.
        int inkLeft = 0, inkSpeed = 0, outside = 0, onEdge = 0;
        for (int y = kTop; y < kBottom; ++y) {
            for (int x = 0; x < kRight; ++x) {
                if (Rgb(shot, x, y) == Rgb(page, x, y)) continue;
                const bool inLeft = x >= 30 && x <= 190 && y >= 130 && y <= 150;
                const bool inSpeed = x >= 217 && y >= 130 && y <= 150;
                inkLeft += inLeft;
                inkSpeed += inSpeed;
                outside += !inLeft && !inSpeed;
                onEdge += (inLeft && (x == 190 || y == 150)) || (inSpeed && y == 150);
            }
        }
        EXPECT_GT(inkLeft, 100) << "the time left is drawn";
        EXPECT_GT(inkSpeed, 50) << "the speed is drawn";
        EXPECT_EQ(outside, 0) << "nothing else is drawn on the strip";
        EXPECT_EQ(onEdge, 0) << "no text runs into its rectangle's edge";
    }
}

TEST_F(DrawnWindowTest, EscAsksTheCloseQuestionAndNoKeepsTheWindow) {
    Start();
    plat::DialogRecorder::Script(plat::id::kNo);
    SendKey(GDK_KEY_Escape);
    ASSERT_TRUE(PumpUntil([&] { return !Questions().empty(); }));
    EXPECT_EQ(Questions()[0].text, "Do you really want to quit the installation?");
    EXPECT_EQ(Questions()[0].type & plat::mb::kTypeMask, plat::mb::kYesNo);
    EXPECT_FALSE(app_->Stopped());
    EXPECT_TRUE(plat::IsWindow(drawn_->hwnd()));
    EXPECT_TRUE(Mapped());

    // Yes cancels: the quitting message, and the window closes.
    plat::DialogRecorder::Script(plat::id::kYes);
    SendKey(GDK_KEY_Escape);
    ASSERT_TRUE(PumpUntil([&] { return quit_.load(); }));
    EXPECT_TRUE(app_->Stopped());
    EXPECT_EQ(Questions().size(), 2u);
    EXPECT_EQ(window_.Content().Text("MSG1"), "Now quitting installation.");
    EXPECT_FALSE(plat::IsWindow(drawn_->hwnd()));
}

// An unrelated process of the same user sends the drawn window (and its
// start button) the messages whose parameters the kit reads as pointers,
// and those that close it or end its loop: each is ignored, the window
// stays up on its start page.
TEST_F(DrawnWindowTest, MessagesFromAnUnrelatedProcessNeitherCrashNorClose) {
    Start();
    constexpr intptr_t kBadPointer = 0x41414141;
    const uintptr_t kMinusOne = static_cast<uintptr_t>(-1);
    cWindow* button = drawn_->FindControl("BTN_STARTINSTALL");
    ASSERT_NE(button, nullptr);
    const struct {
        const char* what;
        bool toButton;
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
        bool post;
    } cases[] = {
        {"WM_PAINT", false, kitmsg::kPaint, 0, kBadPointer, false},
        {"WM_PAINT posted", false, kitmsg::kPaint, 0, kBadPointer, true},
        {"WM_ERASEBKGND", false, kitmsg::kEraseBackground, static_cast<uintptr_t>(kBadPointer), 0, false},
        {"WM_DRAWITEM", false, kitmsg::kDrawItem, 0, kBadPointer, false},
        {"WM_CTLCOLORSTATIC", false, kitmsg::kCtlColorStatic, static_cast<uintptr_t>(kBadPointer), 0, false},
        {"WM_CREATE", false, plat::wm::kCreate, 0, kBadPointer, false},
        {"WM_PAINT to the button", true, kitmsg::kPaint, 0, kBadPointer, false},
        {"3028 with a text pointer", false, kMsgLayout, 0x20000, kBadPointer, false},
        {"3324 with -1", false, kMsgQuit, kMinusOne, 0, false},
        {"WM_CLOSE", false, plat::wm::kClose, 0, 0, false},
        {"WM_CLOSE to the button", true, plat::wm::kClose, 0, 0, false},
        {"SC_CLOSE", false, kitmsg::kSysCommand, kScClose, 0, false},
        {"WM_QUIT", false, plat::wm::kQuit, 9, 0, true},
        // Only Enter passes among the keys: Esc would ask to close.
        {"WM_CHAR Esc", false, kWmChar, 27, 0, false},
        {"WM_CHAR Esc posted", false, kWmChar, 27, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const plat::Hwnd target = c.toButton ? button->hwnd() : drawn_->hwnd();
        ASSERT_NO_FATAL_FAILURE(SendFromUnrelatedProcess(target, c.message, c.wParam, c.lParam, c.post));
        // What the message would have set off is given its time.
        PumpUntil([] { return !g_main_context_pending(nullptr); }, 2000);
        EXPECT_TRUE(plat::IsWindow(drawn_->hwnd()));
        EXPECT_TRUE(plat::IsWindow(button->hwnd()));
        EXPECT_TRUE(Mapped());
        EXPECT_FALSE(quit_.load());
        EXPECT_EQ(drawn_->layout(), 0);
        EXPECT_TRUE(Questions().empty());
    }
}

// A program of the user that sends Enter to the drawn window (as the
// portal's Enter tool does, from a process of its own) presses Start on the
// start page, as the key at the keyboard does.
TEST_F(DrawnWindowTest, EnterFromAnotherProcessPressesStartOnTheStartPage) {
    Start();
    ASSERT_NO_FATAL_FAILURE(SendFromUnrelatedProcess(drawn_->hwnd(), kWmChar, 13, 0, false));
    EXPECT_TRUE(PumpUntil([&] { return started_.load() && drawn_->layout() == 1; }, 10000)) << Trail();
    EXPECT_TRUE(plat::IsWindow(drawn_->hwnd()));
    EXPECT_TRUE(Questions().empty());
}

TEST_F(DrawnWindowTest, LayoutTwoDrawsItsStatusAndAnEmptyStaticOnlyItsSkin) {
    Start();
    const struct {
        int stringId;
        bool text;
    } steps[] = {{168, true}, {9999, false}, {244, true}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.stringId);
        // As the worker asks for it: message 3028 with 0x2xxxx.
        window_.SetLayout(2, s.stringId);
        ASSERT_TRUE(PumpUntil([&] { return drawn_->layout() == 2; }));
        EXPECT_EQ(window_.Content().Text("MSG1"), LoadString(s.stringId));
        ASSERT_NE(drawn_->FindControl("BTN_CANCEL"), nullptr);
        EXPECT_EQ(drawn_->FindControl("BTN_STARTINSTALL"), nullptr);
        klui::Surface shot = ShotUntil([&](const klui::Surface& shot) {
            return (TextPixels(shot, 85, 55, 306, 109) > 20) == s.text &&
                   Rgb(shot, 130 + 3, 156 + 12) == StarterButtonColours(298).idle;
        });
        EXPECT_EQ(TextPixels(shot, 85, 55, 306, 109) > 20, s.text);
        if (!s.text) {
            EXPECT_EQ(TextPixels(shot, 85, 55, 306, 109), 0) << "only the skin";
        }
        EXPECT_EQ(Rgb(shot, 130 + 3, 156 + 12), StarterButtonColours(298).idle) << "cancel at 130,156";
    }
}

TEST_F(DrawnWindowTest, ProgramWithADisplayEndsASecondCopySilently) {
    // The program takes the drawn window here; a second copy makes it, runs
    // its chain to the start decision and ends without a box.
    const auto boxes = root_.path() / "boxes.log";
    auto other = plat::NamedMutex::Open(kSingleInstanceMutex, true);
    ASSERT_TRUE(other);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0) env.emplace_back(*e);
    env.push_back("PELMORA_DIALOG_LOG=" + boxes.string());
    // GTK's and its libraries' caches live until the process ends.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    const std::string program = (pelmora::test::ProgramDir() / "ozzostarter2").string();
    plat::StartInfo info;
    info.application = program;
    info.commandLine = plat::JoinCommandLine({program, "k22e=SAME&k3e=me&lang=ENGLISH"});
    info.environment = env;
    info.endWithCaller = true;
    auto process = plat::Process::Start(info);
    ASSERT_TRUE(process);
    ASSERT_EQ(process->Wait(120000), plat::wait::kObject0);
    EXPECT_EQ(process->ExitCode(), 0u);
    EXPECT_FALSE(std::filesystem::exists(boxes));
}

// The buttons' commands by their name in the layout shown (no display
// needed): one id is the start button on the start page and the cancel
// button on the message page.
TEST_F(StarterFixture, ButtonCommandsFollowTheLayoutShown) {
    plat::DialogRecorder::ForceHeadless(true);
    ProgramWindow window;
    CStarterApp app(window, TestSettings());
    StarterMain main(app, window);
    main.startWorker = [] { return false; };
    ASSERT_TRUE(main.Create("k22e=SAME&k3e=me&lang=ENGLISH"));
    plat::Msg msg;
    ASSERT_TRUE(plat::PeekMessage(&msg, main.hwnd(), kMsgIntake, kMsgIntake));  // the chain stays out
    const struct {
        uint32_t layoutMessage;
        uintptr_t command;
        bool closes;
    } cases[] = {
        {0x00000, 4121, true},  {0x00000, 4142, false}, {0x20000, 4142, true},  {0x00001, 4114, true},
        {0x00001, 4142, false}, {0x00001, 4115, false}, {0x00000, (1u << 16) | 4121, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.layoutMessage << " " << c.command);
        plat::SendMessage(main.hwnd(), kMsgLayout, c.layoutMessage, 0);
        plat::SendMessage(main.hwnd(), kWmCommand, c.command, 0);
        const bool asked = plat::PeekMessage(&msg, main.hwnd(), kWmSysCommand, kWmSysCommand);
        EXPECT_EQ(asked, c.closes);
        if (asked) {
            EXPECT_EQ(msg.wParam, kScClose);
        }
    }
    // The start button on the start page is the start.
    plat::SendMessage(main.hwnd(), kMsgLayout, 0, 0);
    plat::SendMessage(main.hwnd(), kWmCommand, 4142, 0);
    EXPECT_TRUE(app.WaitForStart());
}

// A window object of the kit that records its handlers.
class Recorder : public cWindow {
public:
    void OnAttach() override { calls.push_back("attach"); }
    intptr_t OnCreate(const plat::CreateInfo*) override {
        calls.push_back("create");
        boundInCreate = FromHandle(hwnd_) == this && hwnd_ != 0;
        return abort ? -1 : 1;
    }
    void OnClose() override { calls.push_back("close"); }
    void OnCommand(plat::Hwnd control, int id, int code) override {
        calls.push_back("command " + std::to_string(control != 0) + " " + std::to_string(id) + " " +
                        std::to_string(code));
    }
    void OnMenuCommand(int id) override { calls.push_back("menu " + std::to_string(id)); }
    void OnAccelerator(int id) override { calls.push_back("accelerator " + std::to_string(id)); }
    intptr_t OnHitTest(int x, int y) override {
        calls.push_back("hit " + std::to_string(x) + "," + std::to_string(y));
        return hit;
    }
    intptr_t OnSysCommand(uintptr_t command, int, int) override {
        calls.push_back("syscommand " + std::to_string(command));
        return kDefault;
    }
    void OnTimer(uintptr_t id) override { calls.push_back("timer " + std::to_string(id)); }

    std::vector<std::string> calls;
    intptr_t hit = kDefault;
    bool abort = false;
    bool boundInCreate = false;
};

TEST_F(DrawnWindowTest, KitBindsAtCreationAndMinusTwoMeansDefaultHandling) {
    Recorder w;
    ASSERT_TRUE(w.Create(0, kDefaultClass, "kit", 0, 0, 0, 0, 99, 49, nullptr));
    EXPECT_TRUE(w.boundInCreate);
    EXPECT_EQ(w.calls, (std::vector<std::string>{"attach", "create"}));
    EXPECT_EQ(cWindow::FromHandle(w.hwnd()), &w);
    EXPECT_EQ(w.width(), 100);
    EXPECT_EQ(w.height(), 50);

    const plat::Hwnd other = w.hwnd();
    const struct {
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
        intptr_t hit;
        const char* call;
        intptr_t result;
    } cases[] = {
        {kitmsg::kCommand, 0, 0, kDefault, "menu 0", 0},
        {kitmsg::kCommand, 7, static_cast<intptr_t>(other), kDefault, "command 1 7 0", 0},
        {kitmsg::kCommand, (1u << 16) | 9, 0, kDefault, "accelerator 9", 0},
        // Other notifications reach the command handler and then the
        // default procedure.
        {kitmsg::kCommand, (5u << 16) | 3, static_cast<intptr_t>(other), kDefault, "command 1 3 5", 0},
        {kitmsg::kHitTest, 0, PointParam(12, 34), kHitCaption, "hit 12,34", kHitCaption},
        {kitmsg::kHitTest, 0, PointParam(-3, 7), kDefault, "hit -3,7", 0},
        {kitmsg::kSysCommand, 0xF020, 0, kDefault, "syscommand 61472", 0},
        {plat::wm::kTimer, 42, 0, kDefault, "timer 42", 0},
    };
    for (const auto& c : cases) {
        w.calls.clear();
        w.hit = c.hit;
        EXPECT_EQ(plat::SendMessage(w.hwnd(), c.message, c.wParam, c.lParam), c.result) << c.call;
        EXPECT_EQ(w.calls, std::vector<std::string>{c.call});
    }
    // WM_CLOSE: the handler, then the default procedure destroys the window.
    w.calls.clear();
    const plat::Hwnd hwnd = w.hwnd();
    plat::SendMessage(hwnd, plat::wm::kClose);
    EXPECT_EQ(w.calls, std::vector<std::string>{"close"});
    EXPECT_FALSE(plat::IsWindow(hwnd));
    EXPECT_EQ(w.hwnd(), 0u);
    EXPECT_EQ(w.surface(), nullptr);

    // -1 from the create handler: no window.
    Recorder refused;
    refused.abort = true;
    EXPECT_FALSE(refused.Create(0, kDefaultClass, "refused", 0, 0, 0, 0, 9, 9, nullptr));
    EXPECT_EQ(plat::FindWindow(kDefaultClass, "refused"), 0u);
}

TEST_F(DrawnWindowTest, SubclassRuleLetsAForeignProcedureSeeEachMessageFirst) {
    const struct {
        const char* className;
        bool subclass;
        bool savedSees;
    } cases[] = {{"FOREIGNCLASS", true, true}, {"FOREIGNCLASS", false, false}, {kDefaultClass, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.className) + (c.subclass ? " subclass" : ""));
        Recorder w;
        std::vector<std::string> order;
        w.SetSubclass(c.subclass);
        w.SetSavedProcedure([&](plat::Hwnd, uint32_t message, uintptr_t wParam, intptr_t) -> intptr_t {
            if (message == plat::wm::kTimer) order.push_back("saved " + std::to_string(wParam));
            return 99;
        });
        ASSERT_TRUE(w.Create(0, c.className, "sub", 0, 0, 0, 0, 9, 9, nullptr));
        w.calls.clear();
        // The saved procedure's result is ignored.
        EXPECT_EQ(plat::SendMessage(w.hwnd(), plat::wm::kTimer, 5, 0), 0);
        EXPECT_EQ(order.size(), c.savedSees ? 1u : 0u);
        EXPECT_EQ(w.calls, std::vector<std::string>{"timer 5"});
    }
}

#ifdef PMSTART_XTEST

class PointerTest : public DrawnWindowTest {
protected:
    void MoveTo(int x, int y) { FakeMotion(x, y); }
    void Button(bool down) { FakeButton(down); }
};

TEST_F(PointerTest, StartButtonShowsItsFramesAndItsClickStartsTheInstall) {
    Start();
    auto* start = static_cast<CImageButton*>(drawn_->FindControl("BTN_STARTINSTALL"));
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->width(), 63);
    EXPECT_EQ(start->height(), 25);
    const ButtonColours colours = StarterButtonColours(296);
    int x = 0, y = 0;
    Origin(&x, &y);
    // The colour at the button's left, clear of the caption.
    auto face = [](const klui::Surface& s) { return Rgb(s, 96 + 3, 156 + 12); };
    const struct {
        const char* step;
        std::function<void()> act;
        uint32_t colour;
        int frame;
    } steps[] = {
        {"idle", [&] { MoveTo(5, 5); }, colours.idle, 1},
        {"hovered", [&] { MoveTo(x + 96 + 40, y + 156 + 20); }, colours.hovered, 3},
        {"pressed", [&] { Button(true); }, colours.pressed, 4},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        s.act();
        ASSERT_TRUE(PumpUntil([&] { return start->frame() == s.frame; }));
        klui::Surface shot = ShotUntil([&](const klui::Surface& shot) { return face(shot) == s.colour; });
        EXPECT_EQ(face(shot), s.colour);
    }
    EXPECT_FALSE(started_);
    // The release on the button is the click.
    Button(false);
    ASSERT_TRUE(PumpUntil([&] { return drawn_->layout() == 1; }));
    EXPECT_TRUE(started_);
    ShotUntil([&](const klui::Surface& s) { return Rgb(s, 24 + 5, 95) == CProgressBar::kFill; });
}

// Real keys through the server: the window has the keyboard once shown;
// Escape asks the quit question, drawn centred over the window; Escape on
// the question is No, and the install goes on.
TEST_F(PointerTest, EscapeOnTheQuitQuestionIsNo) {
    Start();
    plat::DialogRecorder::ForceHeadless(false);
    const unsigned long starter = GDK_WINDOW_XID(gtk_widget_get_window(drawn_->gtkWindow()));
    int x = 0, y = 0;
    Origin(&x, &y);
    std::atomic<bool> done{false};
    KeyUser::Box box;
    std::thread user([&] {
        KeyUser keys;
        if (keys.WaitForFocus([&](unsigned long w) { return w == starter; })) {
            keys.Key(GDK_KEY_Escape);
            box = keys.WaitForOtherFocus(starter);
            if (box.window != 0 && !kltest::ScreenshotFolder().empty()) {
                // The question has the keyboard; let it finish drawing first.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                kltest::SaveScreen(xvfb_->display(), "starter-quit-question");
            }
            if (box.window != 0) keys.Key(GDK_KEY_Escape);
        }
        done = true;
    });
    EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
    user.join();
    PumpUntil([] { return !g_main_context_pending(nullptr); }, 2000);
    plat::DialogRecorder::ForceHeadless(true);
    ASSERT_NE(box.window, 0u) << "the question took the keyboard";
    EXPECT_EQ(box.title, "Question");
    EXPECT_NEAR(box.x + box.width / 2, x + 320 / 2, 1) << "centred over the window";
    EXPECT_NEAR(box.y + box.height / 2, y + 217 / 2, 1);
    EXPECT_FALSE(app_->Stopped()) << "No: the install goes on";
    EXPECT_TRUE(plat::IsWindow(drawn_->hwnd()));
    EXPECT_TRUE(Mapped());
}

TEST_F(PointerTest, PressMoveReleaseDragsTheWindow) {
    Start();
    int x = 0, y = 0;
    Origin(&x, &y);
    // The band at the top: no control there.
    MoveTo(x + 200, y + 20);
    ASSERT_TRUE(PumpUntil([&] { return !g_main_context_pending(nullptr); }));
    Button(true);
    ASSERT_TRUE(PumpUntil([&] { return !g_main_context_pending(nullptr); }));
    for (int step = 1; step <= 4; ++step) {
        MoveTo(x + 200 + 10 * step, y + 20 + static_cast<int>(7.5 * step));
        PumpUntil([&] { return !g_main_context_pending(nullptr); });
    }
    Button(false);
    EXPECT_TRUE(PumpUntil([&] {
        int nx = 0, ny = 0;
        Origin(&nx, &ny);
        return nx == x + 40 && ny == y + 30;
    })) << "moved by (40, 30)";
    EXPECT_FALSE(started_) << "a drag is no click";
}

#endif

}  // namespace
}  // namespace pmstart::test
