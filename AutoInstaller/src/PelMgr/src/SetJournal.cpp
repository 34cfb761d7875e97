#include "pelmgr/SetJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "pelmgr/CUtil.h"
#include "pelmgr/SetupLog.h"
#include "pelmgr/UpdateList.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/localtime.h"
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

// One step of the record, read whole (nullopt: it does not read).
struct Step {
    char kind = 0;
    std::string path;     // F, N, U
    std::string name;     // F: the copy; D: the download copy
    uint64_t mode = 0;    // F
    bool reregister = false;
    std::string classId;  // U
    std::optional<RegistrySnapshot> snapshot;  // R
};

std::optional<Step> ParseStep(std::string_view line) {
    if (line.size() < 2 || line[1] != ' ') return std::nullopt;
    Step step;
    step.kind = line[0];
    WordReader r(line.substr(2));
    uint64_t reregister = 0;
    bool ok = false;
    switch (step.kind) {
        case 'F':  // a file that was there: put back from its copy
            ok = r.Text(&step.path) && r.Text(&step.name) && r.Number(&step.mode, 07777) &&
                 r.Number(&reregister, 1) && r.AtEnd();
            step.reregister = reregister == 1;
            break;
        case 'N':  // nothing was there: what the set put there goes
            ok = r.Text(&step.path) && r.AtEnd();
            break;
        case 'U':  // a registration the set made
            ok = r.Text(&step.path) && r.Text(&step.classId) && r.AtEnd();
            break;
        case 'D':  // a copy waiting in the download folder for the next restart (earlier runs)
            ok = r.Text(&step.name) && r.AtEnd();
            break;
        case 'R':  // a registry key or value
            step.snapshot = RegistrySnapshot::Parse(line.substr(2));
            ok = step.snapshot.has_value();
            break;
        default:
            break;
    }
    if (!ok) return std::nullopt;
    return step;
}

// Takes back one step. `copies` holds the kept files. False only when a
// file could not be put back from its copy (the copy is then still needed).
bool UndoStep(const Step& step, const plat::confined::Folder& download, const plat::confined::Folder& copies) {
    switch (step.kind) {
        case 'F': {
            std::optional<Placed> d = Place(step.path);
            if (!d || d->rest.empty() || !copies ||
                !CopyBetween(copies, step.name, d->folder, d->rest, static_cast<uint32_t>(step.mode), true)) {
                WriteLog(1, "[Rollback] cannot put back %s", step.path.c_str());
                return false;
            }
            RemoveCutReplacements(*d);
            WriteLog(2, "[Rollback] put back %s", step.path.c_str());
            if (step.reregister) CUtil::RegisterFile(d->local.string());
            return true;
        }
        case 'N': {
            std::optional<Placed> d = Place(step.path);
            if (!d || d->rest.empty()) return true;
            d->folder.Remove(d->rest);
            RemoveCutReplacements(*d);
            return true;
        }
        case 'U': {
            CUpdateFile file;
            file.m_strDest = step.path;
            file.m_nRegister = 1;
            if (!step.classId.empty()) file.m_strClassID = step.classId;
            file.UnregisterServer();
            return true;
        }
        case 'D':
            // Never a name the run keeps for itself, nor a file a set
            // installed into the download folder.
            if (download && !ReservedInDownloadFolder(step.name) &&
                !InstalledInDownloadFolder(download.path(), step.name)) {
                download.Remove(step.name);
            }
            return true;
        case 'R':
            if (step.snapshot) step.snapshot->Restore();
            return true;
        default:
            return true;
    }
}

// Drops the record and its copies. Renamed aside first, in one step: a
// kill while the copies are removed one by one would otherwise leave a
// record without its copies, or copies without their record, which the
// next run must take for a damaged record and keep for a person.
void DropRecord(const plat::confined::Folder& download) {
    download.RemoveTree(SetJournal::kDroppedName);  // what an earlier drop left
    if (!download.Rename(SetJournal::kFolderName, SetJournal::kDroppedName)) {
        download.RemoveTree(SetJournal::kFolderName);
        return;
    }
    KillPoint("drop");
    download.RemoveTree(SetJournal::kDroppedName);
}

// Whether a name is a copy's (a decimal number); its number.
std::optional<uint64_t> CopyNumber(const std::string& name) {
    if (name.empty() || name.size() > 18) return std::nullopt;
    uint64_t n = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}

// Copies in their order: numbered ones by number, then the others by name
// (one order whatever a damaged folder holds, as a sort needs).
bool CopyBefore(const std::string& a, const std::string& b) {
    const std::optional<uint64_t> x = CopyNumber(a), y = CopyNumber(b);
    return std::make_tuple(!x, x.value_or(0), std::cref(a)) < std::make_tuple(!y, y.value_or(0), std::cref(b));
}

// Writes the list of a kept folder: each copy with the file it was taken
// from, as far as the record's lines read (the record writes its paths in
// hex; a person puts the copies back by hand). "" when it is written, else
// why not (a full file system, say): then there is none.
std::string WriteKeptIndex(const plat::confined::Folder& download, const std::string& keptName) {
    const plat::confined::Folder kept = download.OpenFolder(keptName, false);
    if (!kept) return "its folder cannot be opened (error " + std::to_string(plat::GetLastError()) + ")";
    std::map<std::string, std::string> from;  // copy: "<Windows path> TAB <local path>"
    if (plat::File record =
            kept.OpenFile(SetJournal::kRecordName, plat::rawfile::kRead, plat::rawfile::kOpenExisting)) {
        std::string text;
        std::vector<char> buffer(kJournalCopyBlock);
        size_t got = 0;
        while (record.Read(buffer.data(), buffer.size(), &got) && got > 0) text.append(buffer.data(), got);
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            const std::optional<Step> step = ParseStep(line);
            if (!step || step->kind != 'F') continue;
            const std::optional<Placed> placed = Place(step->path);
            from[step->name] = step->path + "\t" + (placed ? placed->local.string() : std::string());
        }
    }
    std::vector<std::string> copies;
    std::error_code ec;
    for (fs::directory_iterator it(kept.path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name != SetJournal::kRecordName && !plat::IsReplaceWorkingName(name)) copies.push_back(name);
    }
    std::sort(copies.begin(), copies.end(), CopyBefore);
    std::string text =
        "Copies of files a setup run replaced, kept: its roll-back could not put them\n"
        "all back itself, and no run removes them. Each line: a copy, the file it was\n"
        "taken from as the update list named it, and where that file is here. Copy back\n"
        "by hand what you need, then remove this folder.\n";
    for (const std::string& copy : copies) {
        const auto found = from.find(copy);
        text += copy + "\t" +
                (found != from.end() ? found->second : "(no step of the record that reads names it)") + "\n";
    }
    plat::AtomicReplace index = kept.BeginReplace(SetJournal::kKeptIndexName, plat::confined::kNone, 0600);
    if (index && index.file().Write(text.data(), text.size()) && index.Commit(true)) return {};
    const uint32_t error = plat::GetLastError();
    return error == plat::err::kDiskFull || error == plat::err::kHandleDiskFull
               ? std::string("the disk is full")
               : "error " + std::to_string(error);
}

// Moves the copies' folder aside to a name no run removes; its local path,
// or empty when it could not be moved (it then stays where it is).
// `indexProblem` (may be null) gets why the list of the copies could not be
// written there ("" when it was).
fs::path KeepCopies(const plat::confined::Folder& download, std::string* indexProblem = nullptr) {
    std::tm now{};
    plat::LocalTime(static_cast<int64_t>(std::time(nullptr)), &now);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                  now.tm_hour, now.tm_min, now.tm_sec);
    for (int n = 1; n < 1000; ++n) {
        const std::string name =
            std::string(SetJournal::kKeptPrefix) + stamp + (n == 1 ? std::string() : "-" + std::to_string(n));
        if (download.Stat(name)) continue;
        if (download.Rename(SetJournal::kFolderName, name)) {
            const std::string problem = WriteKeptIndex(download, name);
            if (!problem.empty()) WriteLog(1, "[Rollback] cannot write %s in %s: %s", SetJournal::kKeptIndexName,
                                           name.c_str(), problem.c_str());
            if (indexProblem) *indexProblem = problem;
            const std::optional<fs::path> path = download.PathOf(name);
            return path ? *path : download.path() / name;
        }
        break;
    }
    return fs::path();
}

// "<path>: its copy is kept at <copy>" for each file not put back.
std::string NameKept(const std::vector<std::pair<std::string, std::string>>& failed, const fs::path& kept,
                     const fs::path& fallback) {
    std::string text;
    for (const auto& [path, copy] : failed) {
        if (!text.empty()) text += "; ";
        text += "cannot put back " + path + ": its copy is kept at " +
                ((kept.empty() ? fallback : kept) / copy).string();
    }
    return text;
}

// Why the record (its text, or nullopt when there is none) and the copies
// beside it do not read whole; "" when they do. `steps` gets the steps.
std::string Unreadable(const std::optional<std::string>& text, const plat::confined::Folder& copies,
                       std::vector<Step>* steps) {
    std::vector<std::string> names;  // the copies beside the record
    std::error_code ec;
    for (fs::directory_iterator it(copies.path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A copy cut off by the kill: never named, never needed.
        if (name != SetJournal::kRecordName && !plat::IsReplaceWorkingName(name)) names.push_back(name);
    }
    if (ec) return "its folder cannot be read";
    if (text && !text->empty()) {
        if (text->back() != '\n') return "its last line is cut short";
        std::vector<std::string> lines;
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        if (lines.front() != kRecordHead) {
            return "it does not begin with its head line (\"" + std::string(kRecordHead) + "\")";
        }
        // The head is written together with the first step.
        if (lines.size() == 1) return "it holds its head line only";
        for (size_t i = 1; i < lines.size(); ++i) {
            std::optional<Step> step = ParseStep(lines[i]);
            if (!step) return "its step " + std::to_string(i) + " cannot be read";
            // A copy is kept (flushed) before the step that names it.
            if (step->kind == 'F' && std::find(names.begin(), names.end(), step->name) == names.end()) {
                return "the copy " + step->name + " its step " + std::to_string(i) + " names is missing";
            }
            steps->push_back(std::move(*step));
        }
    }
    // Every copy is one a step names, but the newest: a run killed after
    // keeping a copy and before writing its step had not touched the file
    // yet. Copies beyond that are the steps the record lost.
    std::vector<std::string> unnamed;
    uint64_t newestNamed = 0;
    bool anyNamed = false;
    for (const std::string& name : names) {
        bool named = false;
        for (const Step& step : *steps) named = named || (step.kind == 'F' && step.name == name);
        const std::optional<uint64_t> n = CopyNumber(name);
        if (named && n) {
            newestNamed = anyNamed ? std::max(newestNamed, *n) : *n;
            anyNamed = true;
        }
        if (!named) unnamed.push_back(name);
    }
    const bool oneNewest = unnamed.size() == 1 && CopyNumber(unnamed[0]) &&
                           (!anyNamed || *CopyNumber(unnamed[0]) > newestNamed);
    if (!unnamed.empty() && !oneNewest) {
        std::sort(unnamed.begin(), unnamed.end(), CopyBefore);
        std::string list;
        for (const std::string& name : unnamed) list += (list.empty() ? "" : ", ") + name;
        const bool record = text && !text->empty();
        return std::string(record ? "copies it does not name are beside it ("
                                  : "it is missing or empty, and copies are beside it (") +
               list + ")";
    }
    return std::string();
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

SetJournal::SetJournal(const fs::path& downloadFolder) {
    std::string why;
    lock_ = RunLock::Take(downloadFolder, &why);
    if (!lock_) {
        WriteLog(1, "[SetJournal] cannot keep copies in %s: %s", downloadFolder.c_str(),
                 lock_.state() == RunLock::State::kBusy ? "another setup run holds its lock" : why.c_str());
        return;
    }
    // A record left there is finished (or kept) first: never dropped unread.
    const FinishResult left = FinishInterruptedRollback(downloadFolder);
    if (left.state == FinishResult::State::kKept) WriteLog(1, "[SetJournal] %s", left.problem.c_str());
    download_ = plat::confined::Folder::Open(downloadFolder);
    // Kept where it was (it could not be moved aside): this journal cannot
    // take its place.
    if (download_ && download_.Stat(kFolderName)) download_ = plat::confined::Folder();
}

SetJournal::~SetJournal() {
    copies_ = plat::confined::Folder();
    if (download_) DropRecord(download_);
}

bool SetJournal::Record(const std::string& line) {
    if (!download_) return false;
    const bool fresh = !copies_;
    if (fresh) copies_ = download_.OpenFolder(kFolderName, true);
    if (!copies_) return false;
    const int fd = ::openat(copies_.fd(), kRecordName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Whether the head is still to come: a record opened by SaveFile's copy
    // has no line yet.
    struct stat st {};
    const bool empty = ::fstat(fd, &st) == 0 && st.st_size == 0;
    const std::string text = (empty ? std::string(kRecordHead) + "\n" : std::string()) + line + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fdatasync(fd) == 0;
    ::close(fd);
    // The record itself must survive a power cut too: its folder entry.
    if (ok && empty) ok = ::fsync(copies_.fd()) == 0;
    if (!ok) WriteLog(1, "[SetJournal] cannot write the roll-back record");
    return ok;
}

void SetJournal::Push(const std::string& line, std::function<void()> also) {
    undo_.push_back([this, line, also = std::move(also)] {
        if (std::optional<Step> step = ParseStep(line)) {
            if (!UndoStep(*step, download_, copies_)) failed_.push_back(step->path + "\t" + step->name);
        }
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
    if (!Record(line)) {
        copies_.Remove(name);  // a copy no step names would read as a lost step
        return false;
    }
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

bool SetJournal::SaveScheduled(const std::string& windowsPath, std::function<void()> also) {
    Words w;
    w.Text(windowsPath);
    const std::string line = "N " + w.str();
    if (!Record(line)) return false;
    Push(line, std::move(also));
    return true;
}

std::string SetJournal::Rollback() {
    std::vector<std::function<void()>> undo;
    undo.swap(undo_);
    failed_.clear();
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
        KillPoint("undo");
        (*it)();
    }
    if (failed_.empty()) return std::string();
    // The copies of what could not be put back are the user's old files:
    // they stay, with the record, where no run removes them.
    std::vector<std::pair<std::string, std::string>> failed;
    for (const std::string& item : failed_) {
        const size_t tab = item.find('\t');
        failed.emplace_back(item.substr(0, tab), item.substr(tab + 1));
    }
    const fs::path fallback = copies_ ? copies_.path() : fs::path();
    copies_ = plat::confined::Folder();
    const fs::path kept = download_ ? KeepCopies(download_) : fs::path();
    // Kept in place when it could not be moved: the destructor leaves it too.
    download_ = plat::confined::Folder();
    const std::string text = NameKept(failed, kept, fallback);
    WriteLog(1, "[Rollback] %s", text.c_str());
    return text;
}

RunLock TakeLockToFinish(const fs::path& downloadFolder, FinishResult* result) {
    std::string why;
    RunLock lock = RunLock::Take(downloadFolder, &why);
    if (!lock) {
        result->state = FinishResult::State::kLocked;
        result->problem = lock.state() == RunLock::State::kBusy
                              ? "another setup run holds the lock of " + downloadFolder.string()
                              : "cannot take the lock that keeps setup runs apart in " + why;
    }
    return lock;
}

FinishResult FinishInterruptedRollback(const fs::path& downloadFolder) {
    FinishResult result;
    const RunLock lock = TakeLockToFinish(downloadFolder, &result);
    if (!lock) return result;
    plat::confined::Folder download = plat::confined::Folder::Open(downloadFolder);
    // A record that was being dropped when its run was killed: only the
    // rest of the drop is left to do.
    if (download) download.RemoveTree(SetJournal::kDroppedName);
    plat::confined::Folder copies = download ? download.OpenFolder(SetJournal::kFolderName, false)
                                             : plat::confined::Folder();
    struct stat in {};
    if (!copies && download &&
        ::fstatat(download.fd(), SetJournal::kFolderName, &in, AT_SYMLINK_NOFOLLOW) == 0) {
        // Something in the record folder's place that no journal can open (a
        // file, a link) would fail every set of every run: moved aside.
        const std::string what = S_ISLNK(in.st_mode)   ? "a link"
                                 : S_ISDIR(in.st_mode) ? "a folder it cannot open"
                                                       : "a file";
        const fs::path kept = KeepCopies(download);
        result.state = FinishResult::State::kKept;
        result.problem = "the place of the roll-back record's folder " +
                         (download.path() / SetJournal::kFolderName).string() + " holds " + what +
                         ": nothing of it was read; " +
                         (kept.empty() ? std::string("it stays there")
                                       : "it is kept as " + kept.string() + "; later runs go on");
        WriteLog(1, "[Rollback] %s", result.problem.c_str());
        return result;
    }
    if (!copies) return result;
    const fs::path recordPath = copies.path() / SetJournal::kRecordName;
    std::optional<std::string> text;
    std::string problem;
    {
        plat::File record =
            copies.OpenFile(SetJournal::kRecordName, plat::rawfile::kRead, plat::rawfile::kOpenExisting);
        if (record) {
            text.emplace();
            std::vector<char> buffer(kJournalCopyBlock);
            for (;;) {
                size_t got = 0;
                if (!record.Read(buffer.data(), buffer.size(), &got)) {
                    problem = "it cannot be read (error " + std::to_string(plat::GetLastError()) + ")";
                    break;
                }
                if (got == 0) break;
                text->append(buffer.data(), got);
            }
        } else if (plat::GetLastError() != plat::err::kFileNotFound &&
                   plat::GetLastError() != plat::err::kPathNotFound) {
            problem = "it cannot be opened (error " + std::to_string(plat::GetLastError()) + ")";
        }
    }
    std::vector<Step> steps;
    if (problem.empty()) problem = Unreadable(text, copies, &steps);
    if (!problem.empty()) {
        // Nothing is undone from a record that does not read whole: a step it
        // lost could be the one that a later one depends on. A person decides.
        const fs::path here = copies.path();
        copies = plat::confined::Folder();
        std::string indexProblem;
        const fs::path kept = KeepCopies(download, &indexProblem);
        result.state = FinishResult::State::kKept;
        const fs::path where = kept.empty() ? here : kept;
        // The list of the copies is named only when it is there.
        const std::string index =
            indexProblem.empty()
                ? std::string(SetJournal::kKeptIndexName) +
                      " there names the file each copy was taken from, to be put back by hand where needed"
                : "the list that would name the file each copy was taken from (" +
                      std::string(SetJournal::kKeptIndexName) + ") could not be written there: " + indexProblem;
        result.problem =
            "the roll-back record " + recordPath.string() + " of a run that did not finish does not " +
            "read whole (" + problem + "): nothing of it was undone; it and the copies of the files " +
            "it replaced are kept in " + where.string() +
            (kept.empty() ? std::string() : " (" + index + "; later runs go on)");
        WriteLog(1, "[Rollback] %s", result.problem.c_str());
        return result;
    }
    std::vector<std::pair<std::string, std::string>> failed;
    if (!steps.empty()) {
        WriteLog(1, "[Rollback] finishing the roll-back of a set an earlier run left unfinished");
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
            KillPoint("undo");
            if (!UndoStep(*it, download, copies)) failed.emplace_back(it->path, it->name);
        }
    }
    const fs::path here = copies.path();
    copies = plat::confined::Folder();
    if (!failed.empty()) {
        const fs::path kept = KeepCopies(download);
        result.state = FinishResult::State::kKept;
        result.problem = "the roll-back of a set an earlier run left unfinished: " + NameKept(failed, kept, here);
        WriteLog(1, "[Rollback] %s", result.problem.c_str());
        return result;
    }
    DropRecord(download);
    result.state = FinishResult::State::kFinished;
    return result;
}

}  // namespace pelmgr
