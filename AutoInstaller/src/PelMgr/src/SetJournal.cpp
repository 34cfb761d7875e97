#include "pelmgr/SetJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <utility>

#include "pelmgr/CUtil.h"
#include "pelmgr/SetupLog.h"
#include "pelmgr/UpdateList.h"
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
constexpr size_t kJournalCopyBlock = 65536;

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
    std::vector<char> buffer(kJournalCopyBlock);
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

// Removes `key` and its parents down to the level `top` (one of them, the
// first the set made), from the deepest up, while each holds nothing (a
// level that is gone already counts as removed). The removal stops at the
// first level that holds something else. An empty level holds no trust
// setting: the check that guards the parents of settings keys by name
// ("Software") does not keep one the set made.
void RemoveEmptyLevels(reg::Key root, const std::string& key, const std::string& top) {
    const std::vector<std::string> names = KeyNames(key);
    const size_t topDepth = KeyNames(top).size();
    for (size_t depth = names.size(); depth >= topDepth && depth > 0; --depth) {
        std::string level;
        for (size_t i = 0; i < depth; ++i) level += (i == 0 ? "" : "\\") + names[i];
        if (!KeyExists(root, level)) continue;
        if (!IsEmptyKey(root, level)) return;
        if (reg::DeleteKey(root, level.c_str()) != 0) return;
    }
}

// The record's words: texts as "x" and their bytes in hex (so any byte
// may stand in a name), numbers in decimal, one space between.
class Words {
public:
    void Text(std::string_view text) {
        static const char digits[] = "0123456789abcdef";
        out_ += out_.empty() ? "x" : " x";
        for (unsigned char c : text) {
            out_ += digits[c >> 4];
            out_ += digits[c & 15];
        }
    }
    void Number(uint64_t n) { out_ += (out_.empty() ? "" : " ") + std::to_string(n); }
    const std::string& str() const { return out_; }

private:
    std::string out_;
};

class WordReader {
public:
    explicit WordReader(std::string_view text) : in_(text) {}
    bool Text(std::string* out) {
        std::string_view w;
        if (!Next(&w) || w.empty() || w[0] != 'x' || w.size() % 2 != 1) return false;
        out->clear();
        for (size_t i = 1; i < w.size(); i += 2) {
            const int hi = Hex(w[i]), lo = Hex(w[i + 1]);
            if (hi < 0 || lo < 0) return false;
            out->push_back(static_cast<char>(hi * 16 + lo));
        }
        return true;
    }
    bool Number(uint64_t* out, uint64_t most) {
        std::string_view w;
        if (!Next(&w) || w.empty() || w.size() > 19) return false;
        uint64_t n = 0;
        for (char c : w) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        if (n > most) return false;
        *out = n;
        return true;
    }
    bool AtEnd() const { return at_ >= in_.size(); }

private:
    static int Hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }
    bool Next(std::string_view* out) {
        if (at_ >= in_.size()) return false;
        size_t end = in_.find(' ', at_);
        if (end == std::string_view::npos) end = in_.size();
        *out = in_.substr(at_, end - at_);
        at_ = end + 1;
        return true;
    }
    std::string_view in_;
    size_t at_ = 0;
};

// Values and subkeys a key of the record may hold: more is no key this
// journal wrote.
constexpr uint64_t kMaxItems = 1u << 20;
constexpr uint64_t kMaxData = 1u << 26;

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
        // level it made on the way that now holds nothing else, up to and
        // including the first it made.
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

std::string RegistrySnapshot::Serialize() const {
    Words w;
    w.Number(static_cast<uint32_t>(root_));
    w.Text(key_);
    w.Text(created_);
    w.Number(wholeKey_ ? 1 : 0);
    auto value = [&w](const Value& v) {
        w.Text(v.name);
        w.Number(v.type);
        w.Text(std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size()));
    };
    std::function<void(const Tree&)> tree = [&](const Tree& t) {
        w.Text(t.name);
        w.Number(t.values.size());
        for (const Value& v : t.values) value(v);
        w.Number(t.subkeys.size());
        for (const Tree& sub : t.subkeys) tree(sub);
    };
    if (wholeKey_) {
        w.Number(tree_ ? 1 : 0);
        if (tree_) tree(*tree_);
    } else {
        w.Text(valueName_);
        w.Number(value_ ? 1 : 0);
        if (value_) value(*value_);
    }
    return w.str();
}

std::optional<RegistrySnapshot> RegistrySnapshot::Parse(std::string_view text) {
    WordReader r(text);
    RegistrySnapshot s;
    uint64_t root = 0, whole = 0, has = 0;
    if (!r.Number(&root, UINT32_MAX) || !r.Text(&s.key_) || !r.Text(&s.created_) || !r.Number(&whole, 1)) {
        return std::nullopt;
    }
    s.root_ = static_cast<reg::Key>(root);
    s.wholeKey_ = whole == 1;
    auto value = [&r](Value* v) {
        std::string data;
        uint64_t type = 0;
        if (!r.Text(&v->name) || !r.Number(&type, UINT32_MAX) || !r.Text(&data) || data.size() > kMaxData) return false;
        v->type = static_cast<uint32_t>(type);
        v->data.assign(data.begin(), data.end());
        return true;
    };
    std::function<bool(Tree*, int)> tree = [&](Tree* t, int depth) {
        uint64_t count = 0;
        if (depth > kMaxDepth + 1 || !r.Text(&t->name) || !r.Number(&count, kMaxItems)) return false;
        t->values.resize(count);
        for (Value& v : t->values) {
            if (!value(&v)) return false;
        }
        if (!r.Number(&count, kMaxItems)) return false;
        t->subkeys.resize(count);
        for (Tree& sub : t->subkeys) {
            if (!tree(&sub, depth + 1)) return false;
        }
        return true;
    };
    if (s.wholeKey_) {
        if (!r.Number(&has, 1)) return std::nullopt;
        if (has) {
            Tree t;
            if (!tree(&t, 0)) return std::nullopt;
            s.tree_ = std::move(t);
        }
    } else {
        if (!r.Text(&s.valueName_) || !r.Number(&has, 1)) return std::nullopt;
        if (has) {
            Value v;
            if (!value(&v)) return std::nullopt;
            s.value_ = std::move(v);
        }
    }
    if (!r.AtEnd()) return std::nullopt;
    return s;
}

namespace {

std::mutex g_killPointLock;
std::function<void(std::string_view)> g_killPoint;

constexpr char kRecordHead[] = "setjournal 1";

// Removes the working files a replacement of `dest` that was cut off left
// beside it (".<name>.~tmp<8 hex>", see plat::AtomicReplace).
void RemoveCutReplacements(const Placed& dest) {
    const std::string rest = dest.rest;
    const size_t cut = rest.find_last_of("\\/");
    const std::string prefix = cut == std::string::npos ? std::string() : rest.substr(0, cut + 1);
    const std::string stem = "." + dest.local.filename().string() + ".~tmp";
    std::error_code ec;
    for (fs::directory_iterator it(dest.local.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() == stem.size() + 8 && name.compare(0, stem.size(), stem) == 0) dest.folder.Remove(prefix + name);
    }
}

// Takes back one step of the record. `copies` holds the kept files.
void UndoStep(std::string_view line, const plat::confined::Folder& download, const plat::confined::Folder& copies) {
    if (line.size() < 2 || line[1] != ' ') return;
    const char kind = line[0];
    WordReader r(line.substr(2));
    std::string path, name;
    uint64_t mode = 0, reregister = 0;
    switch (kind) {
        case 'F': {  // a file that was there: put back from its copy
            if (!r.Text(&path) || !r.Text(&name) || !r.Number(&mode, 07777) || !r.Number(&reregister, 1)) return;
            std::optional<Placed> d = Place(path);
            if (!d || d->rest.empty() || !copies ||
                !CopyBetween(copies, name, d->folder, d->rest, static_cast<uint32_t>(mode), true)) {
                WriteLog(1, "[Rollback] cannot put back %s", path.c_str());
                return;
            }
            RemoveCutReplacements(*d);
            WriteLog(2, "[Rollback] put back %s", path.c_str());
            if (reregister) CUtil::RegisterFile(d->local.string());
            return;
        }
        case 'N': {  // nothing was there: what the set put there goes
            if (!r.Text(&path)) return;
            std::optional<Placed> d = Place(path);
            if (!d || d->rest.empty()) return;
            d->folder.Remove(d->rest);
            RemoveCutReplacements(*d);
            return;
        }
        case 'U': {  // a registration the set made
            std::string classId;
            if (!r.Text(&path) || !r.Text(&classId)) return;
            CUpdateFile file;
            file.m_strDest = path;
            file.m_nRegister = 1;
            if (!classId.empty()) file.m_strClassID = classId;
            file.UnregisterServer();
            return;
        }
        case 'D':  // a copy waiting for the next restart
            if (r.Text(&name) && download) download.Remove(name);
            return;
        case 'R':  // a registry key or value
            if (std::optional<RegistrySnapshot> snapshot = RegistrySnapshot::Parse(line.substr(2))) snapshot->Restore();
            return;
        default:
            return;
    }
}

}  // namespace

void SetKillPointForTesting(std::function<void(std::string_view step)> hook) {
    std::lock_guard<std::mutex> guard(g_killPointLock);
    g_killPoint = std::move(hook);
}

void KillPoint(std::string_view step) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard<std::mutex> guard(g_killPointLock);
        hook = g_killPoint;
    }
    if (hook) hook(step);
}

SetJournal::SetJournal(const fs::path& downloadFolder) : download_(plat::confined::Folder::Open(downloadFolder)) {
    if (download_) download_.RemoveTree(kFolderName);
}

SetJournal::~SetJournal() {
    copies_ = plat::confined::Folder();
    if (download_) download_.RemoveTree(kFolderName);
}

bool SetJournal::Record(const std::string& line) {
    if (!download_) return false;
    const bool fresh = !copies_;
    if (fresh) copies_ = download_.OpenFolder(kFolderName, true);
    if (!copies_) return false;
    const int fd = ::openat(copies_.fd(), kRecordName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string text = (fresh ? std::string(kRecordHead) + "\n" : std::string()) + line + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fdatasync(fd) == 0;
    ::close(fd);
    // The record itself must survive a power cut too: its folder entry.
    if (ok && fresh) ok = ::fsync(copies_.fd()) == 0;
    if (!ok) WriteLog(1, "[SetJournal] cannot write the roll-back record");
    return ok;
}

void SetJournal::Push(const std::string& line, std::function<void()> also) {
    undo_.push_back([this, line, also = std::move(also)] {
        UndoStep(line, download_, copies_);
        if (also) also();
    });
}

bool SetJournal::SaveFile(const std::string& windowsPath, bool reregister) {
    std::optional<Placed> dest = Place(windowsPath);
    if (!dest || dest->rest.empty() || !download_) return false;
    const std::optional<plat::confined::EntryInfo> info = dest->folder.Stat(dest->rest);
    Words w;
    if (!info) {
        // Nothing there yet: whatever the set puts there goes again.
        w.Text(windowsPath);
        const std::string line = "N " + w.str();
        if (!Record(line)) return false;
        Push(line);
        return true;
    }
    if (!info->isFile) return false;
    if (!copies_) copies_ = download_.OpenFolder(kFolderName, true);
    const std::string name = std::to_string(copyCount_++);
    std::error_code ec;
    const fs::perms perms = fs::status(dest->local, ec).permissions();
    const uint32_t mode = ec ? 0644 : static_cast<uint32_t>(perms) & 07777;
    // Flushed: the record that names it may be all that is left after a cut.
    if (!copies_ || !CopyBetween(dest->folder, dest->rest, copies_, name, 0600, true)) {
        WriteLog(1, "[SetJournal] cannot keep a copy of %s", windowsPath.c_str());
        return false;
    }
    w.Text(windowsPath);
    w.Text(name);
    w.Number(mode);
    w.Number(reregister ? 1 : 0);
    const std::string line = "F " + w.str();
    if (!Record(line)) return false;
    Push(line);
    return true;
}

void SetJournal::SaveKey(reg::Key root, const std::string& key) {
    const std::string line = "R " + RegistrySnapshot::OfKey(root, key).Serialize();
    Record(line);  // a registry step that cannot be recorded is still taken back by this run
    Push(line);
}

void SetJournal::SaveValue(reg::Key root, const std::string& key, const std::string& valueName) {
    const std::string line = "R " + RegistrySnapshot::OfValue(root, key, valueName).Serialize();
    Record(line);
    Push(line);
}

void SetJournal::SaveRegistration(const std::string& windowsPath, const std::optional<std::string>& classId) {
    Words w;
    w.Text(windowsPath);
    w.Text(classId.value_or(std::string()));
    const std::string line = "U " + w.str();
    Record(line);
    Push(line);
}

void SetJournal::SaveScheduled(const std::string& name, std::function<void()> also) {
    Words w;
    w.Text(name);
    const std::string line = "D " + w.str();
    Record(line);
    Push(line, std::move(also));
}

void SetJournal::Rollback() {
    std::vector<std::function<void()>> undo;
    undo.swap(undo_);
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
        KillPoint("undo");
        (*it)();
    }
}

bool FinishInterruptedRollback(const fs::path& downloadFolder) {
    plat::confined::Folder download = plat::confined::Folder::Open(downloadFolder);
    plat::confined::Folder copies = download ? download.OpenFolder(SetJournal::kFolderName, false)
                                             : plat::confined::Folder();
    plat::File record = copies ? copies.OpenFile(SetJournal::kRecordName, plat::rawfile::kRead,
                                                 plat::rawfile::kOpenExisting)
                               : plat::File();
    if (!record) return false;
    std::string text;
    std::vector<char> buffer(kJournalCopyBlock);
    for (;;) {
        size_t got = 0;
        if (!record.Read(buffer.data(), buffer.size(), &got) || got == 0) break;
        text.append(buffer.data(), got);
    }
    record.Close();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // A last line without its end was being written when the run was cut:
    // its change was not made yet.
    if (!text.empty() && text.back() != '\n' && !lines.empty()) lines.pop_back();
    if (!lines.empty() && lines.front() == kRecordHead) {
        WriteLog(1, "[Rollback] finishing the roll-back of a set an earlier run left unfinished");
        for (size_t i = lines.size(); i > 1; --i) {
            KillPoint("undo");
            UndoStep(lines[i - 1], download, copies);
        }
    }
    copies = plat::confined::Folder();
    download.RemoveTree(SetJournal::kFolderName);
    return true;
}

}  // namespace pelmgr
