// The service library's one export: the host runs it on a thread of its own
// and it returns when the framework closes.
#include <memory>

#include "SxLog.h"
#include "sxcore/CxDocument.h"
#include "sxsvc/CMngExLauncher.h"
#include "sxsvc/CMngExLauncherMessage.h"

MESILO_ZXLOGGER(s_log, sx::kLoggerName);

namespace {

int Start() {
    auto document = std::make_unique<CxDocument>();
    auto messages = std::make_unique<CMngExLauncherMessage>(document.get());
    if ((messages->Initialize() & 0x1000) == 0) return 0;
    {
        auto manager = std::make_unique<CMngExLauncher>(document.get(), messages.get());
        messages->SetManager(manager.get());
        if ((manager->Initialize() & 0x1000) != 0) manager->RunLoop();
        messages->SetManager(nullptr);
    }
    if (ISolvaneProxy* proxy = messages->Proxy()) {
        // Start-up failed before "close": leave the framework cleanly.
        messages->AttachProxy(nullptr);
        proxy->Release();
    }
    document.reset();
    messages.reset();
    return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t ExecuteService() {
    MESILO_ZXLOG(s_log, mesilo::Logger::Level::Info) << "ExecuteService";
    return static_cast<uint32_t>(Start());
}
