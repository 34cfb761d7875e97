#include "klpatch/UpdateFolder.h"

#include "klpatch/PatchCommon.h"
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
    local_ = Collapse(ToLocalPath(folderText));
    while (local_.size() > 1 && local_.back() == '/') local_.pop_back();
    root_ = plat::confined::Folder::Open(local_, true);
    return root_.IsOpen();
}

void UpdateFolder::Close() {
    root_ = plat::confined::Folder();
    local_.clear();
}

std::optional<std::string> UpdateFolder::RelativeName(std::string_view pathText) const {
    if (!IsOpen()) return std::nullopt;
    const std::string path = Collapse(ToLocalPath(pathText));
    const std::string prefix = local_ == "/" ? local_ : local_ + "/";
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string rel = path.substr(prefix.size());
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    if (rel.empty() || !IsConfinedName(rel)) return std::nullopt;
    return rel;
}

bool UpdateFolder::Reachable(std::string_view pathText, std::string* why) const {
    auto say = [&](const char* text) {
        if (why) *why = text;
        return false;
    };
    if (!IsOpen()) return true;
    auto rel = RelativeName(pathText);
    if (!rel) return say("not beneath the game folder");
    if (!root_.Resolve(*rel)) return say("a folder on its way is a link or not a folder");
    // Resolve accepts a link as the last component; writing there would
    // replace or follow it.
    auto info = root_.Stat(*rel);
    if (info && !info->isFile && !info->isFolder) return say("a link or a special file");
    return true;
}

std::optional<UpdateFolder::Target> UpdateFolder::Locate(std::string_view pathText, bool createParent) const {
    Target t;
    if (IsOpen()) {
        auto rel = RelativeName(pathText);
        if (!rel) return std::nullopt;
        t.root = &root_;
        t.name = *rel;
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
    auto rel = RelativeName(pathText);
    if (!rel) {
        // The game folder itself.
        std::string path = Collapse(ToLocalPath(pathText));
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (path == local_) return plat::confined::Folder::Open(local_, create);
        return plat::confined::Folder();
    }
    return root_.OpenFolder(*rel, create);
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
        auto a = RelativeName(from), b = RelativeName(to);
        return a && b && root_.Rename(*a, *b, plat::confined::kCreateParents);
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
