#include "SolvaneUIService.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "MngUIMessage.h"
#include "Resources.h"
#include "SolvaneCommon/SolvaneCommon.h"
#include "UIInfo.h"
#include "WndSolvaneUI.h"
#include "klgtk/QueueSource.h"
#include "mesilo/ZxLogger.h"
#include "plat/dialogs.h"
#include "plat/webview.h"

namespace solvaneui {

namespace {

MESILO_ZXLOGGER(s_log, "solvaneui");

std::mutex g_observerLock;
std::function<void(CWndSolvaneUI*)> g_observer;

void Observe(CWndSolvaneUI* window) {
    std::function<void(CWndSolvaneUI*)> observer;
    {
        std::lock_guard<std::mutex> hold(g_observerLock);
        observer = g_observer;
    }
    if (observer) observer(window);
}

// What the window's quit message does on the GTK thread (set while a
// window runs there).
std::function<void()> g_onQuit;

// The process's GTK thread, started by the first service that wants it and
// kept to the process's end. The web engine binds its main loop to the
// thread that first uses it and tears that loop down when the thread ends,
// and that tear-down can deadlock against the engine's own threads; so the
// views live on a thread that never ends rather than on the service thread,
// which must end for the runtime to join it. The thread also shows the
// platform's boxes asked from other threads. False without a display.
bool StartGtk() {
    const char* headless = std::getenv("PELMORA_HEADLESS");
    if (headless != nullptr && std::strcmp(headless, "1") == 0) return false;
    static std::once_flag once;
    static bool running = false;
    std::call_once(once, [] {
        auto ready = std::make_shared<std::promise<bool>>();
        std::thread([ready] {
            if (!gtk_init_check(nullptr, nullptr) || !plat::webview::Available()) {
                ready->set_value(false);
                return;
            }
            klgtk::MarkGtkThread();
            klgtk::AttachWindowQueue([](int) {
                if (auto quit = std::move(g_onQuit)) quit();
                g_onQuit = nullptr;
            });
            plat::SetDialogThread([](std::function<void()> fn) { klgtk::RunOnGtk(std::move(fn)); });
            ready->set_value(true);
            g_main_loop_run(g_main_loop_new(nullptr, FALSE));
        }).detach();
        running = ready->get_future().get();
    });
    return running;
}

// Runs `fn` on the GTK thread and waits for it.
void OnGtk(const std::function<void()>& fn) {
    auto done = std::make_shared<std::promise<void>>();
    klgtk::RunOnGtk([done, &fn] {
        fn();
        done->set_value();
    });
    done->get_future().wait();
}

}  // namespace

void CImplSolvaneUI::SetWindowObserver(std::function<void(CWndSolvaneUI*)> observer) {
    std::lock_guard<std::mutex> hold(g_observerLock);
    g_observer = std::move(observer);
}

SolvaneReturnCode CImplSolvaneUI::Start() {
    auto info = std::make_unique<CMngSolvaneUIInfo>();
    SolvaneReturnCode status = info->Initialize();
    if (!SolvaneSucceeded(status)) {
        MESILO_ZXLOG(s_log, mesilo::Logger::Level::Error) << "CImplSolvaneUI::Start\tsettings " << status;
        ShowSolvaneErrorMessage(status);
        return status;
    }
    CMngResource resources;
    const bool gtk = StartGtk();
    auto messages = std::make_unique<CMngUIMessage>(info.get());
    status = messages->Initialize();
    if (!SolvaneSucceeded(status)) return status;

    auto window = std::make_unique<CWndSolvaneUI>(*info, resources, *messages);
    bool created = false;
    auto ended = std::make_shared<std::promise<void>>();
    if (gtk) {
        // The window and its views live on the GTK thread; this thread
        // waits for the window's end there.
        OnGtk([&] {
            created = window->Create(true);
            if (!created) return;
            g_onQuit = [ended] { ended->set_value(); };
            messages->SetWindow(window.get());
            Observe(window.get());
        });
    } else {
        created = window->Create(false);
        if (created) {
            messages->SetWindow(window.get());
            Observe(window.get());
        }
    }
    if (!created) {
        // No window could end the service: end the framework instead.
        MESILO_ZXLOG(s_log, mesilo::Logger::Level::Error) << "CImplSolvaneUI::Start\tno main window";
        messages->SendCloseFramework();
    } else if (gtk) {
        ended->get_future().wait();
    } else {
        window->Run();
    }
    // No receiver call reaches the window after this; the proxy's release
    // tells the runtime the service has gone.
    messages->SetWindow(nullptr);
    if (gtk) {
        OnGtk([&] {
            if (created) Observe(nullptr);
            g_onQuit = nullptr;
            window.reset();
        });
    } else {
        if (created) Observe(nullptr);
        window.reset();
    }
    messages->Release();
    messages.reset();
    return status;
}

}  // namespace solvaneui
