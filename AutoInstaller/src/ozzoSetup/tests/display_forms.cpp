// The setup manager's dialogs drawn as GTK windows on a private Xvfb server
// (skipped without one): the test clicks through the X server (XTest) into
// the real windows, as a user would, and reads their pixels back: the bar,
// where the buttons are drawn, and whether the texts stand out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "XvfbDisplay.h"
#include "ozzosetup/SetupApp.h"
#include "pelmgr/UpdateList.h"
#include "plat/controls.h"
#include "plat/dialogs.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "plat/window.h"
#include "childprocess.h"
#include "testing.h"
#include "testsupport.h"

// Last: Xlib's macros (Status, None, ...) would spoil the headers above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#ifdef HAVE_XSHAPE
#include <X11/extensions/shape.h>
#endif

namespace {

namespace fs = std::filesystem;
namespace reg = plat::reg;
using plat::controls::ControlWindow;
using plat::picture::Rect;

// Polls `done` until it holds or a generous limit passes.
bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The test's own connection to the server: clicks and pixels.
class XUser {
public:
    explicit XUser(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~XUser() {
        if (d_ != nullptr) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }

    bool WaitViewable(Window w) {
        return WaitFor([&] {
            XWindowAttributes a{};
            return XGetWindowAttributes(d_, w, &a) != 0 && a.map_state == IsViewable;
        });
    }
    // What a window manager sends when the user closes the window.
    void Close(Window w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d_, w, False, NoEventMask, &e);
        XSync(d_, False);
    }
    // A left click in the middle of `r` (window coordinates).
    void Click(Window w, const Rect& r) {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(d_, w, DefaultRootWindow(d_), r.x + r.width / 2, r.y + r.height / 2, &x, &y, &child);
        XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
        XSync(d_, False);
        XTestFakeButtonEvent(d_, 1, True, CurrentTime);
        XTestFakeButtonEvent(d_, 1, False, CurrentTime);
        XSync(d_, False);
    }
    // The window's size on the screen.
    std::pair<int, int> Size(Window w) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(d_, w, &a) == 0) return {0, 0};
        return {a.width, a.height};
    }
    // The pointer comes to rest in the middle of `r`.
    void Hover(Window w, const Rect& r) {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(d_, w, DefaultRootWindow(d_), r.x + r.width / 2, r.y + r.height / 2, &x, &y, &child);
        XTestFakeMotionEvent(d_, -1, x - 2, y, CurrentTime);
        XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
        XSync(d_, False);
    }
    // A top-level window on the screen other than `w` (a tooltip, a box).
    bool OtherShown(Window w) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &count) == 0) return false;
        bool shown = false;
        for (unsigned i = 0; i < count && !shown; ++i) {
            XWindowAttributes a{};
            shown = children[i] != w && XGetWindowAttributes(d_, children[i], &a) != 0 && a.map_state == IsViewable;
        }
        if (children != nullptr) XFree(children);
        return shown;
    }
    // Whether the window has the keyboard.
    bool HasFocus(Window w) {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d_, &focus, &revert);
        return focus == w;
    }
    // The window that has the keyboard.
    Window Focused() {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d_, &focus, &revert);
        return focus;
    }
    // A key typed on the keyboard.
    void Key(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(d_, sym);
        XTestFakeKeyEvent(d_, code, True, CurrentTime);
        XTestFakeKeyEvent(d_, code, False, CurrentTime);
        XSync(d_, False);
    }
    // How many pixels of colour `rgb` the row through the middle of `r` holds.
    int CountInRow(Window w, const Rect& r, uint32_t rgb) {
        XImage* image = XGetImage(d_, w, r.x, r.y + r.height / 2, static_cast<unsigned>(r.width), 1, AllPlanes,
                                  ZPixmap);
        if (image == nullptr) return -1;
        int count = 0;
        for (int x = 0; x < r.width; ++x) count += (XGetPixel(image, x, 0) & 0xFFFFFF) == rgb ? 1 : 0;
        XDestroyImage(image);
        return count;
    }

    // The window's pixels (0xRRGGBB) and its region, as the server has them.
    struct Shot {
        int width = 0, height = 0;
        std::vector<uint32_t> rgb;
        std::vector<char> inside;
        uint32_t At(int x, int y) const { return rgb[static_cast<size_t>(y) * width + x]; }
        bool Inside(int x, int y) const {
            return x >= 0 && y >= 0 && x < width && y < height && inside[static_cast<size_t>(y) * width + x] != 0;
        }
    };
    Shot Capture(Window w) {
        Shot shot;
        XWindowAttributes a{};
        if (XGetWindowAttributes(d_, w, &a) == 0) return shot;
        XImage* image = XGetImage(d_, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                                  AllPlanes, ZPixmap);
        if (image == nullptr) return shot;
        shot.width = a.width;
        shot.height = a.height;
        shot.rgb.resize(static_cast<size_t>(a.width) * a.height);
        for (int y = 0; y < a.height; ++y) {
            for (int x = 0; x < a.width; ++x) {
                shot.rgb[static_cast<size_t>(y) * a.width + x] = XGetPixel(image, x, y) & 0xFFFFFF;
            }
        }
        XDestroyImage(image);
        shot.inside.assign(shot.rgb.size(), 1);
#ifdef HAVE_XSHAPE
        int count = 0, ordering = 0;
        XRectangle* rects = XShapeGetRectangles(d_, w, ShapeBounding, &count, &ordering);
        if (rects != nullptr) {
            shot.inside.assign(shot.rgb.size(), 0);
            for (int i = 0; i < count; ++i) {
                const XRectangle& r = rects[i];
                for (int y = std::max(0, int{r.y}); y < std::min(a.height, r.y + r.height); ++y) {
                    for (int x = std::max(0, int{r.x}); x < std::min(a.width, r.x + r.width); ++x) {
                        shot.inside[static_cast<size_t>(y) * a.width + x] = 1;
                    }
                }
            }
            XFree(rects);
        }
#endif
        return shot;
    }

private:
    Display* d_;
};

using Shot = XUser::Shot;

// A box of pixels, both corners included.
struct Box {
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    bool Overlaps(const Box& o) const { return x0 <= o.x1 && o.x0 <= x1 && y0 <= o.y1 && o.y0 <= y1; }
};

// The drawn push buttons: each a one-pixel outline of the buttons' edge
// colour, found as the boxes around connected runs of that colour.
std::vector<Box> Buttons(const Shot& shot) {
    std::vector<Box> boxes;
    std::vector<char> seen(shot.rgb.size(), 0);
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            if (seen[static_cast<size_t>(y) * shot.width + x] || shot.At(x, y) != plat::controls::kButtonEdge) continue;
            Box box{x, y, x, y};
            size_t pixels = 0;
            std::vector<std::pair<int, int>> todo{{x, y}};
            seen[static_cast<size_t>(y) * shot.width + x] = 1;
            while (!todo.empty()) {
                const auto [px, py] = todo.back();
                todo.pop_back();
                ++pixels;
                box = {std::min(box.x0, px), std::min(box.y0, py), std::max(box.x1, px), std::max(box.y1, py)};
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = px + dx, ny = py + dy;
                        if (nx < 0 || ny < 0 || nx >= shot.width || ny >= shot.height) continue;
                        char& mark = seen[static_cast<size_t>(ny) * shot.width + nx];
                        if (mark || shot.At(nx, ny) != plat::controls::kButtonEdge) continue;
                        mark = 1;
                        todo.emplace_back(nx, ny);
                    }
                }
            }
            if (pixels >= 16) boxes.push_back(box);
        }
    }
    return boxes;
}

// Whether the box's outline is whole (every point of its edge drawn) and
// lies inside the window's region: a button cut by the shape or by the
// window's edge misses part of it.
bool WholeAndInside(const Shot& shot, const Box& box) {
    for (int x = box.x0; x <= box.x1; ++x) {
        for (int y : {box.y0, box.y1}) {
            if (!shot.Inside(x, y) || shot.At(x, y) != plat::controls::kButtonEdge) return false;
        }
    }
    for (int y = box.y0; y <= box.y1; ++y) {
        for (int x : {box.x0, box.x1}) {
            if (!shot.Inside(x, y) || shot.At(x, y) != plat::controls::kButtonEdge) return false;
        }
    }
    return true;
}

double Luminance(uint32_t rgb) {
    auto channel = [](uint32_t c) {
        const double v = c / 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel((rgb >> 16) & 0xFF) + 0.7152 * channel((rgb >> 8) & 0xFF) + 0.0722 * channel(rgb & 0xFF);
}

double Contrast(uint32_t a, uint32_t b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How text in `r` stands out: the strongest contrast of a point against
// the commonest colour of its row (the background behind the text), and
// how many points stand out at all (contrast 3 or more).
struct TextLook {
    double contrast = 1;
    int marked = 0;
};
TextLook LookOfText(const Shot& shot, const Rect& r) {
    TextLook look;
    for (int y = std::max(0, r.y); y < std::min(shot.height, r.y + r.height); ++y) {
        std::map<uint32_t, int> counts;
        for (int x = std::max(0, r.x); x < std::min(shot.width, r.x + r.width); ++x) ++counts[shot.At(x, y)];
        if (counts.empty()) continue;
        uint32_t background = counts.begin()->first;
        for (const auto& [colour, n] : counts) {
            if (n > counts[background]) background = colour;
        }
        for (int x = std::max(0, r.x); x < std::min(shot.width, r.x + r.width); ++x) {
            const double c = Contrast(shot.At(x, y), background);
            look.contrast = std::max(look.contrast, c);
            look.marked += c >= 3 ? 1 : 0;
        }
    }
    return look;
}

// The drawn window's widgets as GTK holds them, read on the UI thread.
struct Widgets {
    GtkWidget* window = nullptr;
    GtkWidget* list = nullptr;         // the rows' scrolled area
    std::vector<GtkWidget*> buttons;   // push buttons and check boxes outside it
    std::vector<GtkWidget*> labels;
};

void Collect(GtkWidget* widget, bool inList, Widgets* found) {
    if (GTK_IS_SCROLLED_WINDOW(widget)) {
        found->list = widget;
        inList = true;
    }
    if (GTK_IS_BUTTON(widget) && !inList) found->buttons.push_back(widget);
    if (GTK_IS_LABEL(widget)) found->labels.push_back(widget);
    if (!GTK_IS_CONTAINER(widget)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c != nullptr; c = c->next) Collect(GTK_WIDGET(c->data), inList, found);
    g_list_free(children);
}

// The widgets of the drawn window `id`, once GTK has laid them out.
Widgets WidgetsOf(unsigned long id) {
    Widgets found;
    WaitFor([&] {
        while (gtk_events_pending()) gtk_main_iteration();
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr; w = w->next) {
            GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w->data));
            if (g != nullptr && GDK_IS_X11_WINDOW(g) && gdk_x11_window_get_xid(g) == id) {
                found.window = GTK_WIDGET(w->data);
            }
        }
        g_list_free(windows);
        return found.window != nullptr && gtk_widget_get_mapped(found.window) &&
               gtk_widget_get_allocated_height(found.window) > 1;
    });
    if (found.window != nullptr) Collect(found.window, false, &found);
    return found;
}

// Where a widget lies in its window.
Box BoxOf(GtkWidget* widget) {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &x, &y);
    return {x, y, x + gtk_widget_get_allocated_width(widget) - 1, y + gtk_widget_get_allocated_height(widget) - 1};
}

class DisplayForms : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(KLGTK_XVFB).empty()) GTEST_SKIP() << "no Xvfb";
        kltest::XvfbDisplay& server = kltest::SharedDisplay();
        ASSERT_TRUE(server.ok());
        setenv("DISPLAY", server.display().c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("PELMORA_HEADLESS");
        user_ = std::make_unique<XUser>(server.display());
        ASSERT_TRUE(user_->ok());
        plat::DialogRecorder::Reset();
        plat::DialogRecorder::ForceHeadless(false);
        ASSERT_TRUE(plat::DialogsHaveDisplay());
    }

    pelmora::test::ScopedStateRoot root_;
    std::unique_ptr<XUser> user_;
};

TEST_F(DisplayForms, DownloadBarMovesAndCancelEndsTheRun) {
    httpstub::Server server;
    pelmgr::testing::TrustLoopback(root_.path());
    std::string sets;
    for (const auto& [name, size] : {std::pair{"a.dll", 450}, std::pair{"b.dll", 550}}) {
        httpstub::Reply reply;
        reply.generatedSize = size;
        server.Route(pelmgr::testing::SetupPath(name), reply);
        sets += std::string("<UPDATEITEM NAME=\"") + name + "set\"><MODE NAME=\"setup\"/><FILE NAME=\"" + name +
                "\"><SOURCE>" + pelmgr::testing::SetupUrl(server, name) +
                "</SOURCE><DEST>[SYSTEM]\\st</DEST></FILE></UPDATEITEM>";
    }
    httpstub::Reply list;
    list.body = "<UPDATELIST>" + sets + "</UPDATELIST>";
    server.Route(pelmgr::testing::SetupPath("list.xml"), list);

    std::vector<int> statuses;
    plat::CreateParams params;
    params.className = "DisplayCaller";
    params.title = "caller";
    params.proc = [&](plat::Hwnd, uint32_t m, uintptr_t w, intptr_t) -> intptr_t {
        if (m == ozzosetup::WM_SETUP_STATUS) statuses.push_back(static_cast<int>(w));
        if (m == ozzosetup::WM_SETUP_DONE) statuses.push_back(1027);
        return 0;
    };
    const plat::Hwnd caller = plat::CreateWindow(params);
    ASSERT_NE(caller, 0u);

    ControlWindow* form = nullptr;
    int files = 0;
    int filled = -1;
    bool viewable = false, cancelled = false;
    Rect bar;
    ozzosetup::AppOptions options;
    options.downloadShown = [&](ControlWindow& f) { form = &f; };
    options.afterFile = [&] {
        // On the worker, after the first file (450 of 1,000 bytes): the
        // program's thread draws meanwhile.
        if (++files != 1) return;
        WaitFor([&] { return form->DisplayId() != 0; });
        const Window w = form->DisplayId();
        viewable = w != 0 && user_->WaitViewable(w);
        if (!viewable) return;
        bar = form->Placement("progress").value_or(Rect{});
        const int expected = (bar.width - 2) * 45 / 100;
        WaitFor([&] {
            filled = user_->CountInRow(w, bar, plat::controls::kBarFill);
            return filled >= expected - 1;
        });
        user_->Click(w, form->Placement("Cancel").value_or(Rect{}));
        cancelled = WaitFor([&] { return form->Text("shown") == std::optional<std::string>("0"); });
    };
    const std::string argument = "<PARAM><SOURCE>" + pelmgr::testing::SetupUrl(server, "list.xml") +
                                 "</SOURCE><MODE>setup</MODE></PARAM>";
    EXPECT_EQ(ozzosetup::RunSetupApp({"ozzoSetup", "-x", argument, "-w", std::to_string(caller)}, options), 0);
    plat::DestroyWindow(caller);

    EXPECT_TRUE(viewable) << "the dialog was shown on the display";
    EXPECT_NEAR(filled, (bar.width - 2) * 45 / 100, 2) << "the bar stands at 45 %";
    EXPECT_TRUE(cancelled) << "the Cancel button was clicked through the window";
    EXPECT_EQ(statuses, (std::vector<int>{20, 21, 22, 30, 30, 101, 1027}));
    EXPECT_FALSE(fs::exists(plat::Folder(plat::SpecialFolder::kSystem) / "st" / "a.dll"));
}

// The download dialog as a finished window: its one button inside the
// skin's shape, whole, and its texts (title and status) light on the dark
// picture. (The texts were the theme's dark grey on dark blue, and Cancel a
// theme button taller than its place, cut by the rounded shape.)
TEST_F(DisplayForms, DownloadDialogLooksFinished) {
    httpstub::Server server;
    pelmgr::testing::TrustLoopback(root_.path());
    std::string sets;
    for (const auto& [name, size] : {std::pair{"first.dll", 100}, std::pair{"second.dll", 100}}) {
        httpstub::Reply reply;
        reply.generatedSize = size;
        server.Route(pelmgr::testing::SetupPath(name), reply);
        sets += std::string("<UPDATEITEM NAME=\"") + name + "\"><MODE NAME=\"setup\"/><FILE NAME=\"" + name +
                "\"><SOURCE>" + pelmgr::testing::SetupUrl(server, name) +
                "</SOURCE><DEST>[SYSTEM]\\st</DEST></FILE></UPDATEITEM>";
    }
    httpstub::Reply list;
    list.body = "<UPDATELIST>" + sets + "</UPDATELIST>";
    server.Route(pelmgr::testing::SetupPath("list.xml"), list);

    ControlWindow* form = nullptr;
    bool viewable = false, drawn = false;
    Shot shot;
    std::map<std::string, Rect> places;
    ozzosetup::AppOptions options;
    options.downloadShown = [&](ControlWindow& f) { form = &f; };
    options.afterFile = [&] {
        if (viewable || !WaitFor([&] { return form->DisplayId() != 0; })) return;
        const Window w = form->DisplayId();
        viewable = user_->WaitViewable(w);
        if (!viewable) return;
        for (const char* name : {"title", "status"}) places[name] = form->Placement(name).value_or(Rect{});
        // The status line names the first file once it is drawn.
        drawn = WaitFor([&] {
            shot = user_->Capture(w);
            return LookOfText(shot, places["status"]).marked > 10;
        });
        if (drawn) kltest::SaveScreen(kltest::SharedDisplay().display(), "setup-download-dialog");
    };
    const std::string argument = "<PARAM><SOURCE>" + pelmgr::testing::SetupUrl(server, "list.xml") +
                                 "</SOURCE><MODE>setup</MODE></PARAM>";
    EXPECT_EQ(ozzosetup::RunSetupApp({"ozzoSetup", "-x", argument}, options), 0);
    ASSERT_TRUE(viewable) << "the dialog was shown on the display";
    EXPECT_TRUE(drawn) << "the status line names the file";

    const std::vector<Box> buttons = Buttons(shot);
    ASSERT_EQ(buttons.size(), 1u) << "Cancel, drawn to its place";
    EXPECT_TRUE(WholeAndInside(shot, buttons[0])) << "Cancel lies whole inside the window's shape";
    for (const char* text : {"title", "status"}) {
        SCOPED_TRACE(text);
        const TextLook look = LookOfText(shot, places[text]);
        EXPECT_GT(look.marked, 10) << "there is text";
        EXPECT_GE(look.contrast, 4.5) << "and it stands out from the picture";
    }
}

TEST_F(DisplayForms, UninstallRowsAndTicksByClicks) {
    const pelmgr::SystemFolders folders = pelmgr::CheckOSVersion();
    const fs::path local = plat::Folder(plat::SpecialFolder::kSystem) / "un";
    fs::create_directories(local);
    for (const std::string set : {"a", "b"}) {
        pelmora::test::WriteFile(local / (set + ".dll"), "content");
        pelmgr::CUpdateFile f;
        f.m_strDest = folders.system + "\\un\\" + set + ".dll";
        f.m_nMainFile = 1;
        ASSERT_TRUE(f.RegistUninstaller(set));
    }

    // The run ends by the Cancel button, or by the window manager's close.
    for (const bool byButton : {true, false}) {
        SCOPED_TRACE(byButton ? "Cancel" : "closed");
        // What the ticks were after each click, as "ab" with 1 for a tick.
        std::vector<std::string> ticks;
        bool viewable = false;
        std::thread user;
        ozzosetup::AppOptions options;
        options.uninstallShown = [&](ControlWindow& form) {
            const Window w = form.DisplayId();
            const plat::Hwnd owner = form.owner();
            user = std::thread([&, w, owner, form = &form] {
                auto state = [form] {
                    return std::string(form->Checked("a") ? "1" : "0") + (form->Checked("b") ? "1" : "0");
                };
                viewable = w != 0 && user_->WaitViewable(w);
                const struct {
                    const char* control;
                    const char* after;
                } steps[] = {
                    {"a", "10"}, {"Uninstall all", "11"}, {"Uninstall all", "00"}, {"b", "01"}, {"b", "00"}};
                for (const auto& s : steps) {
                    if (!viewable) break;
                    user_->Click(w, form->Placement(s.control).value_or(Rect{}));
                    WaitFor([&] { return state() == s.after; });
                    ticks.push_back(state());
                }
                if (!viewable) {
                    plat::PostMessage(owner, ozzosetup::WM_COMMAND, 2, 0);  // end the run anyway
                } else if (byButton) {
                    user_->Click(w, form->Placement("Cancel").value_or(Rect{}));
                } else {
                    user_->Close(w);
                }
            });
        };
        EXPECT_EQ(ozzosetup::RunSetupApp({"ozzoSetup", "-u"}, options), 0);
        if (user.joinable()) user.join();

        EXPECT_TRUE(viewable) << "the dialog was shown on the display";
        EXPECT_EQ(ticks, (std::vector<std::string>{"10", "11", "00", "01", "00"}));
        for (const std::string set : {"a", "b"}) {
            reg::Key key;
            const std::string path = std::string(pelmgr::kInventoryRoot) + "\\" + set;
            EXPECT_EQ(reg::OpenKey(reg::kLocalMachine, path.c_str(), &key), 0u) << set << ": nothing removed";
            reg::CloseKey(key);
        }
        EXPECT_TRUE(fs::exists(local / "a.dll"));
    }
}

// The uninstall dialog as a finished window: Uninstall and Cancel inside
// the window, whole and apart (Uninstall was wider than its place and lay
// over Cancel, both cut at the bottom edge), texts that stand out, and a
// version in every row whose set has a file with one.
TEST_F(DisplayForms, UninstallDialogLooksFinished) {
    const pelmgr::SystemFolders folders = pelmgr::CheckOSVersion();
    const fs::path local = plat::Folder(plat::SpecialFolder::kSystem) / "look";
    fs::create_directories(local);
    const fs::path stamped = pelmora::test::ProgramDir() / "libpelmgr_stamped.so";  // version 2.5.0.1
    for (const auto& [set, main] : {std::pair{"withmain", true}, std::pair{"nomain", false}}) {
        fs::copy_file(stamped, local / (std::string(set) + ".dll"), fs::copy_options::overwrite_existing);
        pelmgr::CUpdateFile f;
        f.m_strDest = folders.system + "\\look\\" + set + ".dll";
        f.m_nMainFile = main ? 1 : 0;
        ASSERT_TRUE(f.RegistUninstaller(set));
    }
    bool viewable = false;
    Shot shot;
    std::map<std::string, Rect> places;
    std::thread user;
    ozzosetup::AppOptions options;
    options.uninstallShown = [&](ControlWindow& form) {
        const Window w = form.DisplayId();
        const plat::Hwnd owner = form.owner();
        for (const char* name : {"Uninstall", "Cancel", "withmain", "nomain"}) {
            places[name] = form.Placement(name).value_or(Rect{});
        }
        user = std::thread([&, w, owner] {
            viewable = w != 0 && user_->WaitViewable(w);
            if (viewable) {
                // Drawn once the rows' texts are there.
                WaitFor([&] {
                    shot = user_->Capture(w);
                    return LookOfText(shot, places["nomain"]).marked > 10;
                });
            }
            plat::PostMessage(owner, ozzosetup::WM_COMMAND, 2, 0);
        });
    };
    EXPECT_EQ(ozzosetup::RunSetupApp({"ozzoSetup", "-u"}, options), 0);
    if (user.joinable()) user.join();
    ASSERT_TRUE(viewable) << "the dialog was shown on the display";

    const std::vector<Box> buttons = Buttons(shot);
    ASSERT_EQ(buttons.size(), 2u) << "Uninstall and Cancel, each drawn to its place";
    for (const Box& b : buttons) EXPECT_TRUE(WholeAndInside(shot, b)) << b.x0 << "," << b.y0;
    EXPECT_FALSE(buttons[0].Overlaps(buttons[1])) << "the buttons lie apart";
    for (const char* row : {"withmain", "nomain"}) {
        SCOPED_TRACE(row);
        const Rect r = places[row];
        const TextLook name = LookOfText(shot, {r.x, r.y, r.width * 6 / 10, r.height});
        EXPECT_GE(name.contrast, 4.5) << "the set's name stands out";
        // The last fifth of a row is its version.
        const TextLook version = LookOfText(shot, {r.x + r.width * 8 / 10, r.y, r.width * 2 / 10, r.height});
        EXPECT_GT(version.marked, 10) << "a version is shown";
        EXPECT_GE(version.contrast, 4.5);
    }
}

// The uninstall dialog from the keyboard alone: Uninstall is shown
// disabled and Enter does nothing while no row is ticked; the focus starts
// on the first row, Tab moves its dotted frame down the rows and Space
// ticks the focused one;
// Escape cancels; Enter presses Uninstall, whose box Enter closes.
TEST_F(DisplayForms, UninstallDialogByKeys) {
    const pelmgr::SystemFolders folders = pelmgr::CheckOSVersion();
    const fs::path local = plat::Folder(plat::SpecialFolder::kSystem) / "keys";
    fs::create_directories(local);
    auto install = [&] {
        for (const std::string set : {"a", "b"}) {
            pelmora::test::WriteFile(local / (set + ".dll"), "content");
            pelmgr::CUpdateFile f;
            f.m_strDest = folders.system + "\\keys\\" + set + ".dll";
            f.m_nMainFile = 1;
            ASSERT_TRUE(f.RegistUninstaller(set));
        }
    };
    install();
    constexpr uint32_t kFocusFrame = 0x14181F;
    constexpr uint32_t kDisabledFace = 0xECEEF1;
    auto frameOn = [](const Shot& shot, const Rect& r) {
        int n = 0;
        for (int x = r.x; x < r.x + r.width; ++x) n += shot.At(x, r.y) == kFocusFrame ? 1 : 0;
        return n;
    };

    // What the user saw, step by step.
    struct Seen {
        std::string ticks;
        bool uninstallDisabled = false;
        int frameOnA = 0, frameOnB = 0;
    };
    for (const bool uninstall : {false, true}) {
        SCOPED_TRACE(uninstall ? "Enter uninstalls" : "Escape cancels");
        std::vector<Seen> seen;
        bool viewable = false, boxClosed = false;
        std::thread user;
        ozzosetup::AppOptions options;
        options.uninstallShown = [&](ControlWindow& form) {
            const Window w = form.DisplayId();
            const plat::Hwnd owner = form.owner();
            user = std::thread([&, w, owner, form = &form] {
                auto ticks = [form] {
                    return std::string(form->Checked("a") ? "1" : "0") + (form->Checked("b") ? "1" : "0");
                };
                viewable = w != 0 && user_->WaitViewable(w) && WaitFor([&] { return user_->HasFocus(w); });
                if (!viewable) {
                    plat::PostMessage(owner, ozzosetup::WM_COMMAND, 2, 0);
                    return;
                }
                const Rect button = form->Placement("Uninstall").value_or(Rect{});
                const Rect a = form->Placement("a").value_or(Rect{});
                const Rect b = form->Placement("b").value_or(Rect{});
                // The state after a step, once the screen shows it: the
                // button's face follows the ticks, the frame the focus.
                auto look = [&](const std::string& expected, char focused) {
                    Seen s;
                    WaitFor([&] { return ticks() == expected; });
                    s.ticks = ticks();
                    Shot shot;
                    WaitFor([&] {
                        shot = user_->Capture(w);
                        const bool disabled = shot.At(button.x + 3, button.y + button.height / 2) == kDisabledFace;
                        return disabled == (expected == "00") && (frameOn(shot, a) > 50) == (focused == 'a') &&
                               (frameOn(shot, b) > 50) == (focused == 'b');
                    });
                    s.uninstallDisabled = shot.At(button.x + 3, button.y + button.height / 2) == kDisabledFace;
                    s.frameOnA = frameOn(shot, a);
                    s.frameOnB = frameOn(shot, b);
                    seen.push_back(s);
                };
                look("00", 0);
                // The focus starts on the first row. Enter with nothing
                // ticked presses nothing: the Space that follows is handled
                // (a box would hold the dialog's messages).
                user_->Key(XK_Return);
                user_->Key(XK_space);
                look("10", 'a');
                user_->Key(XK_Tab);
                user_->Key(XK_space);
                look("11", 'b');
                if (!uninstall) kltest::SaveScreen(kltest::SharedDisplay().display(), "setup-uninstall-dialog-by-keys");
                user_->Key(XK_space);
                look("10", 'b');
                if (!uninstall) {
                    user_->Key(XK_Escape);
                    return;
                }
                user_->Key(XK_Return);
                // The box that says it is done has the keyboard; Enter closes it.
                if (WaitFor([&] { return user_->Focused() != w && user_->Focused() > 1; })) {
                    user_->Key(XK_Return);
                    boxClosed = true;
                }
            });
        };
        EXPECT_EQ(ozzosetup::RunSetupApp({"ozzoSetup", "-u"}, options), 0);
        if (user.joinable()) user.join();
        ASSERT_TRUE(viewable) << "the dialog was shown and took the keyboard";
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[0].ticks, "00") << "rows start unticked";
        EXPECT_TRUE(seen[0].uninstallDisabled) << "nothing to uninstall";
        EXPECT_EQ(seen[1].ticks, "10") << "Enter pressed nothing; Space ticked the first row";
        EXPECT_FALSE(seen[1].uninstallDisabled);
        EXPECT_GT(seen[1].frameOnA, 50) << "the focused row shows it";
        EXPECT_EQ(seen[1].frameOnB, 0);
        EXPECT_EQ(seen[2].ticks, "11");
        EXPECT_EQ(seen[2].frameOnA, 0) << "the focus moved";
        EXPECT_GT(seen[2].frameOnB, 50);
        EXPECT_EQ(seen[3].ticks, "10") << "Space unticks";
        EXPECT_EQ(fs::exists(local / "b.dll"), true) << "b was unticked";
        EXPECT_EQ(fs::exists(local / "a.dll"), !uninstall);
        EXPECT_EQ(boxClosed, uninstall);
        reg::DeleteTree(reg::kLocalMachine, pelmgr::kInventoryRoot);
        install();
    }
}

// The uninstall list keeps its place and size whatever it holds: with more
// sets than it has room for, its rows scroll inside it (they were drawn
// over "Uninstall all" and the buttons, where a click ticked a row, and
// the window grew); a set's name too long for its column ends in an
// ellipsis, is shown whole in a tooltip, and leaves the window as wide as
// ever (it grew by the name's width, with a blank band).
TEST_F(DisplayForms, UninstallListKeepsItsPlace) {
    const pelmgr::SystemFolders folders = pelmgr::CheckOSVersion();
    const fs::path local = plat::Folder(plat::SpecialFolder::kSystem) / "many";
    fs::create_directories(local);
    const std::string longName =
        "PelDrovan channelling plug-in for the weekend tournament client, second edition";
    std::vector<std::string> many;
    for (int i = 1; i <= 14; ++i) many.push_back("set" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    const struct {
        const char* what;
        std::vector<std::string> sets;
    } cases[] = {
        {"few", {"a", "b"}},
        {"fourteen", many},
        {"a long name", {"a", longName}},
    };

    std::pair<int, int> fewSize;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reg::DeleteTree(reg::kLocalMachine, pelmgr::kInventoryRoot);
        for (const std::string& set : c.sets) {
            pelmora::test::WriteFile(local / (set.substr(0, 8) + ".dll"), "content");
            pelmgr::CUpdateFile f;
            f.m_strDest = folders.system + "\\many\\" + set.substr(0, 8) + ".dll";
            f.m_nMainFile = 1;
            ASSERT_TRUE(f.RegistUninstaller(set));
        }
        std::pair<int, int> size;
        bool drawn = false;
        std::optional<Box> list;  // the rows' scrolled area, when there is one
        std::vector<std::pair<std::string, Box>> buttons;
        double upper = 0, page = 0;
        bool ellipsized = false;
        std::string tooltip;
        size_t ticked = 0;
        bool tooltipShown = false;
        std::thread user;
        ozzosetup::AppOptions options;
        options.uninstallShown = [&](ControlWindow& form) {
            const Window w = form.DisplayId();
            const plat::Hwnd owner = form.owner();
            // Read while the widgets live (the run destroys them).
            const Widgets widgets = WidgetsOf(w);
            drawn = widgets.window != nullptr;
            if (widgets.list != nullptr) {
                list = BoxOf(widgets.list);
                GtkAdjustment* down = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(widgets.list));
                upper = gtk_adjustment_get_upper(down);
                page = gtk_adjustment_get_page_size(down);
            }
            for (GtkWidget* button : widgets.buttons) {
                const char* label = gtk_button_get_label(GTK_BUTTON(button));
                buttons.emplace_back(label != nullptr ? label : "", BoxOf(button));
            }
            for (GtkWidget* label : widgets.labels) {
                if (gtk_label_get_text(GTK_LABEL(label)) != longName) continue;
                ellipsized = pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(label)));
                gchar* text = gtk_widget_get_tooltip_text(label);
                tooltip = text != nullptr ? text : "";
                g_free(text);
            }
            user = std::thread([&, w, owner, form = &form] {
                if (w == 0 || !user_->WaitViewable(w)) {
                    plat::PostMessage(owner, ozzosetup::WM_COMMAND, 2, 0);
                    return;
                }
                size = user_->Size(w);
                auto count = [&] {
                    size_t n = 0;
                    for (const std::string& set : c.sets) n += form->Checked(set) ? 1 : 0;
                    return n;
                };
                // A click on "Uninstall all" ticks every row.
                user_->Click(w, form->Placement("Uninstall all").value_or(Rect{}));
                WaitFor([&] { return count() == c.sets.size(); });
                ticked = count();
                if (c.sets.size() > 2) {
                    // Once drawn: Uninstall shown pressable.
                    const Rect button = form->Placement("Uninstall").value_or(Rect{});
                    WaitFor([&] {
                        return user_->Capture(w).At(button.x + 3, button.y + button.height / 2) != 0xECEEF1;
                    });
                    kltest::SaveScreen(kltest::SharedDisplay().display(), "setup-uninstall-many");
                }
                if (c.sets.back() == longName) {
                    const Rect row = form->Placement(longName).value_or(Rect{});
                    user_->Hover(w, {row.x, row.y, row.width / 2, row.height});
                    tooltipShown = WaitFor([&] { return user_->OtherShown(w); });
                    kltest::SaveScreen(kltest::SharedDisplay().display(), "setup-uninstall-long-name");
                }
                plat::PostMessage(owner, ozzosetup::WM_COMMAND, 2, 0);
            });
        };
        EXPECT_EQ(ozzosetup::RunSetupApp({"ozzoSetup", "-u"}, options), 0);
        if (user.joinable()) user.join();

        ASSERT_TRUE(drawn) << "the dialog was drawn";
        EXPECT_EQ(ticked, c.sets.size()) << "the click pressed \"Uninstall all\", not a row over it";
        if (c.sets.size() == 2 && c.sets.back() == "b") fewSize = size;
        EXPECT_EQ(size, fewSize) << "the window keeps its size";
        if (c.sets.back() == longName) {
            EXPECT_TRUE(ellipsized) << "the long name ends in an ellipsis";
            EXPECT_EQ(tooltip, longName) << "and its tooltip gives it whole";
            EXPECT_TRUE(tooltipShown) << "the tooltip is shown when the pointer rests on the name";
        }
        ASSERT_TRUE(list.has_value()) << "the rows lie in a list of their own";
        EXPECT_EQ(buttons.size(), 3u) << "Uninstall, Cancel and \"Uninstall all\"";
        for (const auto& [label, box] : buttons) EXPECT_FALSE(box.Overlaps(*list)) << label;
        EXPECT_EQ(upper > page, c.sets.size() > 8) << "the list scrolls when its rows need more room";
    }
}

}  // namespace
