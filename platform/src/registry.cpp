#include "plat/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "plat/paths.h"

namespace plat::reg {

namespace {

// Schema: one row per key (the five roots have fixed ids 1..5 and no
// parent), one row per value. Deleting a key cascades to its subtree and
// values. AUTOINCREMENT keeps ids of deleted keys from being reused, so a
// stale handle can never reach a newer key.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS vals("
    "  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  UNIQUE(key, name));"
    "INSERT OR IGNORE INTO keys(id, parent, name) VALUES"
    "  (1, NULL, 'HKEY_CLASSES_ROOT'), (2, NULL, 'HKEY_CURRENT_USER'),"
    "  (3, NULL, 'HKEY_LOCAL_MACHINE'), (4, NULL, 'HKEY_USERS'), (5, NULL, 'HKEY_CURRENT_CONFIG');";

constexpr int kBusyTimeoutMs = 10000;

// Id of HKEY_LOCAL_MACHINE in every store.
constexpr int64_t kMachineId = 3;

struct RootName {
    const char* longName;
    const char* shortName;
    Key key;
    int64_t id;
};

constexpr RootName kRoots[] = {
    {"HKEY_CLASSES_ROOT", "HKCR", kClassesRoot, 1},   {"HKEY_CURRENT_USER", "HKCU", kCurrentUser, 2},
    {"HKEY_LOCAL_MACHINE", "HKLM", kLocalMachine, 3}, {"HKEY_USERS", "HKU", kUsers, 4},
    {"HKEY_CURRENT_CONFIG", "HKCC", kCurrentConfig, 5},
};

// A prepared statement, finalized on scope exit.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK; }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool ok() const { return ok_; }
    Stmt& Bind(int i, int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Stmt& Bind(int i, const std::string& v) {
        sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& BindBlob(int i, const uint8_t* data, uint32_t size) {
        static const uint8_t kEmpty = 0;
        sqlite3_bind_blob(stmt_, i, data != nullptr ? data : &kEmpty, static_cast<int>(size), SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
    std::string Text(int col) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p != nullptr ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }
    std::vector<uint8_t> Blob(int col) {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
        return p != nullptr ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(stmt_, col)) : std::vector<uint8_t>();
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    bool ok_ = false;
};

// What a handle stands for: a key id in the user's store, or, for keys of
// HKLM while there is a system root, a path looked up in both layers on
// every call (the key may live in either, or move to the user's layer when
// this process first writes it).
struct Handle {
    int64_t id = 0;
    bool layered = false;
    std::vector<std::string> path;
};

bool ExecOn(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Why this thread's last open of the user's registry file failed
// (LastStoreFailure); cleared by an open that succeeds.
thread_local std::string t_storeFailure;

bool CanAccess(const std::string& path, int mode) { return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0; }

// "cannot open the registry /x/registry.db: unable to open database file
// (Permission denied)": the file and SQLite's reason, with the system's.
std::string StoreFailure(const std::string& path, sqlite3* db, int rc) {
    // A file that is not there and a folder that cannot take it: SQLite's
    // last try, a read-only open, would report only that the file is
    // missing.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        const std::string folder = std::filesystem::path(path).parent_path().string();
        if (!CanAccess(folder, W_OK | X_OK)) {
            return "cannot open the registry " + path + ": it cannot be made in " + folder + " (" +
                   std::strerror(errno) + ")";
        }
    }
    std::string text = "cannot open the registry " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    if (const int e = db != nullptr ? sqlite3_system_errno(db) : 0; e != 0) text += " (" + std::string(std::strerror(e)) + ")";
    return text;
}

// The process's connections and open handles. One lock serializes the calls
// of all threads; SQLite's own locking serializes processes.
class Store {
public:
    std::mutex mu;

    // The connection for the current state root, (re)opened on first use
    // and whenever PELMORA_ROOT points elsewhere.
    sqlite3* Db() {
        std::string path = DatabasePath();
        if (db_ != nullptr && path == path_) {
            t_storeFailure.clear();
            return db_;
        }
        Close();
        if (const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
            rc != SQLITE_OK) {
            t_storeFailure = StoreFailure(path, db_, rc);
            Close();
            return nullptr;
        }
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        bool ready = Exec("PRAGMA journal_mode=WAL;") && Exec("PRAGMA synchronous=NORMAL;") &&
                     Exec("PRAGMA foreign_keys=ON;") && Exec("BEGIN IMMEDIATE;");
        ready = ready && Exec(kSchema);
        const std::string why = ready ? std::string() : StoreFailure(path, db_, SQLITE_ERROR);
        ready = Exec(ready ? "COMMIT;" : "ROLLBACK;") && ready;
        if (!ready) {
            t_storeFailure = why.empty() ? StoreFailure(path, db_, SQLITE_ERROR) : why;
            Close();
            return nullptr;
        }
        t_storeFailure.clear();
        path_ = path;
        handles_.clear();
        return db_;
    }

    // The machine layer of HKLM, <system root>/registry.db; null when there
    // is none to read. `writable` says whether this process may write it
    // (root, or whoever the file and folder let write). It keeps a rollback
    // journal rather than WAL so that users who may only read it can.
    sqlite3* SystemDb(bool& writable) {
        writable = false;
        std::filesystem::path root = SystemRoot();
        if (root.empty()) {
            CloseSystem();
            return nullptr;
        }
        std::string path = (root / "registry.db").string();
        bool exists = CanAccess(path, F_OK);
        bool canWrite = CanAccess(root.string(), W_OK | X_OK) && (!exists || CanAccess(path, R_OK | W_OK));
        if (sysDb_ != nullptr && path == sysPath_ && canWrite == sysWritable_) {
            writable = sysWritable_;
            return sysDb_;
        }
        CloseSystem();
        if (!canWrite && !exists) return nullptr;
        int flags = canWrite ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
        if (sqlite3_open_v2(path.c_str(), &sysDb_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            CloseSystem();
            return nullptr;
        }
        sqlite3_busy_timeout(sysDb_, kBusyTimeoutMs);
        if (canWrite) {
            bool ready = ExecOn(sysDb_, "PRAGMA journal_mode=DELETE;") && ExecOn(sysDb_, "PRAGMA foreign_keys=ON;") &&
                         ExecOn(sysDb_, "BEGIN IMMEDIATE;");
            ready = ready && ExecOn(sysDb_, kSchema);
            ready = ExecOn(sysDb_, ready ? "COMMIT;" : "ROLLBACK;") && ready;
            if (!ready) {
                CloseSystem();
                return nullptr;
            }
            if (!exists) ::chmod(path.c_str(), 0644);  // every user reads the machine layer
        }
        sysPath_ = path;
        sysWritable_ = canWrite;
        writable = canWrite;
        return sysDb_;
    }

    bool Exec(const char* sql) { return ExecOn(db_, sql); }

    // Key id behind a handle of the user's store; 0 when the handle is unknown.
    int64_t IdOf(Key key) {
        for (const auto& r : kRoots) {
            if (r.key == key) return r.id;
        }
        auto it = handles_.find(static_cast<uint32_t>(key));
        return it == handles_.end() || it->second.layered ? 0 : it->second.id;
    }

    const Handle* Find(Key key) {
        auto it = handles_.find(static_cast<uint32_t>(key));
        return it == handles_.end() ? nullptr : &it->second;
    }

    Key NewHandle(int64_t id) { return Add(Handle{id, false, {}}); }
    Key NewLayeredHandle(std::vector<std::string> path) { return Add(Handle{0, true, std::move(path)}); }

    bool Release(Key key) { return handles_.erase(static_cast<uint32_t>(key)) == 1; }

private:
    Key Add(Handle h) {
        uint32_t id = next_++;
        if (next_ >= 0x80000000u) next_ = 1;
        handles_[id] = std::move(h);
        return Key{id};
    }

    void Close() {
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = nullptr;
        path_.clear();
    }

    void CloseSystem() {
        if (sysDb_ != nullptr) sqlite3_close_v2(sysDb_);
        sysDb_ = nullptr;
        sysPath_.clear();
        sysWritable_ = false;
    }

    sqlite3* db_ = nullptr;
    std::string path_;
    sqlite3* sysDb_ = nullptr;
    std::string sysPath_;
    bool sysWritable_ = false;
    std::unordered_map<uint32_t, Handle> handles_;
    uint32_t next_ = 1;
};

Store& TheStore() {
    static Store* store = new Store;  // never destroyed: handles may be used during exit
    return *store;
}

// Splits "a\b\\c" into its names, dropping empty ones. False when a name is too long.
bool SplitPath(const char* subKey, std::vector<std::string>& parts) {
    if (subKey == nullptr) return true;
    std::string_view rest(subKey);
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('\\', start);
        if (end == std::string_view::npos) end = rest.size();
        if (end > start) {
            if (end - start > kMaxNameLength) return false;
            parts.emplace_back(rest.substr(start, end - start));
        }
        start = end + 1;
    }
    return true;
}

bool KeyExists(sqlite3* db, int64_t id) {
    Stmt s(db, "SELECT 1 FROM keys WHERE id=?");
    return s.Bind(1, id).Step() == SQLITE_ROW;
}

// Child id, 0 when missing, -1 on a database error.
int64_t FindChild(sqlite3* db, int64_t parent, const std::string& name) {
    Stmt s(db, "SELECT id FROM keys WHERE parent=? AND name=?");
    int rc = s.Bind(1, parent).Bind(2, name).Step();
    if (rc == SQLITE_ROW) return s.Int(0);
    return rc == SQLITE_DONE ? 0 : -1;
}

// Child id, made when missing (`created` tells); -1 on a database error.
int64_t FindOrCreateChild(sqlite3* db, int64_t parent, const std::string& name, bool& created) {
    int64_t child = FindChild(db, parent, name);
    created = child == 0;
    if (child != 0) return child;
    Stmt ins(db, "INSERT INTO keys(parent, name) VALUES(?, ?)");
    if (ins.Bind(1, parent).Bind(2, name).Step() != SQLITE_DONE) return -1;
    return sqlite3_last_insert_rowid(db);
}

// Resolves a handle to a live key id, with the error to return otherwise.
uint32_t LiveId(Store& st, sqlite3* db, Key key, int64_t& id) {
    id = st.IdOf(key);
    if (id == 0) return err::kInvalidHandle;
    return KeyExists(db, id) ? err::kSuccess : kKeyDeleted;
}

// Walks `subKey` below a live key; kFileNotFound when a level is missing.
uint32_t Walk(sqlite3* db, int64_t from, const std::vector<std::string>& parts, int64_t& id) {
    id = from;
    for (const auto& part : parts) {
        int64_t child = FindChild(db, id, part);
        if (child < 0) return kCantOpenRegistry;
        if (child == 0) return err::kFileNotFound;
        id = child;
    }
    return err::kSuccess;
}

// Common start of every call: the store locked, a connection, the key.
struct Call {
    std::unique_lock<std::mutex> lock;
    Store& st;
    sqlite3* db;
    uint32_t rc = err::kSuccess;
    int64_t id = 0;

    explicit Call(Key key) : lock(TheStore().mu), st(TheStore()), db(st.Db()) {
        if (db == nullptr) {
            rc = kCantOpenRegistry;
            return;
        }
        rc = LiveId(st, db, key, id);
    }
};

// Runs `body` inside one write transaction; commits when it returns kSuccess.
template <typename F>
uint32_t InWriteTransaction(sqlite3* db, F&& body) {
    if (!ExecOn(db, "BEGIN IMMEDIATE;")) return kCantOpenRegistry;
    uint32_t rc = body();
    if (rc == err::kSuccess) {
        if (!ExecOn(db, "COMMIT;")) {
            ExecOn(db, "ROLLBACK;");
            return kCantOpenRegistry;
        }
    } else {
        ExecOn(db, "ROLLBACK;");
    }
    return rc;
}

bool IsStringType(uint32_t type) { return type == kString || type == kExpandString || type == kMultiString; }

// Copies a value into a caller's buffer with the size rules of QueryValue.
uint32_t CopyValue(const std::vector<uint8_t>& bytes, uint32_t type, uint8_t* data, uint32_t* size) {
    uint32_t len = static_cast<uint32_t>(bytes.size());
    if (data == nullptr) {
        if (size != nullptr) *size = len;
        return err::kSuccess;
    }
    if (size == nullptr) return err::kInvalidParameter;
    if (*size < len) {
        *size = len;
        return err::kMoreData;
    }
    if (len > 0) std::memcpy(data, bytes.data(), len);
    if (IsStringType(type) && *size > len && (len == 0 || bytes.back() != 0)) data[len] = 0;
    *size = len;
    return err::kSuccess;
}

uint32_t CopyName(const std::string& value, char* name, uint32_t* nameSize) {
    if (name == nullptr || nameSize == nullptr) return err::kInvalidParameter;
    if (*nameSize <= value.size()) {
        *nameSize = static_cast<uint32_t>(value.size() + 1);
        return err::kMoreData;
    }
    std::memcpy(name, value.c_str(), value.size() + 1);
    *nameSize = static_cast<uint32_t>(value.size());
    return err::kSuccess;
}

std::string NameOrDefault(const char* name) { return name != nullptr ? std::string(name) : std::string(); }

// ---- HKLM in two layers ----
//
// With a system root, HKLM is read from the user's own store first and then
// from the machine layer; a write goes to the machine layer when this
// process may write it (root) and to the user's store otherwise, as Windows
// redirects the writes of programs without administrator rights. Keys of
// HKLM are then held as paths (see Handle).

// HKLM\path in one layer: its id, 0 when missing or when the layer is absent.
int64_t LayerFind(sqlite3* db, const std::vector<std::string>& path) {
    if (db == nullptr) return 0;
    if (path.empty()) return KeyExists(db, kMachineId) ? kMachineId : 0;
    int64_t id = kMachineId;
    for (const auto& part : path) {
        int64_t child = FindChild(db, id, part);
        if (child <= 0) return 0;
        id = child;
    }
    return id;
}

// HKLM\path made in one layer (inside a write transaction); -1 on an error.
int64_t LayerCreate(sqlite3* db, const std::vector<std::string>& path) {
    int64_t id = kMachineId;
    for (const auto& part : path) {
        bool created = false;
        id = FindOrCreateChild(db, id, part, created);
        if (id < 0) return -1;
    }
    return id;
}

// Start of a call on an HKLM key while there is a system root. `active` is
// false for every other key, which then takes the single-store road.
struct LayeredCall {
    std::unique_lock<std::mutex> lock;
    Store& st;
    bool active = false;
    sqlite3* user = nullptr;
    sqlite3* sys = nullptr;
    bool sysWritable = false;
    std::vector<std::string> path;
    uint32_t rc = err::kSuccess;

    explicit LayeredCall(Key key) : lock(TheStore().mu), st(TheStore()) {
        if (SystemRoot().empty()) return;
        if (key != kLocalMachine) {
            const Handle* h = st.Find(key);
            if (h == nullptr || !h->layered) return;
        }
        active = true;
        user = st.Db();  // may drop the handles of an older state root
        if (user == nullptr) {
            rc = kCantOpenRegistry;
            return;
        }
        if (key != kLocalMachine) {
            const Handle* h = st.Find(key);
            if (h == nullptr) {
                rc = err::kInvalidHandle;
                return;
            }
            path = h->path;
        }
        sys = st.SystemDb(sysWritable);
        if (!path.empty() && !Exists(path)) rc = kKeyDeleted;
    }

    bool Exists(const std::vector<std::string>& p) { return LayerFind(user, p) > 0 || LayerFind(sys, p) > 0; }
    sqlite3* Target() { return sysWritable && sys != nullptr ? sys : user; }
    // The layers this process may change: its own, and the machine's when writable.
    std::vector<sqlite3*> Writable() {
        std::vector<sqlite3*> out{user};
        if (sysWritable && sys != nullptr) out.push_back(sys);
        return out;
    }
    std::vector<std::string> Below(const std::vector<std::string>& parts) const {
        std::vector<std::string> full = path;
        full.insert(full.end(), parts.begin(), parts.end());
        return full;
    }
};

std::string LowerName(std::string s) {
    for (char& ch : s) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return s;
}

// Subkey names of the key in both layers, each once, in name order without case.
std::vector<std::string> LayeredChildren(LayeredCall& c) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (sqlite3* db : {c.user, c.sys}) {
        int64_t id = LayerFind(db, c.path);
        if (id == 0) continue;
        Stmt s(db, "SELECT name FROM keys WHERE parent=?");
        s.Bind(1, id);
        while (s.Step() == SQLITE_ROW) {
            std::string name = s.Text(0);
            if (seen.insert(LowerName(name)).second) names.push_back(std::move(name));
        }
    }
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return LowerName(a) < LowerName(b); });
    return names;
}

struct LayeredValue {
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

// Values of the key: the user's in write order, then the machine's it does not hide.
std::vector<LayeredValue> LayeredValues(LayeredCall& c) {
    std::vector<LayeredValue> values;
    std::unordered_set<std::string> seen;
    for (sqlite3* db : {c.user, c.sys}) {
        int64_t id = LayerFind(db, c.path);
        if (id == 0) continue;
        Stmt s(db, "SELECT name, type, data FROM vals WHERE key=? ORDER BY rowid");
        s.Bind(1, id);
        while (s.Step() == SQLITE_ROW) {
            std::string name = s.Text(0);
            if (!seen.insert(LowerName(name)).second) continue;
            values.push_back(LayeredValue{std::move(name), static_cast<uint32_t>(s.Int(1)), s.Blob(2)});
        }
    }
    return values;
}

// Whether the value exists in the layer.
bool LayerHasValue(sqlite3* db, const std::vector<std::string>& path, const std::string& name) {
    int64_t id = LayerFind(db, path);
    if (id == 0) return false;
    Stmt s(db, "SELECT 1 FROM vals WHERE key=? AND name=?");
    return s.Bind(1, id).Bind(2, name).Step() == SQLITE_ROW;
}

bool IsLayeredKey(Key key) {
    if (SystemRoot().empty()) return false;
    if (key == kLocalMachine) return true;
    std::lock_guard<std::mutex> lock(TheStore().mu);
    const Handle* h = TheStore().Find(key);
    return h != nullptr && h->layered;
}

// A subtree read whole before it is written, for copies that involve the
// layered HKLM (a destination inside the source copies only what was there).
struct TreeCopy {
    std::string name;
    std::vector<LayeredValue> values;
    std::vector<TreeCopy> children;  // a vector may hold the incomplete type; a pair may not
};

}  // namespace

std::string DatabasePath() { return (StateRoot() / "registry.db").string(); }

std::string LastStoreFailure() { return t_storeFailure; }

std::string SystemDatabasePath() {
    std::filesystem::path root = SystemRoot();
    return root.empty() ? std::string() : (root / "registry.db").string();
}

std::optional<Key> RootFromName(const std::string& name) {
    for (const auto& r : kRoots) {
        if (EqualsNoCase(name, r.longName) || EqualsNoCase(name, r.shortName)) return r.key;
    }
    return std::nullopt;
}

uint32_t CreateKey(Key parent, const char* subKey, Key* out, uint32_t* disposition) {
    if (out == nullptr) return err::kInvalidParameter;
    std::vector<std::string> parts;
    if (!SplitPath(subKey, parts)) return err::kInvalidParameter;
    {
        LayeredCall lc(parent);
        if (lc.active) {
            if (lc.rc != err::kSuccess) return lc.rc;
            std::vector<std::string> full = lc.Below(parts);
            bool existed = lc.Exists(full) || full.empty();
            sqlite3* db = lc.Target();
            uint32_t rc = InWriteTransaction(
                db, [&]() -> uint32_t { return LayerCreate(db, full) < 0 ? kCantOpenRegistry : err::kSuccess; });
            if (rc != err::kSuccess) return rc;
            *out = lc.st.NewLayeredHandle(std::move(full));
            if (disposition != nullptr) *disposition = existed ? kOpenedExistingKey : kCreatedNewKey;
            return err::kSuccess;
        }
    }
    Call c(parent);
    if (c.rc != err::kSuccess) return c.rc;
    int64_t id = c.id;
    bool created = false;
    uint32_t rc = InWriteTransaction(c.db, [&]() -> uint32_t {
        if (!KeyExists(c.db, id)) return kKeyDeleted;
        for (const auto& part : parts) {
            id = FindOrCreateChild(c.db, id, part, created);
            if (id < 0) return kCantOpenRegistry;
        }
        return err::kSuccess;
    });
    if (rc != err::kSuccess) return rc;
    *out = c.st.NewHandle(id);
    if (disposition != nullptr) *disposition = created ? kCreatedNewKey : kOpenedExistingKey;
    return err::kSuccess;
}

uint32_t OpenKey(Key parent, const char* subKey, Key* out) {
    if (out == nullptr) return err::kInvalidParameter;
    std::vector<std::string> parts;
    if (!SplitPath(subKey, parts)) return err::kFileNotFound;
    {
        LayeredCall lc(parent);
        if (lc.active) {
            if (lc.rc != err::kSuccess) return lc.rc;
            std::vector<std::string> full = lc.Below(parts);
            if (!full.empty() && !lc.Exists(full)) return err::kFileNotFound;
            *out = lc.st.NewLayeredHandle(std::move(full));
            return err::kSuccess;
        }
    }
    Call c(parent);
    if (c.rc != err::kSuccess) return c.rc;
    int64_t id = 0;
    uint32_t rc = Walk(c.db, c.id, parts, id);
    if (rc != err::kSuccess) return rc;
    *out = c.st.NewHandle(id);
    return err::kSuccess;
}

uint32_t CloseKey(Key key) {
    for (const auto& r : kRoots) {
        if (r.key == key) return err::kSuccess;
    }
    std::lock_guard<std::mutex> lock(TheStore().mu);
    return TheStore().Release(key) ? err::kSuccess : err::kInvalidHandle;
}

uint32_t QueryValue(Key key, const char* name, uint32_t* type, uint8_t* data, uint32_t* size) {
    {
        LayeredCall lc(key);
        if (lc.active) {
            if (lc.rc != err::kSuccess) return lc.rc;
            for (sqlite3* db : {lc.user, lc.sys}) {
                int64_t id = LayerFind(db, lc.path);
                if (id == 0) continue;
                Stmt s(db, "SELECT type, data FROM vals WHERE key=? AND name=?");
                int rc = s.Bind(1, id).Bind(2, NameOrDefault(name)).Step();
                if (rc == SQLITE_DONE) continue;
                if (rc != SQLITE_ROW) return kCantOpenRegistry;
                uint32_t t = static_cast<uint32_t>(s.Int(0));
                if (type != nullptr) *type = t;
                return CopyValue(s.Blob(1), t, data, size);
            }
            return err::kFileNotFound;
        }
    }
    Call c(key);
    if (c.rc != err::kSuccess) return c.rc;
    Stmt s(c.db, "SELECT type, data FROM vals WHERE key=? AND name=?");
    int rc = s.Bind(1, c.id).Bind(2, NameOrDefault(name)).Step();
    if (rc == SQLITE_DONE) return err::kFileNotFound;
    if (rc != SQLITE_ROW) return kCantOpenRegistry;
    uint32_t t = static_cast<uint32_t>(s.Int(0));
    if (type != nullptr) *type = t;
    return CopyValue(s.Blob(1), t, data, size);
}

uint32_t SetValue(Key key, const char* name, uint32_t type, const uint8_t* data, uint32_t size) {
    std::string valueName = NameOrDefault(name);
    if (valueName.size() > kMaxNameLength) return err::kInvalidParameter;
    if (data == nullptr && size != 0) return err::kInvalidParameter;
    {
        LayeredCall lc(key);
        if (lc.active) {
            if (lc.rc != err::kSuccess) return lc.rc;
            sqlite3* db = lc.Target();
            return InWriteTransaction(db, [&]() -> uint32_t {
                int64_t id = LayerCreate(db, lc.path);
                if (id < 0) return kCantOpenRegistry;
                Stmt s(db,
                       "INSERT INTO vals(key, name, type, data) VALUES(?, ?, ?, ?) "
                       "ON CONFLICT(key, name) DO UPDATE SET type=excluded.type, data=excluded.data");
                s.Bind(1, id).Bind(2, valueName).Bind(3, static_cast<int64_t>(type)).BindBlob(4, data, size);
                return s.Step() == SQLITE_DONE ? err::kSuccess : kCantOpenRegistry;
            });
        }
    }
    Call c(key);
    if (c.rc != err::kSuccess) return c.rc;
    return InWriteTransaction(c.db, [&]() -> uint32_t {
        if (!KeyExists(c.db, c.id)) return kKeyDeleted;
        Stmt s(c.db,
               "INSERT INTO vals(key, name, type, data) VALUES(?, ?, ?, ?) "
               "ON CONFLICT(key, name) DO UPDATE SET type=excluded.type, data=excluded.data");
        s.Bind(1, c.id).Bind(2, valueName).Bind(3, static_cast<int64_t>(type)).BindBlob(4, data, size);
        return s.Step() == SQLITE_DONE ? err::kSuccess : kCantOpenRegistry;
    });
}

uint32_t DeleteValue(Key key, const char* name) {
    {
        LayeredCall lc(key);
        if (lc.active) {
            if (lc.rc != err::kSuccess) return lc.rc;
            bool deleted = false;
            for (sqlite3* db : lc.Writable()) {
                int64_t id = LayerFind(db, lc.path);
                if (id == 0) continue;
                uint32_t rc = InWriteTransaction(db, [&]() -> uint32_t {
                    Stmt s(db, "DELETE FROM vals WHERE key=? AND name=?");
                    if (s.Bind(1, id).Bind(2, NameOrDefault(name)).Step() != SQLITE_DONE) return kCantOpenRegistry;
                    deleted = deleted || sqlite3_changes(db) > 0;
                    return err::kSuccess;
                });
                if (rc != err::kSuccess) return rc;
            }
            if (deleted) return err::kSuccess;
            return LayerHasValue(lc.sys, lc.path, NameOrDefault(name)) ? err::kAccessDenied : err::kFileNotFound;
        }
    }
    Call c(key);
    if (c.rc != err::kSuccess) return c.rc;
    return InWriteTransaction(c.db, [&]() -> uint32_t {
        Stmt s(c.db, "DELETE FROM vals WHERE key=? AND name=?");
        if (s.Bind(1, c.id).Bind(2, NameOrDefault(name)).Step() != SQLITE_DONE) return kCantOpenRegistry;
        return sqlite3_changes(c.db) > 0 ? err::kSuccess : err::kFileNotFound;
    });
}

namespace {

// Deletes `parts` below key `from` of one store (inside a write transaction).
// With `keepKey` (a tree delete of the key itself) the key is emptied, not removed.
uint32_t DeleteIn(sqlite3* db, int64_t from, const std::vector<std::string>& parts, bool tree, bool keepKey) {
    int64_t id = 0;
    uint32_t rc = Walk(db, from, parts, id);
    if (rc != err::kSuccess) return rc;
    if (tree && keepKey) {
        Stmt keys(db, "DELETE FROM keys WHERE parent=?");
        Stmt vals(db, "DELETE FROM vals WHERE key=?");
        bool ok = keys.Bind(1, id).Step() == SQLITE_DONE && vals.Bind(1, id).Step() == SQLITE_DONE;
        return ok ? err::kSuccess : kCantOpenRegistry;
    }
    if (id <= 5) return err::kAccessDenied;  // a root
    if (!tree) {
        Stmt children(db, "SELECT 1 FROM keys WHERE parent=? LIMIT 1");
        if (children.Bind(1, id).Step() == SQLITE_ROW) return err::kAccessDenied;
    }
    Stmt del(db, "DELETE FROM keys WHERE id=?");
    return del.Bind(1, id).Step() == SQLITE_DONE ? err::kSuccess : kCantOpenRegistry;
}

uint32_t LayeredDeleteKey(LayeredCall& lc, const std::vector<std::string>& parts, bool tree) {
    std::vector<std::string> full = lc.Below(parts);
    bool keepKey = tree && parts.empty();
    if (full.empty() && !keepKey) return err::kAccessDenied;  // HKLM itself
    if (!tree) {
        for (sqlite3* db : {lc.user, lc.sys}) {
            int64_t id = LayerFind(db, full);
            if (id == 0) continue;
            Stmt children(db, "SELECT 1 FROM keys WHERE parent=? LIMIT 1");
            if (children.Bind(1, id).Step() == SQLITE_ROW) return err::kAccessDenied;
        }
    }
    bool deleted = false;
    for (sqlite3* db : lc.Writable()) {
        if (LayerFind(db, full) == 0) continue;
        uint32_t rc = InWriteTransaction(db, [&]() { return DeleteIn(db, kMachineId, full, tree, keepKey); });
        if (rc != err::kSuccess) return rc;
        deleted = true;
    }
    if (deleted) return err::kSuccess;
    return LayerFind(lc.sys, full) != 0 ? err::kAccessDenied : err::kFileNotFound;
}

uint32_t DeleteKeyImpl(Key parent, const char* subKey, bool tree) {
    std::vector<std::string> parts;
    if (!SplitPath(subKey, parts)) return err::kFileNotFound;
    {
        LayeredCall lc(parent);
        if (lc.active) return lc.rc != err::kSuccess ? lc.rc : LayeredDeleteKey(lc, parts, tree);
    }
    Call c(parent);
    if (c.rc != err::kSuccess) return c.rc;
    return InWriteTransaction(c.db, [&]() { return DeleteIn(c.db, c.id, parts, tree, parts.empty()); });
}

}  // namespace

uint32_t DeleteKey(Key parent, const char* subKey) { return DeleteKeyImpl(parent, subKey, false); }

uint32_t DeleteTree(Key parent, const char* subKey) { return DeleteKeyImpl(parent, subKey, true); }

namespace {

// Copies one level and recurses; only keys in `source` (the subtree as it was
// before the copy began) are copied, so a destination inside the source ends.
uint32_t CopyLevel(sqlite3* db, int64_t from, int64_t to, const std::unordered_set<int64_t>& source) {
    Stmt vals(db,
              "INSERT INTO vals(key, name, type, data) SELECT ?, name, type, data FROM vals WHERE key=? "
              "ORDER BY rowid ON CONFLICT(key, name) DO UPDATE SET type=excluded.type, data=excluded.data");
    if (vals.Bind(1, to).Bind(2, from).Step() != SQLITE_DONE) return kCantOpenRegistry;
    std::vector<std::pair<int64_t, std::string>> children;
    {
        Stmt s(db, "SELECT id, name FROM keys WHERE parent=? ORDER BY id");
        s.Bind(1, from);
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW) children.emplace_back(s.Int(0), s.Text(1));
        if (rc != SQLITE_DONE) return kCantOpenRegistry;
    }
    for (const auto& [id, name] : children) {
        if (source.count(id) == 0) continue;
        bool created = false;
        int64_t target = FindOrCreateChild(db, to, name, created);
        if (target < 0) return kCantOpenRegistry;
        uint32_t rc = CopyLevel(db, id, target, source);
        if (rc != err::kSuccess) return rc;
    }
    return err::kSuccess;
}

}  // namespace

namespace {

uint32_t ReadTree(Key key, TreeCopy& tree) {
    for (uint32_t i = 0;; ++i) {
        char name[kMaxNameLength + 1];
        uint32_t nameSize = sizeof(name);
        uint32_t type = 0, size = 0;
        uint32_t rc = EnumValue(key, i, name, &nameSize, &type, nullptr, &size);
        if (rc == err::kNoMoreItems) break;
        if (rc != err::kSuccess) return rc;
        LayeredValue v{name, type, std::vector<uint8_t>(size)};
        nameSize = sizeof(name);
        rc = EnumValue(key, i, name, &nameSize, &type, v.data.data(), &size);
        if (rc != err::kSuccess) return rc;
        v.data.resize(size);
        tree.values.push_back(std::move(v));
    }
    for (uint32_t i = 0;; ++i) {
        char name[kMaxNameLength + 1];
        uint32_t nameSize = sizeof(name);
        uint32_t rc = EnumKey(key, i, name, &nameSize);
        if (rc == err::kNoMoreItems) break;
        if (rc != err::kSuccess) return rc;
        Key child;
        rc = OpenKey(key, name, &child);
        if (rc != err::kSuccess) return rc;
        tree.children.push_back(TreeCopy{name, {}, {}});
        rc = ReadTree(child, tree.children.back());
        CloseKey(child);
        if (rc != err::kSuccess) return rc;
    }
    return err::kSuccess;
}

uint32_t WriteTree(Key dest, const TreeCopy& tree) {
    for (const auto& v : tree.values) {
        uint32_t rc = SetValue(dest, v.name.c_str(), v.type, v.data.data(), static_cast<uint32_t>(v.data.size()));
        if (rc != err::kSuccess) return rc;
    }
    for (const auto& sub : tree.children) {
        Key child;
        uint32_t rc = CreateKey(dest, sub.name.c_str(), &child);
        if (rc != err::kSuccess) return rc;
        rc = WriteTree(child, sub);
        CloseKey(child);
        if (rc != err::kSuccess) return rc;
    }
    return err::kSuccess;
}

}  // namespace

uint32_t CopyTree(Key parent, const char* subKey, Key dest) {
    std::vector<std::string> parts;
    if (!SplitPath(subKey, parts)) return err::kFileNotFound;
    if (IsLayeredKey(parent) || IsLayeredKey(dest)) {
        Key source;
        uint32_t rc = OpenKey(parent, subKey, &source);
        if (rc != err::kSuccess) return rc;
        TreeCopy tree;
        rc = ReadTree(source, tree);
        CloseKey(source);
        return rc != err::kSuccess ? rc : WriteTree(dest, tree);
    }
    Call c(parent);
    if (c.rc != err::kSuccess) return c.rc;
    int64_t destId = 0;
    uint32_t rc = LiveId(c.st, c.db, dest, destId);
    if (rc != err::kSuccess) return rc;
    return InWriteTransaction(c.db, [&]() -> uint32_t {
        int64_t from = 0;
        uint32_t walked = Walk(c.db, c.id, parts, from);
        if (walked != err::kSuccess) return walked;
        std::unordered_set<int64_t> source;
        Stmt tree(c.db,
                  "WITH RECURSIVE t(id) AS (SELECT ? UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id) "
                  "SELECT id FROM t");
        tree.Bind(1, from);
        int step;
        while ((step = tree.Step()) == SQLITE_ROW) source.insert(tree.Int(0));
        if (step != SQLITE_DONE) return kCantOpenRegistry;
        return CopyLevel(c.db, from, destId, source);
    });
}

uint32_t EnumKey(Key key, uint32_t index, char* name, uint32_t* nameSize) {
    {
        LayeredCall lc(key);
        if (lc.active) {
            if (lc.rc != err::kSuccess) return lc.rc;
            auto names = LayeredChildren(lc);
            if (index >= names.size()) return err::kNoMoreItems;
            return CopyName(names[index], name, nameSize);
        }
    }
    Call c(key);
    if (c.rc != err::kSuccess) return c.rc;
    Stmt s(c.db, "SELECT name FROM keys WHERE parent=? ORDER BY name COLLATE NOCASE LIMIT 1 OFFSET ?");
    int rc = s.Bind(1, c.id).Bind(2, static_cast<int64_t>(index)).Step();
    if (rc == SQLITE_DONE) return err::kNoMoreItems;
    if (rc != SQLITE_ROW) return kCantOpenRegistry;
    return CopyName(s.Text(0), name, nameSize);
}

uint32_t EnumValue(Key key, uint32_t index, char* name, uint32_t* nameSize, uint32_t* type, uint8_t* data,
                   uint32_t* dataSize) {
    {
        LayeredCall lc(key);
        if (lc.active) {
            if (lc.rc != err::kSuccess) return lc.rc;
            auto values = LayeredValues(lc);
            if (index >= values.size()) return err::kNoMoreItems;
            const LayeredValue& v = values[index];
            uint32_t nameRc = CopyName(v.name, name, nameSize);
            if (nameRc != err::kSuccess) return nameRc;
            if (type != nullptr) *type = v.type;
            if (data == nullptr && dataSize == nullptr) return err::kSuccess;
            return CopyValue(v.data, v.type, data, dataSize);
        }
    }
    Call c(key);
    if (c.rc != err::kSuccess) return c.rc;
    Stmt s(c.db, "SELECT name, type, data FROM vals WHERE key=? ORDER BY rowid LIMIT 1 OFFSET ?");
    int rc = s.Bind(1, c.id).Bind(2, static_cast<int64_t>(index)).Step();
    if (rc == SQLITE_DONE) return err::kNoMoreItems;
    if (rc != SQLITE_ROW) return kCantOpenRegistry;
    uint32_t nameRc = CopyName(s.Text(0), name, nameSize);
    if (nameRc != err::kSuccess) return nameRc;
    uint32_t t = static_cast<uint32_t>(s.Int(1));
    if (type != nullptr) *type = t;
    if (data == nullptr && dataSize == nullptr) return err::kSuccess;
    return CopyValue(s.Blob(2), t, data, dataSize);
}

uint32_t QueryInfoKey(Key key, uint32_t* subKeys, uint32_t* values, uint32_t* maxSubKeyLen,
                      uint32_t* maxValueNameLen, uint32_t* maxValueLen) {
    {
        LayeredCall lc(key);
        if (lc.active) {
            if (lc.rc != err::kSuccess) return lc.rc;
            auto names = LayeredChildren(lc);
            auto vals = LayeredValues(lc);
            size_t keyLen = 0, nameLen = 0, dataLen = 0;
            for (const auto& n : names) keyLen = std::max(keyLen, n.size());
            for (const auto& v : vals) {
                nameLen = std::max(nameLen, v.name.size());
                dataLen = std::max(dataLen, v.data.size());
            }
            if (subKeys != nullptr) *subKeys = static_cast<uint32_t>(names.size());
            if (values != nullptr) *values = static_cast<uint32_t>(vals.size());
            if (maxSubKeyLen != nullptr) *maxSubKeyLen = static_cast<uint32_t>(keyLen);
            if (maxValueNameLen != nullptr) *maxValueNameLen = static_cast<uint32_t>(nameLen);
            if (maxValueLen != nullptr) *maxValueLen = static_cast<uint32_t>(dataLen);
            return err::kSuccess;
        }
    }
    Call c(key);
    if (c.rc != err::kSuccess) return c.rc;
    Stmt k(c.db, "SELECT COUNT(*), COALESCE(MAX(LENGTH(CAST(name AS BLOB))), 0) FROM keys WHERE parent=?");
    Stmt v(c.db,
           "SELECT COUNT(*), COALESCE(MAX(LENGTH(CAST(name AS BLOB))), 0), COALESCE(MAX(LENGTH(data)), 0) "
           "FROM vals WHERE key=?");
    if (k.Bind(1, c.id).Step() != SQLITE_ROW || v.Bind(1, c.id).Step() != SQLITE_ROW) return kCantOpenRegistry;
    if (subKeys != nullptr) *subKeys = static_cast<uint32_t>(k.Int(0));
    if (maxSubKeyLen != nullptr) *maxSubKeyLen = static_cast<uint32_t>(k.Int(1));
    if (values != nullptr) *values = static_cast<uint32_t>(v.Int(0));
    if (maxValueNameLen != nullptr) *maxValueNameLen = static_cast<uint32_t>(v.Int(1));
    if (maxValueLen != nullptr) *maxValueLen = static_cast<uint32_t>(v.Int(2));
    return err::kSuccess;
}

// ---- conveniences ----

namespace {

// Reads a whole value of any size.
std::optional<std::vector<uint8_t>> ReadValue(Key root, const std::string& subKey, const std::string& name,
                                              uint32_t* type) {
    Key key;
    if (OpenKey(root, subKey.c_str(), &key) != err::kSuccess) return std::nullopt;
    std::optional<std::vector<uint8_t>> result;
    uint32_t size = 0;
    uint32_t t = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<uint8_t> buf(size);
        uint32_t rc = QueryValue(key, name.c_str(), &t, buf.empty() ? nullptr : buf.data(), &size);
        if (rc == err::kSuccess && (size <= buf.size() || size == 0)) {
            buf.resize(size);
            result = std::move(buf);
            break;
        }
        if (rc != err::kSuccess && rc != err::kMoreData) break;
    }
    CloseKey(key);
    if (result && type != nullptr) *type = t;
    return result;
}

uint32_t WriteValue(Key root, const std::string& subKey, const std::string& name, uint32_t type,
                    const uint8_t* data, uint32_t size) {
    Key key;
    uint32_t rc = CreateKey(root, subKey.c_str(), &key);
    if (rc != err::kSuccess) return rc;
    rc = SetValue(key, name.c_str(), type, data, size);
    CloseKey(key);
    return rc;
}

template <typename T>
std::optional<T> ReadNumber(Key root, const std::string& subKey, const std::string& name, uint32_t wanted) {
    uint32_t type = 0;
    auto bytes = ReadValue(root, subKey, name, &type);
    if (!bytes || type != wanted || bytes->size() != sizeof(T)) return std::nullopt;
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>((*bytes)[i]) << (8 * i);
    return v;
}

template <typename T>
uint32_t WriteNumber(Key root, const std::string& subKey, const std::string& name, uint32_t type, T value) {
    uint8_t bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return WriteValue(root, subKey, name, type, bytes, sizeof(T));
}

}  // namespace

std::optional<std::string> GetString(Key root, const std::string& subKey, const std::string& name) {
    auto bytes = ReadValue(root, subKey, name, nullptr);
    if (!bytes) return std::nullopt;
    std::string s(bytes->begin(), bytes->end());
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

std::optional<uint32_t> GetDword(Key root, const std::string& subKey, const std::string& name) {
    return ReadNumber<uint32_t>(root, subKey, name, kDword);
}

std::optional<uint64_t> GetQword(Key root, const std::string& subKey, const std::string& name) {
    return ReadNumber<uint64_t>(root, subKey, name, kQword);
}

std::optional<std::vector<uint8_t>> GetBinary(Key root, const std::string& subKey, const std::string& name,
                                              uint32_t* type) {
    return ReadValue(root, subKey, name, type);
}

uint32_t SetString(Key root, const std::string& subKey, const std::string& name, const std::string& value,
                   uint32_t type) {
    return WriteValue(root, subKey, name, type, reinterpret_cast<const uint8_t*>(value.c_str()),
                      static_cast<uint32_t>(value.size() + 1));
}

uint32_t SetDword(Key root, const std::string& subKey, const std::string& name, uint32_t value) {
    return WriteNumber(root, subKey, name, kDword, value);
}

uint32_t SetQword(Key root, const std::string& subKey, const std::string& name, uint64_t value) {
    return WriteNumber(root, subKey, name, kQword, value);
}

uint32_t SetBinary(Key root, const std::string& subKey, const std::string& name, const std::vector<uint8_t>& value,
                   uint32_t type) {
    return WriteValue(root, subKey, name, type, value.data(), static_cast<uint32_t>(value.size()));
}

}  // namespace plat::reg
