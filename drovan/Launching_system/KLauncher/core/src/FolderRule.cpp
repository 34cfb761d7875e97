#include "klcore/FolderRule.h"

#include <filesystem>

#include "klcore/KLUtil.h"
#include "plat/module.h"
#include "plat/paths.h"

namespace kl {

namespace fs = std::filesystem;

namespace {

bool IsInside(const fs::path& file, const fs::path& folder) {
    if (folder.empty()) return false;
    const fs::path f = file.lexically_normal();
    const fs::path base = folder.lexically_normal();
    auto it = f.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++it) {
        if (b->empty()) continue;  // trailing separator
        if (it == f.end() || *it != *b) return false;
    }
    return it != f.end();
}

std::string InsideOne(const std::string& target, const std::vector<std::string>& folders) {
    const fs::path path = plat::ResolvePath(target);
    if (!path.is_absolute()) return {};
    for (const std::string& folder : folders) {
        if (!folder.empty() && IsInside(path, plat::ResolvePath(folder))) return path.string();
    }
    return {};
}

}  // namespace

bool IsBareName(const std::string& name) {
    return !name.empty() && name.find_first_of("/\\:") == std::string::npos && name != "." && name != "..";
}

std::string ResolveProgramIn(const std::string& target, const std::vector<std::string>& folders) {
    if (!IsBareName(target)) return InsideOne(target, folders);
    for (const std::string& folder : folders) {
        if (folder.empty()) continue;
        const fs::path candidate = plat::ResolvePath(JoinPath(folder, target, '\\'));
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
    return {};
}

std::string ResolveLibraryIn(const std::string& target, const std::vector<std::string>& folders) {
    if (!IsBareName(target)) return InsideOne(target, folders);
    std::vector<fs::path> search;
    for (const std::string& folder : folders) {
        if (!folder.empty()) search.push_back(plat::ResolvePath(folder));
    }
    return plat::FindModuleFile(target, search).string();
}

}  // namespace kl
