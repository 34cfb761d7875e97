// The drawn option dialog on a private X server: its pictures on screen,
// a check box and Close clicked through the X server as a user would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "DrovanRpcUsa/PatchOptionWindow.h"
#include "XvfbDisplay.h"
#include "plat/dialogs.h"
#include "plat/registry.h"
#include "testsupport.h"

// Last: the X headers' macros would clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace {

using namespace drovan::rpc;
using klui::PixelAt;
using klui::Px;

template <typename F>
bool PumpUntil(F done, int timeoutMs = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

klui::Surface Screenshot(GtkWidget* window) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    GdkWindow* w = gtk_widget_get_window(window);
    int width = gdk_window_get_width(w), height = gdk_window_get_height(w);
    klui::Surface s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(w, 0, 0, width, height);
    if (shot == nullptr) return s;
    cairo_t* cr = cairo_create(s.get());
    gdk_cairo_set_source_pixbuf(cr, shot, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    g_object_unref(shot);
    cairo_surface_flush(s.get());
    return s;
}

// Moves the pointer to a point of the window and presses or lets go of the
// first button, through the server.
void Pointer(GtkWidget* window, int x, int y, bool press) {
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(window), &ox, &oy);
    Display* dpy = XOpenDisplay(std::getenv("DISPLAY"));
    ASSERT_NE(dpy, nullptr);
    XTestFakeMotionEvent(dpy, -1, ox + x, oy + y, 0);
    XTestFakeButtonEvent(dpy, 1, press ? True : False, 0);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

TEST(PatchOptionWindow, DrawsItsPicturesAndSavesWhatIsClicked) {
    kltest::XvfbDisplay& xvfb = kltest::SharedDisplay();
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not installed";
    pelmora::test::ScopedStateRoot root;
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("PELMORA_HEADLESS");
    ASSERT_TRUE(PatchOptionCanDraw());
    plat::DialogRecorder::ForceHeadless(true);
    plat::DialogRecorder::Reset();

    CPatchOptionDlg dialog(0);
    CPatchOptionWindow window(dialog);
    ASSERT_TRUE(window.Open());
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(window.window()); }));
    // No key: both boxes start checked.
    EXPECT_TRUE(dialog.Checked(kAnteloadId));
    EXPECT_TRUE(dialog.Checked(kP2pId));

    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window.window()), &w, &h);
    klui::Surface bg = PatchOptionPicture(111);
    EXPECT_EQ(w, bg.width() + 2);
    EXPECT_EQ(h, bg.height() + 2);

    // The background picture, the Close skin (normal face; its see-through
    // corner shows the background) and the check mark of a checked box.
    klui::Surface shot;
    ASSERT_TRUE(PumpUntil([&] {
        shot = Screenshot(window.window());
        return PixelAt(shot.get(), 5, 120) == PixelAt(bg.get(), 5, 120);
    }));
    EXPECT_EQ(PixelAt(shot.get(), 0, 90), PixelAt(bg.get(), 0, 90)) << "border";
    EXPECT_EQ(PixelAt(shot.get(), 125 + 30, 145 + 5), PixelAt(PatchOptionPicture(105).get(), 0, 5)) << "Close face";
    EXPECT_EQ(PixelAt(shot.get(), 125, 145), PixelAt(bg.get(), 125, 145)) << "see-through corner";
    EXPECT_EQ(PixelAt(shot.get(), 125, 150), PixelAt(PatchOptionPicture(106).get(), 0, 5)) << "left cap border";
    auto markIn = [](cairo_surface_t* s, int x, int y) {
        for (int yy = y; yy < y + 13; ++yy)
            for (int xx = x; xx < x + 13; ++xx)
                if (PixelAt(s, xx, yy) == Px(33, 161, 33)) return true;
        return false;
    };
    EXPECT_TRUE(markIn(shot.get(), 25, 45 + 8));

    // Clicking the first box's text clears it; the mark goes.
    Pointer(window.window(), 120, 60, true);
    Pointer(window.window(), 120, 60, false);
    ASSERT_TRUE(PumpUntil([&] { return !dialog.Checked(kAnteloadId); }));
    ASSERT_TRUE(PumpUntil([&] { return !markIn(Screenshot(window.window()).get(), 25, 45 + 8); }));
    EXPECT_TRUE(dialog.Checked(kP2pId));

    // Close held down shows the pressed skin; let go, it saves and ends with 4.
    Pointer(window.window(), 125 + 30, 145 + 12, true);
    ASSERT_TRUE(PumpUntil([&] {
        return PixelAt(Screenshot(window.window()).get(), 125 + 45, 145 + 4) ==
               PixelAt(PatchOptionPicture(108).get(), 0, 4);
    }));
    EXPECT_FALSE(dialog.Ended());
    Pointer(window.window(), 125 + 30, 145 + 12, false);
    ASSERT_TRUE(PumpUntil([&] { return dialog.Ended(); }));
    EXPECT_EQ(dialog.Result(), kSavedResult);
    EXPECT_FALSE(gtk_widget_get_visible(window.window()));
    EXPECT_EQ(plat::reg::GetString(plat::reg::kLocalMachine, kOptionKey, "anteload"), "0");
    EXPECT_EQ(plat::reg::GetString(plat::reg::kLocalMachine, kOptionKey, "patchp2p"), "1");
    window.RunModal();  // already ended: returns at once
    plat::DialogRecorder::ForceHeadless(false);
}

// Keys typed through the server: the dialog takes the keyboard when shown;
// Space ticks the focused box, Tab and Shift+Tab move the focus (a dotted
// frame) through the boxes and Close, Enter, Escape and Space on Close
// close and save.
TEST(PatchOptionWindow, KeysWorkAsInAnyDialog) {
    kltest::XvfbDisplay& xvfb = kltest::SharedDisplay();
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not installed";
    pelmora::test::ScopedStateRoot root;
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("PELMORA_HEADLESS");
    ASSERT_TRUE(PatchOptionCanDraw());
    plat::DialogRecorder::ForceHeadless(true);
    Display* dpy = XOpenDisplay(std::getenv("DISPLAY"));
    ASSERT_NE(dpy, nullptr);
    constexpr KeySym kShiftTab = 1;  // Tab with Shift held
    auto type = [&](KeySym sym) {
        const bool shift = sym == kShiftTab;
        const KeyCode shiftCode = XKeysymToKeycode(dpy, XK_Shift_L);
        const KeyCode code = XKeysymToKeycode(dpy, shift ? XK_Tab : sym);
        if (shift) XTestFakeKeyEvent(dpy, shiftCode, True, 0);
        XTestFakeKeyEvent(dpy, code, True, 0);
        XTestFakeKeyEvent(dpy, code, False, 0);
        if (shift) XTestFakeKeyEvent(dpy, shiftCode, False, 0);
        XSync(dpy, False);
    };
    // Dotted pixels (black) on the top edge of a control's rectangle.
    auto frameOn = [](cairo_surface_t* s, int x, int y, int width) {
        int n = 0;
        for (int xx = x; xx < x + width; ++xx) n += PixelAt(s, xx, y) == 0 ? 1 : 0;
        return n;
    };
    const struct {
        const char* what;
        std::vector<KeySym> keys;
        const char* anteload;
        const char* p2p;
    } cases[] = {
        {"Space ticks the first box, Escape closes", {XK_space, XK_Escape}, "0", "1"},
        {"Tab and Space tick the second, Enter closes", {XK_Tab, XK_space, XK_Return}, "1", "0"},
        {"Shift+Tab goes back", {XK_Tab, XK_Tab, kShiftTab, XK_space, XK_Escape}, "1", "0"},
        {"Space on Close closes", {XK_Tab, XK_Tab, XK_space}, "1", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plat::reg::DeleteTree(plat::reg::kLocalMachine, kOptionKey);
        CPatchOptionDlg dialog(0);
        CPatchOptionWindow window(dialog);
        ASSERT_TRUE(window.Open());
        ASSERT_TRUE(PumpUntil([&] {
            Window focus = 0;
            int revert = 0;
            XGetInputFocus(dpy, &focus, &revert);
            return gtk_widget_get_mapped(window.window()) &&
                   focus == GDK_WINDOW_XID(gtk_widget_get_window(window.window()));
        })) << "the dialog has the keyboard";
        for (KeySym k : c.keys) {
            type(k);
            PumpUntil([] { return !g_main_context_pending(nullptr); });
        }
        ASSERT_TRUE(PumpUntil([&] { return dialog.Ended(); }));
        EXPECT_EQ(dialog.Result(), kSavedResult);
        EXPECT_EQ(plat::reg::GetString(plat::reg::kLocalMachine, kOptionKey, "anteload"), c.anteload);
        EXPECT_EQ(plat::reg::GetString(plat::reg::kLocalMachine, kOptionKey, "patchp2p"), c.p2p);
    }

    // The focus is seen: none before a key, then a dotted frame that Tab
    // moves from the first box to the second and on to Close.
    CPatchOptionDlg dialog(0);
    CPatchOptionWindow window(dialog);
    ASSERT_TRUE(window.Open());
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(window.window()); }));
    struct Frames {
        int anteload, p2p, close;
    };
    auto framesIn = [&](const klui::Surface& shot) {
        return Frames{frameOn(shot.get(), 25, 45, 250), frameOn(shot.get(), 25, 90, 250),
                      frameOn(shot.get(), 128, 148, 54)};
    };
    auto frames = [&] { return framesIn(Screenshot(window.window())); };
    Frames seen{};
    // The frames are read from the same shot that shows the dialog drawn.
    ASSERT_TRUE(PumpUntil([&] {
        klui::Surface shot = Screenshot(window.window());
        seen = framesIn(shot);
        return PixelAt(shot.get(), 5, 120) == PixelAt(PatchOptionPicture(111).get(), 5, 120);
    }));
    EXPECT_EQ(seen.anteload, 0) << "no frame before a key";
    const struct {
        const char* what;
        bool anteload, p2p, close;
    } steps[] = {{"second box", false, true, false}, {"Close", false, false, true}, {"first box", true, false, false}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        type(XK_Tab);
        EXPECT_TRUE(PumpUntil([&] {
            seen = frames();
            return (seen.anteload > 50) == s.anteload && (seen.p2p > 50) == s.p2p && (seen.close > 20) == s.close;
        })) << seen.anteload << " " << seen.p2p << " " << seen.close;
        if (s.p2p) kltest::SaveScreen(xvfb.display(), "patch-option-focus-on-second-box");
    }
    type(XK_Escape);
    EXPECT_TRUE(PumpUntil([&] { return dialog.Ended(); }));
    XCloseDisplay(dpy);
    plat::DialogRecorder::ForceHeadless(false);
}

}  // namespace
