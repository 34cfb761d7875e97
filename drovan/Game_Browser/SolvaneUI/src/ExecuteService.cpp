// The service library's one export, called by the runtime host on a
// thread of its own; that thread becomes the UI thread.
#include <cstdint>

#include "SolvaneCommon/SolvaneCommon.h"
#include "SolvaneUIService.h"

extern "C" __attribute__((visibility("default"))) uint32_t ExecuteService() {
    SetLogFromRegistry("solvaneui");
    return solvaneui::CImplSolvaneUI::Start();
}
