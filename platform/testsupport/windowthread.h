// A message-only window pumping its messages on a thread of its own: the
// other side of a window conversation in tests, benchmarks and fuzz targets.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "plat/window.h"

namespace pelmora::test {

class WindowThread {
public:
    using Proc = std::function<intptr_t(plat::Hwnd, uint32_t, uintptr_t, intptr_t)>;

    // Registers `className`, creates the window on the new thread and returns
    // once it exists. `proc` sees every message but WM_DESTROY, which ends
    // the thread's pump.
    WindowThread(const std::string& className, Proc proc, const std::string& title = "") : proc_(std::move(proc)) {
        std::mutex lock;
        std::condition_variable made;
        bool done = false;
        thread_ = std::thread([&] {
            plat::RegisterWindowClass(className, plat::DefWindowProc);
            plat::CreateParams params;
            params.className = className;
            params.title = title;
            params.parent = plat::kHwndMessage;
            params.proc = [this](plat::Hwnd hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) -> intptr_t {
                if (msg == plat::wm::kDestroy) {
                    plat::PostQuitMessage(0);
                    return 0;
                }
                return proc_(hwnd, msg, wParam, lParam);
            };
            plat::Hwnd window = plat::CreateWindow(params);
            {
                std::lock_guard<std::mutex> hold(lock);
                window_ = window;
                done = true;
                made.notify_all();
            }
            plat::Msg msg;
            while (plat::GetMessage(&msg)) plat::DispatchMessage(msg);
        });
        std::unique_lock<std::mutex> hold(lock);
        made.wait(hold, [&] { return done; });
    }
    // Closes the window and waits for its thread.
    ~WindowThread() {
        if (!thread_.joinable()) return;
        plat::PostMessage(window_, plat::wm::kClose);
        thread_.join();
    }
    WindowThread(const WindowThread&) = delete;
    WindowThread& operator=(const WindowThread&) = delete;

    plat::Hwnd Window() const { return window_; }

private:
    Proc proc_;
    plat::Hwnd window_ = 0;
    std::thread thread_;
};

}  // namespace pelmora::test
