#include "ozzowendway/AnteloadBinding.h"

namespace ozzo {

std::string PlainExportName(const std::string& decorated) {
    std::string name = decorated;
    if (!name.empty() && name.front() == '_') name.erase(0, 1);
    const size_t at = name.rfind('@');
    if (at != std::string::npos) name.resize(at);
    return name;
}

bool BindAnteload(plat::Module* module, AnteloadApi* api) {
    if (!module) return false;
    struct Binding {
        const char* decorated;
        void** slot;
        bool required;
    };
    auto slot = [](auto& fn) { return reinterpret_cast<void**>(&fn); };
    const Binding table[] = {
        {"_DoAnteload@8", slot(api->DoAnteload), true},
        {"_REGISTER_Error@4", slot(api->REGISTER_Error), true},
        {"_REGISTER_CompleteAnteload@4", slot(api->REGISTER_CompleteAnteload), true},
        {"_REGISTER_CompleteHashCheck@4", slot(api->REGISTER_CompleteHashCheck), true},
        {"_REGISTER_DisplayMessage@4", slot(api->REGISTER_DisplayMessage), true},
        {"_REGISTER_ProgressControl@4", slot(api->REGISTER_ProgressControl), false},
        {"_GET_DownloadRate@0", slot(api->GET_DownloadRate), true},
        {"_GET_RemainTime@0", slot(api->GET_RemainTime), true},
        {"_GET_CompletionRate@0", slot(api->GET_CompletionRate), true},
        {"_GET_FileName@8", slot(api->GET_FileName), true},
        {"_GET_TotalUnzipCnt@0", slot(api->GET_TotalUnzipCnt), true},
        {"_GET_CompletedUnzipCnt@0", slot(api->GET_CompletedUnzipCnt), true},
        {"_GET_UnzipRemainTime@0", slot(api->GET_UnzipRemainTime), true},
        {"_GET_CurrentUnzipFileName@8", slot(api->GET_CurrentUnzipFileName), true},
        {"_GET_ALMode@0", slot(api->GET_ALMode), true},
        {"_COMMAND_StopAnteload@0", slot(api->COMMAND_StopAnteload), true},
    };
    bool usable = true;
    for (const Binding& b : table) {
        *b.slot = plat::GetExport(module, PlainExportName(b.decorated).c_str());
        if (!*b.slot && b.required) usable = false;
    }
    return usable;
}

}  // namespace ozzo
