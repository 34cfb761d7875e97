#include "pelmgr/SetJournal.h"

#include <utility>

#include "pelmgr/CUtil.h"
#include "pelmgr/SetupLog.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/rawfile.h"
#include "plat/trustsettings.h"

namespace pelmgr {

namespace {

namespace reg = plat::reg;
namespace fs = std::filesystem;

// A key deeper than this is not one an update list made; it is kept as far
// as this and no further.
constexpr int kMaxDepth = 32;
constexpr size_t kCopyBlock = 65536;

std::vector<std::string> KeyNames(const std::string& key) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at <= key.size()) {
        size_t end = key.find('\\', at);
        if (end == std::string::npos) end = key.size();
        if (end > at) names.push_back(key.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

bool KeyExists(reg::Key root, const std::string& key) {
    reg::Key handle{};
    if (reg::OpenKey(root, key.c_str(), &handle) != 0) return false;
    reg::CloseKey(handle);
    return true;
}

// The first level of `key` that is missing (empty: the whole key exists).
std::string FirstMissing(reg::Key root, const std::string& key) {
    std::string path;
    for (const std::string& name : KeyNames(key)) {
        path += (path.empty() ? "" : "\\") + name;
        if (!KeyExists(root, path)) return path;
    }
    return std::string();
}

// Copies a file between two open folders, with its write time; the target
// is replaced in one step. False leaves the target as it was.
bool CopyBetween(const plat::confined::Folder& from, const std::string& fromName, const plat::confined::Folder& to,
                 const std::string& toName, uint32_t mode, bool durable) {
    plat::File source = from.OpenFile(fromName, plat::rawfile::kRead, plat::rawfile::kOpenExisting);
    if (!source) return false;
    plat::AtomicReplace target = to.BeginReplace(toName, plat::confined::kCreateParents, mode);
    if (!target) return false;
    std::vector<char> buffer(kCopyBlock);
    for (;;) {
        size_t got = 0;
        if (!source.Read(buffer.data(), buffer.size(), &got)) return false;
        if (got == 0) break;
        if (!target.file().Write(buffer.data(), got)) return false;
    }
    plat::FileTimes times;
    if (source.GetTimes(&times)) target.file().SetTimes(nullptr, &times.write);
    return target.Commit(durable);
}

// Deletes a key the roll-back takes back, unless a trust setting has come
// to live beneath it meanwhile.
void DeleteTakenBack(reg::Key root, const std::string& key) {
    std::string why;
    if (plat::trust::RefuseKeyDelete(root, key, &why)) {
        WriteLog(1, "[Rollback] key %s stays: %s", key.c_str(), why.c_str());
        return;
    }
    CUtil::RegDeleteAllKey(root, key);
}

bool IsEmptyKey(reg::Key root, const std::string& key) {
    reg::Key handle{};
    if (reg::OpenKey(root, key.c_str(), &handle) != 0) return false;
    uint32_t subKeys = 0, values = 0;
    const bool counted = reg::QueryInfoKey(handle, &subKeys, &values) == 0;
    reg::CloseKey(handle);
    return counted && subKeys == 0 && values == 0;
}

// Removes `key` and its parents down to the level `top` (one of them), from
// the deepest up, while each holds nothing (a level that is gone already
// counts as removed). The removal stops at the first level that holds
// something else, or that the trust check guards.
void RemoveEmptyLevels(reg::Key root, const std::string& key, const std::string& top) {
    const std::vector<std::string> names = KeyNames(key);
    const size_t topDepth = KeyNames(top).size();
    for (size_t depth = names.size(); depth >= topDepth && depth > 0; --depth) {
        std::string level;
        for (size_t i = 0; i < depth; ++i) level += (i == 0 ? "" : "\\") + names[i];
        if (!KeyExists(root, level)) continue;
        if (!IsEmptyKey(root, level)) return;
        std::string why;
        if (plat::trust::RefuseKeyDelete(root, level, &why)) {
            WriteLog(2, "[Rollback] key %s stays (empty): %s", level.c_str(), why.c_str());
            return;
        }
        if (reg::DeleteKey(root, level.c_str()) != 0) return;
    }
}

}  // namespace

bool RegistrySnapshot::Read(reg::Key root, const std::string& path, Tree* out, int depth) {
    reg::Key key{};
    if (reg::OpenKey(root, path.c_str(), &key) != 0) return false;
    uint32_t maxName = 0, maxValueName = 0, maxValue = 0;
    reg::QueryInfoKey(key, nullptr, nullptr, &maxName, &maxValueName, &maxValue);
    std::vector<char> name(std::max<size_t>({maxName, maxValueName, reg::kMaxNameLength}) + 1);
    std::vector<uint8_t> data(maxValue + 1);
    for (uint32_t i = 0;; ++i) {
        uint32_t nameSize = static_cast<uint32_t>(name.size());
        uint32_t type = 0;
        uint32_t dataSize = static_cast<uint32_t>(data.size());
        const uint32_t rc = reg::EnumValue(key, i, name.data(), &nameSize, &type, data.data(), &dataSize);
        if (rc != 0) break;
        out->values.push_back({std::string(name.data(), nameSize), type,
                               std::vector<uint8_t>(data.begin(), data.begin() + dataSize)});
    }
    std::vector<std::string> subkeys;
    for (uint32_t i = 0;; ++i) {
        uint32_t nameSize = static_cast<uint32_t>(name.size());
        if (reg::EnumKey(key, i, name.data(), &nameSize) != 0) break;
        subkeys.emplace_back(name.data(), nameSize);
    }
    reg::CloseKey(key);
    if (depth <= 0) return true;
    for (const std::string& sub : subkeys) {
        Tree child;
        child.name = sub;
        if (Read(root, path + "\\" + sub, &child, depth - 1)) out->subkeys.push_back(std::move(child));
    }
    return true;
}

void RegistrySnapshot::Write(reg::Key root, const std::string& path, const Tree& tree) {
    reg::Key key{};
    if (reg::CreateKey(root, path.c_str(), &key) != 0) return;
    for (const Value& v : tree.values) {
        reg::SetValue(key, v.name.c_str(), v.type, v.data.data(), static_cast<uint32_t>(v.data.size()));
    }
    reg::CloseKey(key);
    for (const Tree& sub : tree.subkeys) Write(root, path + "\\" + sub.name, sub);
}

RegistrySnapshot RegistrySnapshot::OfKey(reg::Key root, const std::string& key) {
    RegistrySnapshot s;
    s.root_ = root;
    s.key_ = key;
    s.wholeKey_ = true;
    s.created_ = FirstMissing(root, key);
    Tree tree;
    if (s.created_.empty() && Read(root, key, &tree, kMaxDepth)) s.tree_ = std::move(tree);
    return s;
}

RegistrySnapshot RegistrySnapshot::OfValue(reg::Key root, const std::string& key, const std::string& valueName) {
    RegistrySnapshot s;
    s.root_ = root;
    s.key_ = key;
    s.valueName_ = valueName;
    s.created_ = FirstMissing(root, key);
    if (!s.created_.empty()) return s;
    reg::Key handle{};
    if (reg::OpenKey(root, key.c_str(), &handle) != 0) return s;
    uint32_t type = 0, size = 0;
    if (reg::QueryValue(handle, valueName.c_str(), &type, nullptr, &size) == 0) {
        Value v{valueName, type, std::vector<uint8_t>(size)};
        if (reg::QueryValue(handle, valueName.c_str(), &type, v.data.data(), &size) == 0) {
            v.data.resize(size);
            s.value_ = std::move(v);
        }
    }
    reg::CloseKey(handle);
    return s;
}

void RegistrySnapshot::Restore() const {
    if (!created_.empty()) {
        // Nothing of it was there: what the set put there goes, then each
        // level it made on the way that now holds nothing else. A level that
        // holds nothing is never a trust setting, but the shared check
        // guards the ancestors of settings keys ("Software") by name, so
        // the removal stops below them instead of asking to delete them.
        if (wholeKey_) {
            DeleteTakenBack(root_, key_);
        } else {
            reg::Key handle{};
            if (reg::OpenKey(root_, key_.c_str(), &handle) == 0) {
                reg::DeleteValue(handle, valueName_.c_str());
                reg::CloseKey(handle);
            }
        }
        RemoveEmptyLevels(root_, key_, created_);
        return;
    }
    if (wholeKey_) {
        DeleteTakenBack(root_, key_);
        if (tree_) Write(root_, key_, *tree_);
        return;
    }
    reg::Key handle{};
    if (reg::CreateKey(root_, key_.c_str(), &handle) != 0) return;
    if (value_) {
        reg::SetValue(handle, value_->name.c_str(), value_->type, value_->data.data(),
                      static_cast<uint32_t>(value_->data.size()));
    } else {
        reg::DeleteValue(handle, valueName_.c_str());
    }
    reg::CloseKey(handle);
}

SetJournal::SetJournal(const fs::path& downloadFolder) : download_(plat::confined::Folder::Open(downloadFolder)) {
    if (download_) download_.RemoveTree(kFolderName);
}

SetJournal::~SetJournal() {
    if (download_) download_.RemoveTree(kFolderName);
}

bool SetJournal::SaveFile(const std::string& windowsPath, bool reregister) {
    std::optional<Placed> dest = Place(windowsPath);
    if (!dest || dest->rest.empty()) return false;
    const std::optional<plat::confined::EntryInfo> info = dest->folder.Stat(dest->rest);
    if (!info) {
        // Nothing there yet: whatever the set puts there goes again.
        undo_.push_back([windowsPath] {
            std::optional<Placed> d = Place(windowsPath);
            if (d && !d->rest.empty()) d->folder.Remove(d->rest);
        });
        return true;
    }
    if (!info->isFile || !download_) return false;
    plat::confined::Folder copies = download_.OpenFolder(kFolderName, true);
    const std::string name = std::to_string(copies_++);
    std::error_code ec;
    const fs::perms perms = fs::status(dest->local, ec).permissions();
    const uint32_t mode = ec ? 0644 : static_cast<uint32_t>(perms) & 07777;
    if (!copies || !CopyBetween(dest->folder, dest->rest, copies, name, 0600, false)) {
        WriteLog(1, "[SetJournal] cannot keep a copy of %s", windowsPath.c_str());
        return false;
    }
    undo_.push_back([this, windowsPath, name, mode, reregister] {
        std::optional<Placed> d = Place(windowsPath);
        plat::confined::Folder kept = download_ ? download_.OpenFolder(kFolderName, false) : plat::confined::Folder();
        if (!d || d->rest.empty() || !kept || !CopyBetween(kept, name, d->folder, d->rest, mode, true)) {
            WriteLog(1, "[Rollback] cannot put back %s", windowsPath.c_str());
            return;
        }
        WriteLog(2, "[Rollback] put back %s", windowsPath.c_str());
        if (reregister) CUtil::RegisterFile(d->local.string());
    });
    return true;
}

void SetJournal::SaveKey(reg::Key root, const std::string& key) {
    undo_.push_back([snapshot = RegistrySnapshot::OfKey(root, key)] { snapshot.Restore(); });
}

void SetJournal::SaveValue(reg::Key root, const std::string& key, const std::string& valueName) {
    undo_.push_back([snapshot = RegistrySnapshot::OfValue(root, key, valueName)] { snapshot.Restore(); });
}

void SetJournal::Add(std::function<void()> undo) { undo_.push_back(std::move(undo)); }

void SetJournal::Rollback() {
    std::vector<std::function<void()>> undo;
    undo.swap(undo_);
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
}

}  // namespace pelmgr
