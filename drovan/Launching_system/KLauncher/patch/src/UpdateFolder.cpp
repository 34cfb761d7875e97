#include "klpatch/UpdateFolder.h"

#include "klpatch/PatchCommon.h"
#include "plat/paths.h"
#include "plat/rawfile.h"

namespace klpatch {

namespace {

// Doubled separators come from joining texts that already end in one; they
// name the same place.
std::string Collapse(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    return out;
}

}  // namespace

bool UpdateFolder::Open(const std::string& folderText) {
    roots_.clear();
    auto add = [&](std::string local, bool create) {
        local = Collapse(local);
        while (local.size() > 1 && local.back() == '/') local.pop_back();
        auto folder = plat::confined::Folder::Open(local, create);
        if (!folder) return false;
        roots_.push_back(Root{local, std::move(folder)});
        return true;
    };
    if (!add(ToLocalPath(folderText), true)) return false;
    for (plat::SpecialFolder which : plat::confined::MacroFolders()) add(plat::Folder(which).string(), false);
    return true;
}

void UpdateFolder::Close() { roots_.clear(); }

const UpdateFolder::Root* UpdateFolder::RootOf(std::string_view pathText, std::string* rel) const {
    const std::string path = Collapse(ToLocalPath(pathText));
    const Root* best = nullptr;
    for (const Root& r : roots_) {
        const std::string prefix = r.local == "/" ? r.local : r.local + "/";
        if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
        if (best && best->local.size() >= r.local.size()) continue;
        std::string name = path.substr(prefix.size());
        while (!name.empty() && name.back() == '/') name.pop_back();
        if (name.empty() || !IsConfinedName(name)) continue;
        best = &r;
        *rel = name;
    }
    return best;
}

const UpdateFolder::Root* UpdateFolder::RootItself(std::string_view pathText) const {
    std::string path = Collapse(ToLocalPath(pathText));
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    for (const Root& r : roots_)
        if (path == r.local) return &r;
    return nullptr;
}

bool UpdateFolder::Reachable(std::string_view pathText, std::string* why) const {
    auto say = [&](const char* text) {
        if (why) *why = text;
        return false;
    };
    if (!IsOpen()) return true;
    std::string rel;
    const Root* root = RootOf(pathText, &rel);
    if (!root) {
        // One of the folders itself is trusted as it is.
        if (RootItself(pathText)) return true;
        return say("not beneath the game folder");
    }
    if (!root->folder.Resolve(rel)) return say("a folder on its way is a link or not a folder");
    // Resolve accepts a link as the last component; writing there would
    // replace or follow it.
    auto info = root->folder.Stat(rel);
    if (info && !info->isFile && !info->isFolder) return say("a link or a special file");
    return true;
}

std::optional<UpdateFolder::Target> UpdateFolder::Locate(std::string_view pathText, bool createParent) const {
    Target t;
    if (IsOpen()) {
        const Root* root = RootOf(pathText, &t.name);
        if (!root) return std::nullopt;
        t.root = &root->folder;
        return t;
    }
    const std::string path = Collapse(ToLocalPath(pathText));
    const size_t cut = path.rfind('/');
    if (cut == std::string::npos || cut + 1 >= path.size()) return std::nullopt;
    t.own = plat::confined::Folder::Open(cut == 0 ? std::string("/") : path.substr(0, cut), createParent);
    if (!t.own) return std::nullopt;
    t.name = path.substr(cut + 1);
    return t;
}

plat::confined::Folder UpdateFolder::OpenFolder(std::string_view pathText, bool create) const {
    if (!IsOpen()) return plat::confined::Folder::Open(Collapse(ToLocalPath(pathText)), create);
    std::string rel;
    const Root* root = RootOf(pathText, &rel);
    if (!root) {
        // One of the folders itself.
        const Root* whole = RootItself(pathText);
        return whole ? plat::confined::Folder::Open(whole->local, create) : plat::confined::Folder();
    }
    return root->folder.OpenFolder(rel, create);
}

plat::File UpdateFolder::OpenFile(std::string_view pathText, uint32_t access, uint32_t disposition,
                                  uint32_t flags) const {
    auto t = Locate(pathText, (flags & plat::confined::kCreateParents) != 0);
    if (!t) return plat::File();
    return t->base()->OpenFile(t->name, access, disposition, flags);
}

plat::AtomicReplace UpdateFolder::BeginReplace(std::string_view pathText) const {
    auto t = Locate(pathText);
    if (!t) return plat::AtomicReplace();
    return t->base()->BeginReplace(t->name, plat::confined::kCreateParents);
}

bool UpdateFolder::RemoveFile(std::string_view pathText) const {
    auto t = Locate(pathText);
    if (!t) return false;
    auto info = t->base()->Stat(t->name);
    if (!info || info->isFolder) return false;
    return t->base()->Remove(t->name);
}

bool UpdateFolder::Rename(std::string_view from, std::string_view to) const {
    if (IsOpen()) {
        std::string a, b;
        const Root* ra = RootOf(from, &a);
        const Root* rb = RootOf(to, &b);
        // Renames stay inside one folder.
        return ra && ra == rb && ra->folder.Rename(a, b, plat::confined::kCreateParents);
    }
    auto a = Locate(from), b = Locate(to);
    if (!a || !b) return false;
    auto ra = a->base()->PathOf(a->name), rb = b->base()->PathOf(b->name);
    if (!ra || !rb) return false;
    // Both parents are trusted here: the same base when they share one.
    if (ra->parent_path() != rb->parent_path()) {
        std::error_code ec;
        std::filesystem::rename(*ra, *rb, ec);
        return !ec;
    }
    return a->base()->Rename(a->name, b->name);
}

bool UpdateFolder::SetTimes(std::string_view pathText, const plat::FileTimeNs* access,
                            const plat::FileTimeNs* write) const {
    plat::File f = OpenFile(pathText, plat::rawfile::kWrite, plat::rawfile::kOpenExisting);
    return f && f.SetTimes(access, write);
}

std::optional<plat::confined::EntryInfo> UpdateFolder::Stat(std::string_view pathText) const {
    auto t = Locate(pathText);
    if (!t) return std::nullopt;
    return t->base()->Stat(t->name);
}

}  // namespace klpatch
