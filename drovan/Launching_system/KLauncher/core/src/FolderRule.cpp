#include "klcore/FolderRule.h"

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

bool IsRooted(const std::string& target) {
    return (!target.empty() && (target[0] == '\\' || target[0] == '/')) || (target.size() >= 2 && target[1] == ':');
}

// A path the script names: a rooted one resolves on the drives and must lie
// inside one of the folders; a relative one resolves beneath each folder in
// turn (never above it) and must exist there.
std::string InsideOne(const std::string& target, const std::vector<fs::path>& folders) {
    if (IsRooted(target)) {
        const fs::path path = plat::ResolveOutsidePath(target);
        if (path.empty()) return {};
        for (const fs::path& folder : folders) {
            if (IsInside(path, folder)) return path.string();
        }
        return {};
    }
    for (const fs::path& folder : folders) {
        if (folder.empty()) continue;
        const fs::path candidate = plat::ResolveBeneath(folder, target);
        std::error_code ec;
        if (!candidate.empty() && fs::exists(candidate, ec)) return candidate.string();
    }
    return {};
}

}  // namespace

bool IsBareName(const std::string& name) {
    return !name.empty() && name.find_first_of("/\\:") == std::string::npos && name != "." && name != "..";
}

std::string ResolveProgramIn(const std::string& target, const std::vector<fs::path>& folders) {
    if (!IsBareName(target)) return InsideOne(target, folders);
    for (const fs::path& folder : folders) {
        if (folder.empty()) continue;
        const fs::path candidate = plat::ResolveBeneath(folder, target);
        std::error_code ec;
        if (!candidate.empty() && fs::is_regular_file(candidate, ec)) return candidate.string();
    }
    return {};
}

std::string ResolveLibraryIn(const std::string& target, const std::vector<fs::path>& folders) {
    if (!IsBareName(target)) return InsideOne(target, folders);
    std::vector<fs::path> search;
    for (const fs::path& folder : folders) {
        if (!folder.empty()) search.push_back(folder);
    }
    return plat::FindModuleFile(target, search).string();
}

}  // namespace kl
