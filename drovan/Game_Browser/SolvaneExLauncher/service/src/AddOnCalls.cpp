#include "sxsvc/AddOnCalls.h"

#include <cstring>

#include "SxLog.h"
#include "klcore/FolderRule.h"
#include "plat/module.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "sxcore/CxDocument.h"

MESILO_ZXLOGGER(s_addOnCallsLog, sx::kLoggerName);

namespace sx {

const char kDefaultXCommandAllow[] =
    "DrovanRpcUsa.dll:ShowPatchOption,DrovanRpcUsa.dll:LaunchBean,DrovanRpcUsa.dll:CheckQFInstall,"
    "DrovanRpcUsa.dll:RecoverClient,DrovanRpcUsa.dll:ReadCheckInReg,DrovanRpcUsa.dll:ReadCheckInRegDWORD,"
    "DrovanRpcUsa.dll:PRReadRegistryDWORD,DrovanRpcUsa.dll:PRWriteRegistry,DrovanRpcUsa.dll:PRWriteRegistryDWORD,"
    "DrovanRpcUsa.dll:RecoverKestrin,DrovanRpcUsa.dll:SetWindowModeKestrin,DrovanRpcUsa.dll:GetWindowModeKestrin,"
    "DrovanRpcUsa.dll:SetKestrinOption";

std::vector<std::string> SplitXCommand(const char* xcommand) {
    std::vector<std::string> fields;
    if (xcommand == nullptr) return fields;
    std::string current;
    for (const char* p = xcommand; *p != '\0'; ++p) {
        if (*p == ':') {
            if (!current.empty()) fields.push_back(std::move(current));
            current.clear();
        } else {
            current += *p;
        }
    }
    if (!current.empty()) fields.push_back(std::move(current));
    return fields;
}

bool HasXCommandPrefix(const char* text) {
    if (text == nullptr) return false;
    const size_t length = std::strlen(text);
    return (length >= 9 && plat::EqualsNoCase(std::string_view(text, 9), "xLauncher")) ||
           (length >= 10 && plat::EqualsNoCase(std::string_view(text, 10), "ExLauncher"));
}

CallAllowList::CallAllowList(const std::string& text) {
    std::string entry;
    auto take = [&] {
        const size_t colon = entry.find(':');
        if (colon != std::string::npos && colon > 0 && colon + 1 < entry.size() &&
            entry.find(':', colon + 1) == std::string::npos) {
            pairs_.emplace_back(entry.substr(0, colon), entry.substr(colon + 1));
        }
        entry.clear();
    };
    for (char c : text) {
        if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            take();
        } else {
            entry += c;
        }
    }
    take();
}

CallAllowList CallAllowList::FromSettings() {
    std::optional<std::string> text =
        plat::reg::GetString(plat::reg::kCurrentUser, CxDocument::kSettingsKey, kXCommandAllowValue);
    return CallAllowList(text ? *text : std::string(kDefaultXCommandAllow));
}

bool CallAllowList::Allowed(const std::string& module, const std::string& function) const {
    for (const auto& [allowedModule, allowedFunction] : pairs_) {
        if (plat::EqualsNoCase(allowedModule, module) && allowedFunction == function) return true;
    }
    return false;
}

bool IsPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find_first_of("/\\:") != std::string::npos) return false;
    return true;
}

AddOnRunner::AddOnRunner(CxDocument* document, std::vector<std::filesystem::path> folders)
    : document_(document), folders_(std::move(folders)) {
    if (folders_.empty()) folders_.push_back(plat::ProgramDir());
}

AddOnRunner::~AddOnRunner() {
    for (auto& [path, module] : libraries_) plat::FreeModule(module);
}

std::filesystem::path AddOnRunner::ResolveLibrary(const std::string& module,
                                                  const std::vector<std::filesystem::path>& folders) {
    if (!IsPlainFileName(module)) return {};
    // The launcher's folder rule ("X.dll" is "libX.so" or "X.so" there).
    return kl::ResolveLibraryIn(module, folders);
}

std::vector<std::string> AddOnRunner::ReplaceValue(CExWorkItem& item, CxDocument* document) {
    std::vector<std::string> converted;
    for (int i = 0; i < item.Count(); ++i) {
        std::string parameter = item.GetParameter(i);
        if (parameter.size() > 8 && parameter.compare(0, 8, "$GAMEID=") == 0) {
            const size_t variable = parameter.find("$(", 8);
            if (variable == std::string::npos) {
                item.SetGameID("");
            } else {
                item.SetGameID(parameter.substr(8, variable - 8).c_str());
                parameter.erase(0, variable);
                item.SetParameter(i, parameter.c_str());
            }
        }
        std::string out;
        if (document != nullptr) {
            document->ConvertInternalValue(item.GameID().c_str(), &out, parameter.c_str(), 4096);
        } else {
            out = parameter;
        }
        converted.push_back(std::move(out));
    }
    return converted;
}

plat::Module* AddOnRunner::Load(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = libraries_.find(path.string());
    if (found != libraries_.end()) return found->second;
    plat::Module* module = plat::LoadModule(path.string());
    if (module != nullptr) libraries_[path.string()] = module;
    return module;
}

int AddOnRunner::ExecuteCommand(CExWorkItem& item, const std::vector<std::filesystem::path>& folders) {
    const std::filesystem::path path = ResolveLibrary(item.Module(), folders);
    plat::Module* library = path.empty() ? nullptr : Load(path);
    if (library == nullptr) {
        MESILO_ZXLOG(s_addOnCallsLog, mesilo::Logger::Level::Warn)
            << "Fail to load \"" << item.Module() << "\" dll";
        return 0;
    }
    const std::vector<std::string> converted = ReplaceValue(item, document_);
    void* entry = plat::GetExport(library, item.Function().c_str());
    if (entry == nullptr) {
        MESILO_ZXLOG(s_addOnCallsLog, mesilo::Logger::Level::Warn)
            << "Fail to GetProcAddress of " << item.Function();
        return -1;
    }
    // Each argument is a copy exactly as long as its text, valid during the
    // call. Every call fills all seven slots of the call contract, the
    // missing ones with empty texts: an export reads the parameters it
    // declares, and a page that gives fewer must never make it read a slot
    // the call left unset (on Windows it read what the stack held there).
    std::vector<std::unique_ptr<char[]>> copies;
    const char* a[CExWorkItem::kMaxParameters] = {};
    const std::string empty;
    for (size_t i = 0; i < CExWorkItem::kMaxParameters; ++i) {
        const std::string& text = i < converted.size() ? converted[i] : empty;
        copies.emplace_back(new char[text.size() + 1]);
        std::memcpy(copies.back().get(), text.c_str(), text.size() + 1);
        a[i] = copies.back().get();
    }
    using P = const char*;
    return reinterpret_cast<int (*)(P, P, P, P, P, P, P)>(entry)(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
}

}  // namespace sx
