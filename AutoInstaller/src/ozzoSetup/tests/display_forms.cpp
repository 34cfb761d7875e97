// The setup manager's dialogs drawn as GTK windows on a private Xvfb server
// (skipped without one): the test clicks through the X server (XTest) into
// the real windows, as a user would, and reads the bar's pixels back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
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
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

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

private:
    Display* d_;
};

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

}  // namespace
