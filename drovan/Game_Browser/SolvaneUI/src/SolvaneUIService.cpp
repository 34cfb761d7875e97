#include "SolvaneUIService.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "MngUIMessage.h"
#include "Resources.h"
#include "SolvaneCommon/SolvaneCommon.h"
#include "UIInfo.h"
#include "WndSolvaneUI.h"
#include "mesilo/ZxLogger.h"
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

// This thread becomes the process's GTK thread when there is a display.
bool StartGtk() {
    const char* headless = std::getenv("PELMORA_HEADLESS");
    if (headless != nullptr && std::strcmp(headless, "1") == 0) return false;
    if (!gtk_init_check(nullptr, nullptr)) return false;
    return plat::webview::Available();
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
    if (!window->Create(gtk)) {
        // No window could end the service: end the framework instead.
        MESILO_ZXLOG(s_log, mesilo::Logger::Level::Error) << "CImplSolvaneUI::Start\tno main window";
        messages->SendCloseFramework();
    } else {
        messages->SetWindow(window.get());
        Observe(window.get());
        window->Run();
        Observe(nullptr);
    }
    // No receiver call reaches the window after this; the proxy's release
    // tells the runtime the service has gone.
    messages->SetWindow(nullptr);
    messages->Release();
    window.reset();
    messages.reset();
    if (gtk) {
        // Let the web engine finish what destroying the views queued on
        // this thread before the thread ends (bounded).
        for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
    }
    return status;
}

}  // namespace solvaneui
