// The launcher window on a private X server: window shape and place, the
// two web panes, lines fed from other threads, the window queue, the
// version corner, a screenshot's pixels and the skin editor.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>

#include "XvfbDisplay.h"
#include "httpstub.h"
#include "klcore/KLUtil.h"
#include "klgtk/CKLFrame.h"
#include "klgtk/CKLResEditor.h"
#include "klgtk/QueueSource.h"
#include "klui/Pictures.h"
#include "klapp/LauncherHost.h"
#include "klapp/PatcherRecord.h"
#include "klapp/ProgressSinks.h"
#include "plat/dialogs.h"
#include "plat/inet.h"
#include "plat/window.h"
#include "testsupport.h"

using namespace klgtk;
using klui::PixelAt;
using klui::Px;

namespace {

// The application as the frame's window procedure reaches it.
class FakeHost : public kl::ILauncherHost {
public:
    void ShowErrorBox(int) override {}
    int ShowMessageBox(const std::string&, uint32_t) override { return kl::kIdOk; }
    void Terminate() override {}
    kl::ProgressSinks* Sinks() override { return nullptr; }
    kl::TransferMeter* Meter() override { return nullptr; }
    plat::Hwnd FrameWindow() override { return frame ? frame->Window() : 0; }
    bool DoNotDownloadInstaller() override { return false; }
    std::string TamvexLogPath() override { return {}; }
    void SetPatcherPid(uint32_t) override {}
    int ShowPage(const std::string&) override { return 0; }
    std::string CurrentPage() override { return page; }
    int StartKeepAlive(int) override { return 0; }
    void ChangeUI(int) override {}
    int EnableButton(const std::string&, bool) override { return 0; }
    int ShowButton(const std::string&, bool) override { return 0; }
    intptr_t OnPatcherMessage(const plat::CopyData& record, uint32_t senderPid) override {
        onGtk = OnGtkThread();
        sender = senderPid;
        // Records of this process stand for the started patcher's.
        auto outcome = kl::ReadPatcherRecord(record, senderPid, plat::MessageSenderProcessId(), frame);
        return outcome.kind == kl::PatcherRecordKind::kDropped ? 0 : 1;
    }
    void RunGame() override { ++runs; }
    int ConfirmClose() override {
        ++closes;
        return 0;
    }
    void RunButtonAction(const std::string& caption) override { actions.push_back(caption); }

    CKLFrame* frame = nullptr;
    int runs = 0, closes = 0;
    std::vector<std::string> actions;
    bool onGtk = false;
    uint32_t sender = 0;
    std::string page = "about:blank";
};

// Runs the main loop until `done` or the time-out; false on time-out.
template <typename F>
bool PumpUntil(F done, int timeoutMs = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void PumpFor(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    PumpUntil([&] { return std::chrono::steady_clock::now() > end; }, ms + 1000);
}

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        xvfb_ = &kltest::SharedDisplay();
        if (!xvfb_->ok()) GTEST_SKIP() << "Xvfb is not installed";
        setenv("DISPLAY", xvfb_->display().c_str(), 1);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("PELMORA_HEADLESS");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        frame_ = std::make_unique<CKLFrame>();
        commands_.frame = frame_.get();
        kl::SetLauncherHost(&commands_);
        ASSERT_TRUE(frame_->Create("KLauncher"));
    }
    void TearDown() override {
        frame_.reset();
        kl::SetLauncherHost(nullptr);
        if (xvfb_ && xvfb_->ok()) PumpFor(50);
    }
    void Build(int uiType = 0) {
        klui::Skin skin;
        skin.nation = 1;
        skin.uiType = uiType;
        skin.buttons = {{"Home", 60, 23}};
        frame_->BuildUI(skin);
        ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(frame_->window()); }));
        PumpFor(100);
    }
    // The window as the X server shows it.
    klui::Surface Screenshot() {
        PumpFor(150);
        GdkWindow* w = gtk_widget_get_window(frame_->window());
        int width = gdk_window_get_width(w), height = gdk_window_get_height(w);
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(w, 0, 0, width, height);
        EXPECT_NE(shot, nullptr);
        klui::Surface s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
        if (shot == nullptr) return s;
        cairo_t* cr = cairo_create(s.get());
        gdk_cairo_set_source_pixbuf(cr, shot, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        g_object_unref(shot);
        return s;
    }

    pelmora::test::ScopedStateRoot root_;
    kltest::XvfbDisplay* xvfb_ = nullptr;
    FakeHost commands_;
    std::unique_ptr<CKLFrame> frame_;
};

TEST_F(FrameTest, CentredRoundedWindowAndTheBannerInPaneASeesTheLoginCookie) {
    httpstub::Server server;
    httpstub::Reply page;
    page.headers = {{"Content-Type", "text/html"}};
    page.body = "<html><body style='background:#00ff00'>banner</body></html>";
    page.setCookies = {"pageSet=42; path=/"};
    server.Route("/banner", page);
    // The login cookie as the authentication library stores it, and a
    // session cookie of this process.
    std::time_t later = std::time(nullptr) + 3600;
    ASSERT_TRUE(plat::inet::SetCookie(server.Url("/"), "pubLogin=abc123; expires=" + plat::inet::FormatHttpTime(later)));
    ASSERT_TRUE(plat::inet::SetCookie(server.Url("/"), "pubSession=s1"));
    Build();
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(frame_->window()), &w, &h);
    EXPECT_EQ(w, 511);
    EXPECT_EQ(h, 446);
    gdk_window_get_origin(gtk_widget_get_window(frame_->window()), &x, &y);
    EXPECT_EQ(x, (1024 - 511) / 2);
    EXPECT_EQ(y, (768 - 446) / 2);
    EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(frame_->window())));
    EXPECT_EQ(plat::FindWindow("klframewindow", "KLauncher"), frame_->Window());

    ASSERT_NE(frame_->paneA().view(), nullptr) << "web views available";
    commands_.page = server.Url("/banner");
    // From the queue, as a work thread asks for the current page.
    std::thread([hwnd = frame_->Window()] { plat::PostMessage(hwnd, kl::kMsgShowPage); }).join();
    ASSERT_TRUE(PumpUntil([&] { return !server.RequestsFor("/banner").empty(); }));
    EXPECT_EQ(frame_->model().activePane(), klui::KLFrameModel::Active::kA);
    EXPECT_TRUE(gtk_widget_get_visible(frame_->paneA().view()));
    EXPECT_FALSE(gtk_widget_get_visible(frame_->paneB().view()));
    std::string cookies = server.RequestsFor("/banner")[0].Header("Cookie");
    EXPECT_NE(cookies.find("pubLogin=abc123"), std::string::npos) << cookies;
    EXPECT_NE(cookies.find("pubSession=s1"), std::string::npos) << cookies;
    // A cookie the page set reaches the platform store.
    EXPECT_TRUE(PumpUntil([&] { return plat::inet::GetCookie(server.Url("/"), "pageSet").has_value(); }));

}

// The window is in the skin's colour from the moment the server maps it,
// before GTK has painted anything (under load that takes a while): never
// black. Here nothing is painted at all: the main loop does not run
// between the build and the look at the screen.
TEST_F(FrameTest, FirstFrameShowsTheSkinsColourBeforeAnyPaint) {
    klui::Skin skin;
    skin.nation = 1;
    frame_->BuildUI(skin);
    gdk_display_sync(gdk_display_get_default());  // the map has reached the server
    GdkWindow* w = gtk_widget_get_window(frame_->window());
    ASSERT_NE(w, nullptr);
    const int width = gdk_window_get_width(w), height = gdk_window_get_height(w);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(w, 0, 0, width, height);
    ASSERT_NE(shot, nullptr);
    kltest::SaveScreen(xvfb_->display(), "launcher-first-frame");
    const uint32_t skinColour = frame_->model().BackdropColour();
    EXPECT_NE(skinColour, 0u) << "the default skin is not black";
    const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    int unlike = 0;
    for (const auto& [x, y] : {std::pair{width / 2, height / 2}, std::pair{20, height / 2}, std::pair{width / 2, 20}}) {
        const guchar* p = pixels + y * stride + x * channels;
        const uint32_t seen = Px(p[0], p[1], p[2]);
        if (seen != skinColour) ++unlike;
        EXPECT_EQ(seen, skinColour) << x << "," << y;
    }
    EXPECT_EQ(unlike, 0);
    g_object_unref(shot);
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(frame_->window()); }));
}

TEST(FrameOutline, CornersCutAlongSmallEllipses) {
    cairo_region_t* shape = RoundedRegion(511, 446);
    struct Case {
        int x, y;
        bool inside;
    };
    for (Case c : {Case{0, 0, false}, Case{1, 0, false}, Case{0, 1, false}, Case{4, 0, true}, Case{0, 4, true},
                   Case{255, 0, true}, Case{0, 200, true}, Case{510, 0, false}, Case{510, 445, false},
                   Case{0, 445, false}, Case{505, 445, true}, Case{255, 223, true}}) {
        EXPECT_EQ(cairo_region_contains_point(shape, c.x, c.y), c.inside) << c.x << "," << c.y;
    }
    cairo_rectangle_int_t extents;
    cairo_region_get_extents(shape, &extents);
    EXPECT_EQ(extents.width, 511);
    EXPECT_EQ(extents.height, 446);
    cairo_region_destroy(shape);
}

TEST_F(FrameTest, TwoPagesLeavePaneBActiveAndPaneAHiddenOnBlank) {
    httpstub::Server server;
    httpstub::Reply page;
    page.headers = {{"Content-Type", "text/html"}};
    page.body = "<html><body>page</body></html>";
    server.Route("/one", page);
    server.Route("/two", page);
    Build();
    ASSERT_NE(frame_->paneA().view(), nullptr);
    frame_->ShowHtml(server.Url("/one"));
    ASSERT_TRUE(PumpUntil([&] { return !server.RequestsFor("/one").empty(); }));
    frame_->ShowHtml(server.Url("/two"));
    ASSERT_TRUE(PumpUntil([&] { return !server.RequestsFor("/two").empty(); }));
    EXPECT_EQ(frame_->model().activePane(), klui::KLFrameModel::Active::kB);
    EXPECT_TRUE(PumpUntil([&] { return frame_->paneA().CurrentUrl() == "about:blank"; }));
    EXPECT_FALSE(gtk_widget_get_visible(frame_->paneA().view()));
    EXPECT_TRUE(gtk_widget_get_visible(frame_->paneB().view()));
    EXPECT_EQ(frame_->paneB().CurrentUrl(), server.Url("/two"));
}

TEST_F(FrameTest, RightClickOpensNoMenu) {
    Build();
    GtkWidget* view = frame_->paneA().view();
    ASSERT_NE(view, nullptr);
    frame_->ShowHtml(std::string("data:text/html,<p>x</p>"));
    PumpFor(500);
    // The pane answers the menu request itself.
    WebKitContextMenu* menu = webkit_context_menu_new();
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.button = 3;
    auto* hit = WEBKIT_HIT_TEST_RESULT(g_object_new(WEBKIT_TYPE_HIT_TEST_RESULT, nullptr));
    gboolean handled = FALSE;
    g_signal_emit_by_name(view, "context-menu", menu, event, hit, &handled);
    EXPECT_TRUE(handled);
    g_object_unref(hit);
    g_object_unref(menu);
    gdk_event_free(event);

    // A right click on the page leaves no menu window on screen.
    GdkWindow* target = gtk_widget_get_window(view);
    ASSERT_NE(target, nullptr);
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* e = gdk_event_new(type);
        e->button.window = GDK_WINDOW(g_object_ref(target));
        e->button.button = 3;
        e->button.x = 50;
        e->button.y = 50;
        e->button.time = GDK_CURRENT_TIME;
        gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
        gtk_main_do_event(e);
        gdk_event_free(e);
    }
    PumpFor(500);
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next) {
        GtkWindow* w = GTK_WINDOW(it->data);
        if (gtk_window_get_window_type(w) == GTK_WINDOW_POPUP) {
            EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w))) << "a menu popped up";
        }
    }
    g_list_free(windows);
}

TEST_F(FrameTest, LinesFollowSinksAndRecordsFromOtherThreadsAndTheScreenShowsThem) {
    Build();
    kl::TransferMeter meter;
    std::atomic<int> refresh{1};
    uint32_t now = 0;
    kl::IFrame* frame = frame_.get();
    kl::ProgressSinks sinks(&frame, &meter, &refresh, [&] { return now += 100; });
    std::thread worker([&] {
        sinks.OnCurrentFile("data.pak");
        sinks.OnFileCount(1, 4);
        sinks.OnInstallerProgress(2000000, 2000000);
        frame_->SetLine(kl::FrameLine::kStatus, "Checking");
    });
    worker.join();
    ASSERT_TRUE(PumpUntil([&] { return frame_->model().statusLine().text() == "Checking"; }));
    EXPECT_EQ(frame_->model().currentFileLine().text(), "Current file : data.pak");
    EXPECT_EQ(frame_->model().filesLine().text(), "Remaining files(s) : 1 / 4");
    EXPECT_EQ(frame_->model().timeLine().text(), "Time left : 0sec (2/2MB)");
    EXPECT_EQ(frame_->model().bar1().position(), 100);
    // Ready: nothing left, and nothing of the ended run's files.
    std::thread ready([&] { frame_->ShowReady(); });
    ready.join();
    ASSERT_TRUE(PumpUntil([&] { return frame_->model().start().enabled(); }));
    EXPECT_EQ(frame_->model().currentFileLine().text(), "");
    EXPECT_EQ(frame_->model().filesLine().text(), "");
    EXPECT_EQ(frame_->model().timeLine().text(), "Time left : 0 sec");

    // A patcher's records, sent from another thread, are handled on the GTK thread.
    std::vector<intptr_t> answers;
    std::thread patcher([&] {
        auto send = [&](uint32_t id, int32_t value, const char* text) {
            kl::PatcherReport r{};
            std::snprintf(r.szString, sizeof r.szString, "%s", text);
            r.dwIndex = value;
            plat::CopyData cd;
            cd.dwData = id;
            cd.cbData = sizeof r;
            cd.lpData = &r;
            answers.push_back(
                plat::SendMessage(frame_->Window(), plat::wm::kCopyData, 4242, reinterpret_cast<intptr_t>(&cd)));
        };
        send(kl::kRecordRunPercent, 37, "");
        send(kl::kRecordCurrentPercent, 250, "");
        send(kl::kRecordFileName, 0, "patch.dat");
        send(kl::kRecordFileCount, (9 << 16) | 2, "");
    });
    ASSERT_TRUE(PumpUntil([&] { return frame_->model().filesLine().text() == "Remaining files(s) : 2 / 9"; }));
    patcher.join();
    EXPECT_EQ(answers, (std::vector<intptr_t>{1, 1, 1, 1}));
    // The overall percent on the whole run's bar (2), the file's on bar 1.
    EXPECT_EQ(frame_->model().bar2().position(), 37);
    EXPECT_EQ(frame_->model().bar1().position(), 100);
    EXPECT_EQ(frame_->model().currentFileLine().text(), "Current file : patch.dat");
    EXPECT_TRUE(commands_.onGtk);
    EXPECT_EQ(commands_.sender, plat::MessageSenderProcessId());

    frame_->SetBar(kl::FrameBar::kDownload, 100);
    frame_->SetBar(kl::FrameBar::kFile, 0);
    klui::Surface shot = Screenshot();
    EXPECT_EQ(PixelAt(shot.get(), 20 + 5, 262 + 4), Px(56, 132, 216)) << "bar 1 full";
    EXPECT_EQ(PixelAt(shot.get(), 20 + 460, 262 + 4), Px(56, 132, 216));
    EXPECT_EQ(PixelAt(shot.get(), 20 + 5, 302 + 4), Px(214, 220, 230)) << "bar 2 empty";
    EXPECT_EQ(PixelAt(shot.get(), 195 + 10, 350 + 10), Px(232, 120, 40)) << "Start enabled";
    EXPECT_EQ(PixelAt(shot.get(), 435 + 30, 415 + 2), Px(228, 232, 240)) << "Cancel face";
    bool caption = false;
    for (int yy = 415; yy < 438 && !caption; ++yy) {
        for (int xx = 440; xx < 495 && !caption; ++xx) caption = PixelAt(shot.get(), xx, yy) == 0;
    }
    EXPECT_TRUE(caption) << "Cancel caption in black";

    frame_->ShowDownloadDialog();
    shot = Screenshot();
    EXPECT_EQ(PixelAt(shot.get(), 195 + 10, 350 + 10), Px(170, 170, 170)) << "Start disabled";
    EXPECT_EQ(PixelAt(shot.get(), 20 + 5, 262 + 4), Px(214, 220, 230)) << "bars back to 0";
}

TEST_F(FrameTest, VersionCornerDrawsTheVersion) {
    Build();
    frame_->model().SetVersionText("1.0.0.7");
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(frame_->window()), &x, &y);
    klui::Surface shot = Screenshot();
    auto versionPixels = [](cairo_surface_t* s) {
        int n = 0;
        for (int yy = 0; yy < 30; ++yy) {
            for (int xx = 400; xx < 511; ++xx) n += PixelAt(s, xx, yy) == Px(223, 117, 77);
        }
        return n;
    };
    EXPECT_EQ(versionPixels(shot.get()), 0);
    frame_->PointerAt(x + 511 - 3, y + 2);
    EXPECT_TRUE(frame_->model().versionShown());
    EXPECT_TRUE(PumpUntil([&] { return versionPixels(Screenshot().get()) > 0; }));
    frame_->PointerAt(x + 200, y + 200);
    EXPECT_FALSE(frame_->model().versionShown());
    EXPECT_TRUE(PumpUntil([&] { return versionPixels(Screenshot().get()) == 0; }));
}

TEST_F(FrameTest, ButtonsAndTheTerminateMessage) {
    Build();
    frame_->Click(klui::ctl::kStart);
    frame_->Click(klui::ctl::kCancel);
    frame_->Click(klui::ctl::kFirstExtra);
    frame_->Click(klui::ctl::kFirstExtra + 3);  // no such button: nothing
    EXPECT_EQ(commands_.runs, 1);
    EXPECT_EQ(commands_.closes, 1);
    EXPECT_EQ(commands_.actions, std::vector<std::string>{"Home"});

    EXPECT_TRUE(frame_->EnableButton("HOME", false));
    EXPECT_FALSE(frame_->EnableButton("Away", false));
    EXPECT_EQ(frame_->ButtonCaption(klui::ctl::kFirstExtra), "Home");
    EXPECT_EQ(frame_->ButtonCaption(klui::ctl::kFirstExtra + 1), "");
    PumpFor(20);
    EXPECT_FALSE(frame_->model().extraButtons()[0]->enabled());

    std::thread other([hwnd = frame_->Window()] { plat::PostMessage(hwnd, kl::kMsgTerminate); });
    other.join();
    EXPECT_EQ(frame_->RunMessageLoop(), 0);  // the terminate message ends the loop
}

TEST_F(FrameTest, SkinEditorPreviewsAndGeneratesTheSkinFile) {
    plat::DialogRecorder::ForceHeadless(true);
    Build();
    frame_->OpenEditor();
    CKLResEditor* editor = frame_->editor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->Field(ed::kBanner), "about:blank");
    EXPECT_EQ(editor->Field(ed::kUiStyle), "0");
    pelmora::test::TempDir dir;

    // Untouched: transparency 0 and no buttons.
    auto first = dir.path() / "first.kl2";
    CKLResEditor::ScriptFileChoice(first.string());
    editor->Press(ed::kGenerate);
    std::ifstream in(first, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, klui::SkinFileText(klui::SkinEditorState{}));
    EXPECT_NE(text.find("<box>0</box>"), std::string::npos);
    EXPECT_NE(text.find("<buttons>\n\t</buttons>"), std::string::npos);

    // Cancelled chooser: nothing written.
    auto cancelled = dir.path() / "cancelled.kl2";
    CKLResEditor::ScriptFileChoice(std::nullopt);
    editor->Press(ed::kGenerate);
    EXPECT_FALSE(std::filesystem::exists(cancelled));

    // Buttons: at most six names, an empty name refused, delete needs a selection.
    editor->Press(ed::kAddButton);
    editor->Press(ed::kDeleteButton);
    for (const char* name : {"A<1>", "B", "C", "D", "E", "F", "G"}) {
        editor->SetField(ed::kButtonName, name);
        editor->Press(ed::kAddButton);
    }
    auto boxes = plat::DialogRecorder::Records();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].text, "Input Button name");
    EXPECT_EQ(boxes[1].text, "Select item on ListBox");
    EXPECT_EQ(boxes[2].text, "No more button available");
    EXPECT_EQ(boxes[2].caption, "ResEditor");
    EXPECT_EQ(editor->ButtonNames().size(), 6u);
    editor->Select(ed::kButtonList, 5);
    editor->Press(ed::kDeleteButton);
    editor->Press(ed::kButtonsApply);
    ASSERT_EQ(frame_->model().extraButtons().size(), 5u);
    EXPECT_EQ(frame_->model().extraButtons()[1]->x(), 75);

    // Box, background, font, layout and nation preview on the frame.
    editor->SetTrack(40);
    EXPECT_EQ(editor->Field(ed::kTrackValue), "40");
    editor->Press(ed::kBoxApply);
    EXPECT_EQ(frame_->model().boxAlpha(), 153);
    klui::FontRecord font = klui::FontRecord::Default();
    font.SetFace("Serif & Co");
    font.colour = klui::Rgb(1, 2, 3);
    CKLResEditor::ScriptFontChoice(font);
    editor->Select(ed::kFontKind, 1);
    editor->Press(ed::kChangeFont);
    EXPECT_EQ(frame_->model().font(klui::FontKind::kInform).Face(), "Serif & Co");
    editor->Select(ed::kUiStyle, 1);
    EXPECT_EQ(frame_->model().height(), 604);
    editor->Select(ed::kNation, 2);
    EXPECT_EQ(frame_->model().nation(), 3);
    CKLResEditor::ScriptFileChoice(std::string("C:\\skins\\back.bmp"));
    editor->Press(ed::kBackgroundFind);
    EXPECT_EQ(editor->Field(ed::kBackground), "C:\\skins\\back.bmp");

    auto second = dir.path() / "second.kl2";
    CKLResEditor::ScriptFileChoice(second.string());
    editor->Press(ed::kGenerate);
    std::ifstream in2(second, std::ios::binary);
    std::string text2((std::istreambuf_iterator<char>(in2)), {});
    EXPECT_NE(text2.find("\t<background>back.bmp</background>\n"), std::string::npos) << text2;
    EXPECT_NE(text2.find("\t<box>40</box>\n"), std::string::npos);
    EXPECT_NE(text2.find("<inform h=\"12\""), std::string::npos);
    EXPECT_NE(text2.find("name=\"Serif &amp; Co\" color=\"197121\""), std::string::npos) << text2;
    EXPECT_NE(text2.find("<button text=\"A&lt;1&gt;\" width=\"60\" height=\"23\">"), std::string::npos);
    EXPECT_EQ(text2.find("text=\"F\""), std::string::npos);

    editor->Press(ed::kClose);
    EXPECT_EQ(commands_.closes, 1);

    // A box asked for by a work thread is shown by the GTK thread; the work
    // thread gets the answer.
    plat::DialogRecorder::Script(kl::kIdNo);
    std::atomic<int> answer{0};
    std::thread work([&] { answer = frame_->MessageBox("Sure?", "KLauncher", kl::kMbYesNo); });
    EXPECT_TRUE(PumpUntil([&] { return answer.load() != 0; }));
    work.join();
    EXPECT_EQ(answer.load(), kl::kIdNo);
    EXPECT_EQ(plat::DialogRecorder::Records().back().text, "Sure?");
    plat::DialogRecorder::ForceHeadless(false);
}

// The skin editor's choosers (file to open, file to save, font, colour)
// open as every chooser of ours does: over the editor, whole on the
// 1024x768 screen (GTK asks for a file chooser larger than the screen), and
// centred over the editor as far as the screen allows.
TEST_F(FrameTest, SkinEditorChoosersOpenOverTheEditorWholeOnTheScreen) {
    plat::DialogRecorder::ForceHeadless(true);
    Build();
    frame_->OpenEditor();
    CKLResEditor* editor = frame_->editor();
    ASSERT_NE(editor, nullptr);
    GtkWidget* dialog = editor->dialog();
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(dialog); }));
    gtk_window_move(GTK_WINDOW(dialog), 420, 330);
    ASSERT_TRUE(PumpUntil([&] {
        int x = 0, y = 0;
        gdk_window_get_origin(gtk_widget_get_window(dialog), &x, &y);
        return x == 420 && y == 330;
    }));

    // A chooser of `kind` on the screen: once it has settled, its place is
    // taken and it is answered (`accept`: OK, else Cancel).
    struct Watch {
        GType kind;
        bool accept;
        GdkRectangle seen{0, 0, 0, 0};
        GdkRectangle editor{0, 0, 0, 0};  // as it was then
        bool done = false;
    };
    // The watches of one press, in the order their choosers open.
    struct Watcher {
        std::vector<Watch> watches;
        GtkWidget* editor = nullptr;
        size_t current = 0;
        int quiet = 0, ticks = 0;
    };
    auto tick = [](gpointer data) -> gboolean {
        auto* w = static_cast<Watcher*>(data);
        if (w->current >= w->watches.size()) return G_SOURCE_REMOVE;
        Watch& watch = w->watches[w->current];
        GList* all = gtk_window_list_toplevels();
        GtkWidget* chooser = nullptr;
        GtkWidget* anyDialog = nullptr;
        for (GList* i = all; i != nullptr; i = i->next) {
            GtkWidget* t = GTK_WIDGET(i->data);
            if (!gtk_widget_get_mapped(t) || t == w->editor || !GTK_IS_DIALOG(t)) continue;
            anyDialog = t;
            if (G_TYPE_CHECK_INSTANCE_TYPE(t, watch.kind)) chooser = t;
        }
        g_list_free(all);
        if (chooser == nullptr) {
            // Some other dialog, or none, for 15 s: it is ended, so the
            // test fails instead of waiting for a person.
            if (++w->ticks > 300 && anyDialog != nullptr) gtk_dialog_response(GTK_DIALOG(anyDialog), GTK_RESPONSE_CANCEL);
            return G_SOURCE_CONTINUE;
        }
        // A few quiet ticks: a chooser sets its size again on its way.
        if (++w->quiet < 8) return G_SOURCE_CONTINUE;
        GdkWindow* shown = gtk_widget_get_window(chooser);
        gdk_window_get_origin(shown, &watch.seen.x, &watch.seen.y);
        watch.seen.width = gdk_window_get_width(shown);
        watch.seen.height = gdk_window_get_height(shown);
        GdkWindow* editor = gtk_widget_get_window(w->editor);
        gdk_window_get_origin(editor, &watch.editor.x, &watch.editor.y);
        watch.editor.width = gdk_window_get_width(editor);
        watch.editor.height = gdk_window_get_height(editor);
        watch.done = true;
        ++w->current;
        w->quiet = w->ticks = 0;
        gtk_dialog_response(GTK_DIALOG(chooser), watch.accept ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
        return w->current < w->watches.size() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    };
    const struct {
        const char* what;
        int press;
        std::vector<Watch> watches;
    } cases[] = {
        {"file to open", ed::kBannerFind, {{GTK_TYPE_FILE_CHOOSER_DIALOG, false}}},
        {"file to save", ed::kGenerate, {{GTK_TYPE_FILE_CHOOSER_DIALOG, false}}},
        {"font, then its colour", ed::kChangeFont,
         {{GTK_TYPE_FONT_CHOOSER_DIALOG, true}, {GTK_TYPE_COLOR_CHOOSER_DIALOG, false}}},
    };
    editor->Select(ed::kFontKind, 1);
    const std::string face = frame_->model().font(klui::FontKind::kInform).Face();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Watcher watcher;
        watcher.watches = c.watches;
        watcher.editor = dialog;
        const guint source = g_timeout_add(50, tick, &watcher);
        editor->Press(c.press);
        if (watcher.current < watcher.watches.size()) g_source_remove(source);
        for (const Watch& w : watcher.watches) {
            ASSERT_TRUE(w.done);
            const GdkRectangle& g = w.seen;
            EXPECT_GE(g.x, 0);
            EXPECT_GE(g.y, 0);
            EXPECT_LE(g.x + g.width, 1024) << g.width;
            EXPECT_LE(g.y + g.height, 768) << g.height;
            const GdkRectangle& e = w.editor;
            EXPECT_NEAR(g.x + g.width / 2, std::clamp(e.x + e.width / 2, g.width / 2, 1024 - g.width / 2), 2);
            EXPECT_NEAR(g.y + g.height / 2, std::clamp(e.y + e.height / 2, g.height / 2, 768 - g.height / 2), 2);
        }
    }
    // The colour was cancelled: the frame keeps its font.
    EXPECT_EQ(frame_->model().font(klui::FontKind::kInform).Face(), face);
    plat::DialogRecorder::ForceHeadless(false);
}

}  // namespace
