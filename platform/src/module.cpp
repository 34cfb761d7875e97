#include "plat/module.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

#include "plat/errors.h"
#include "plat/host.h"
#include "plat/paths.h"

namespace plat {

namespace fs = std::filesystem;

class Module {
public:
    void* dl = nullptr;
    fs::path path;
    uint32_t refs = 0;
};

namespace {

std::mutex g_mu;  // guards g_modules and g_searchPath
std::map<void*, Module*> g_modules;
std::vector<fs::path> g_searchPath;
thread_local std::string t_lastError;

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && EqualsNoCase(s.substr(s.size() - suffix.size()), suffix);
}

bool IsFile(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

link_map* LinkMapOf(void* dl) {
    link_map* lm = nullptr;
    return dlinfo(dl, RTLD_DI_LINKMAP, &lm) == 0 ? lm : nullptr;
}

// True when `address` lies in the library behind `dl` itself.
bool BelongsTo(void* dl, const void* address) {
    Dl_info info;
    link_map* owner = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0) return false;
    return owner != nullptr && owner == LinkMapOf(dl);
}

}  // namespace

std::vector<std::string> ModuleFileNames(std::string_view name) {
    std::string base(name);
    if (EndsWithNoCase(base, ".so")) return {base};
    if (EndsWithNoCase(base, ".dll")) base.resize(base.size() - 4);
    return {"lib" + base + ".so", base + ".so"};
}

fs::path FindModuleFile(std::string_view name, const std::vector<fs::path>& folders) {
    size_t sep = name.find_last_of("\\/");
    if (sep != std::string_view::npos) {
        std::string folder(name.substr(0, sep + 1));
        for (const auto& file : ModuleFileNames(name.substr(sep + 1))) {
            fs::path p = ResolvePath(folder + file);
            if (!p.empty() && IsFile(p)) return p;
        }
        return {};
    }
    if (name.empty()) return {};
    for (const auto& folder : folders) {
        if (folder.empty() || !folder.is_absolute()) continue;  // never relative to the current folder
        for (const auto& file : ModuleFileNames(name)) {
            fs::path p = ResolvePath(folder.string() + "/" + file);
            if (!p.empty() && IsFile(p)) return p;
        }
    }
    return {};
}

std::vector<fs::path> ModuleSearchFolders() {
    std::vector<fs::path> folders = {ProgramDir()};
    {
        std::lock_guard<std::mutex> lock(g_mu);
        folders.insert(folders.end(), g_searchPath.begin(), g_searchPath.end());
    }
    if (const char* env = std::getenv("PELMORA_MODULE_PATH")) {
        std::stringstream ss(env);
        std::string dir;
        while (std::getline(ss, dir, ':')) {
            if (!dir.empty()) folders.emplace_back(dir);
        }
    }
    return folders;
}

void SetModuleSearchPath(const std::vector<fs::path>& folders) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_searchPath = folders;
}

Module* LoadModule(const std::string& name) {
    fs::path file = FindModuleFile(name, ModuleSearchFolders());
    if (file.empty()) {
        t_lastError = "module not found: " + name;
        SetLastError(err::kModNotFound);
        return nullptr;
    }
    void* dl = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        const char* why = dlerror();
        t_lastError = why != nullptr ? why : "cannot load " + file.string();
        SetLastError(err::kModNotFound);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    Module*& m = g_modules[dl];
    if (m == nullptr) {
        m = new Module;
        m->dl = dl;
        link_map* lm = LinkMapOf(dl);
        m->path = lm != nullptr && lm->l_name != nullptr && *lm->l_name != '\0' ? fs::path(lm->l_name) : file;
    }
    ++m->refs;
    return m;
}

bool FreeModule(Module* module) {
    if (module == nullptr) {
        SetLastError(err::kInvalidHandle);
        return false;
    }
    void* dl = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        auto it = g_modules.find(module->dl);
        if (it == g_modules.end() || it->second != module) {
            SetLastError(err::kInvalidHandle);
            return false;
        }
        dl = module->dl;
        if (--module->refs == 0) {
            g_modules.erase(it);
            delete module;
        }
    }
    dlclose(dl);
    return true;
}

void* GetExport(Module* module, const char* name) {
    if (module == nullptr || name == nullptr) {
        SetLastError(err::kInvalidParameter);
        return nullptr;
    }
    void* sym = dlsym(module->dl, name);
    if (sym == nullptr || !BelongsTo(module->dl, sym)) {
        SetLastError(err::kProcNotFound);
        return nullptr;
    }
    return sym;
}

void* GetExportByOrdinal(Module* module, uint16_t ordinal) {
    auto* table = static_cast<const ExportTable*>(GetExport(module, "pelmora_export_table"));
    if (table == nullptr) return nullptr;
    for (uint32_t i = 0; i < table->count; ++i) {
        const ExportEntry& e = table->entries[i];
        if (e.ordinal != ordinal) continue;
        if (e.address != nullptr) return e.address;
        if (e.name != nullptr) return GetExport(module, e.name);
        break;
    }
    SetLastError(err::kProcNotFound);
    return nullptr;
}

fs::path ModulePath(Module* module) { return module != nullptr ? module->path : fs::path(); }

fs::path ModulePathFromAddress(const void* address) {
    Dl_info info;
    link_map* lm = nullptr;
    if (address == nullptr || dladdr1(address, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) == 0) return {};
    // The program itself has an empty name in the link map.
    if (lm == nullptr || lm->l_name == nullptr || *lm->l_name == '\0') return ProgramPath();
    return fs::path(lm->l_name);
}

std::string LastModuleError() { return t_lastError; }

}  // namespace plat
