#include "plat/namedmutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "fnv.h"
#include "plat/errors.h"
#include "plat/host.h"
#include "plat/paths.h"
#include "plat/runtimedir.h"

namespace plat {

namespace {

// Names longer than this are cut and given a hash, to stay within NAME_MAX.
constexpr size_t kMaxStem = 180;

int OpenLockFile(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

int Flock(int fd, int op) {
    int r;
    do {
        r = ::flock(fd, op);
    } while (r != 0 && errno == EINTR);
    return r;
}

// Writes (or, with pid 0, clears) the owner record.
void WriteOwner(int fd, pid_t pid) {
    if (::ftruncate(fd, 0) != 0) return;
    if (pid == 0) return;
    char text[24];
    int n = std::snprintf(text, sizeof(text), "%d\n", static_cast<int>(pid));
    if (::pwrite(fd, text, static_cast<size_t>(n), 0) < 0) {
        // The record only serves abandonment reports; ownership is the lock.
    }
}

bool HasOwnerRecord(int fd) {
    char c;
    return ::pread(fd, &c, 1, 0) == 1;
}

// A sync mutex whose ownership is also an exclusive flock on "<name>.own",
// so that it excludes other processes. Its file locks belong to the open
// files, i.e. to this object: one object per name per process (the sync
// name table sees to that).
class FileMutex final : public MutexObject {
public:
    // Opens the files of `name`. With `create` false, null (error 2) unless
    // another process has the mutex open. *existed: another process has it.
    static Handle Open(const std::string& name, bool create, bool initiallyOwned, bool* existed);
    ~FileMutex() override {
        if (ownFd_ >= 0) ::close(ownFd_);
        if (openFd_ >= 0) ::close(openFd_);
    }

protected:
    bool TakeShared(bool* abandoned) override {
        if (Flock(ownFd_, LOCK_EX | LOCK_NB) != 0) return false;
        *abandoned = HasOwnerRecord(ownFd_);
        WriteOwner(ownFd_, ::getpid());
        return true;
    }
    void DropShared(bool abandoned) override {
        if (!abandoned) WriteOwner(ownFd_, 0);  // an abandoned one keeps its record
        Flock(ownFd_, LOCK_UN);
    }
    bool NeedsPolling() const override { return true; }

private:
    FileMutex() = default;
    int openFd_ = -1;
    int ownFd_ = -1;
};

// Why the calling thread's last open failed (NamedMutex::LastFailure).
thread_local std::string t_failure;

// "cannot make the lock file /run/.../m-x.own: Permission denied".
void NoteFileFailure(const std::string& path) {
    t_failure = "cannot make the lock file " + path + ": " + std::strerror(errno);
}

Handle FileMutex::Open(const std::string& name, bool create, bool initiallyOwned, bool* existed) {
    const auto dir = RuntimeDir();
    if (dir.empty()) {
        t_failure = RuntimeDirProblem();
        SetLastError(err::kAccessDenied);
        return {};
    }
    const std::string base = (dir / NamedMutexFileStem(name)).string();
    int guard = OpenLockFile(base + ".guard");
    if (guard < 0) {
        NoteFileFailure(base + ".guard");
        SetLastError(err::kAccessDenied);
        return {};
    }
    auto* raw = new (std::nothrow) FileMutex;
    if (raw == nullptr) {
        ::close(guard);
        SetLastError(err::kOutOfMemory);
        return {};
    }
    Handle h = Handle::Adopt(raw);
    raw->openFd_ = OpenLockFile(base + ".open");
    raw->ownFd_ = OpenLockFile(base + ".own");
    if (raw->openFd_ < 0 || raw->ownFd_ < 0) NoteFileFailure(base + (raw->openFd_ < 0 ? ".open" : ".own"));
    bool ok = raw->openFd_ >= 0 && raw->ownFd_ >= 0 && Flock(guard, LOCK_EX) == 0;
    if (ok) {
        // Inside the guard nobody else converts locks, so "exclusive lock
        // possible" means "no other holder", and the downgrade is safe.
        *existed = Flock(raw->openFd_, LOCK_EX | LOCK_NB) != 0;
        if (!create && !*existed) {
            ::close(guard);  // closing the files drops the locks
            SetLastError(err::kFileNotFound);
            return {};
        }
        ok = Flock(raw->openFd_, LOCK_SH) == 0;
    }
    ::close(guard);
    if (!ok) {
        if (t_failure.empty()) t_failure = "cannot lock the files of " + base + ": " + std::strerror(errno);
        SetLastError(err::kAccessDenied);
        return {};
    }
    if (initiallyOwned && !*existed) raw->TakeNow();
    return h;
}

// Claims every name: named mutexes are machine-wide, as on Windows.
class FileMutexBackend final : public NamedMutexBackend {
public:
    bool ClaimsName(const std::string&) const override { return true; }
    Handle Create(const std::string& name, bool initiallyOwned, bool* alreadyExisted) override {
        return FileMutex::Open(name, true, initiallyOwned, alreadyExisted);
    }
    Handle Open(const std::string& name) override {
        bool existed = false;
        return FileMutex::Open(name, false, false, &existed);
    }
};

}  // namespace

std::shared_ptr<NamedMutexBackend> DefaultNamedMutexBackend() {
    static const std::shared_ptr<NamedMutexBackend> backend = std::make_shared<FileMutexBackend>();
    return backend;
}

std::string NamedMutexFileStem(const std::string& name) {
    static const char kHex[] = "0123456789abcdef";
    std::string stem = "m-";
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            stem += static_cast<char>(c);
        } else {
            stem += '%';
            stem += kHex[c >> 4];
            stem += kHex[c & 15];
        }
    }
    if (stem.size() > kMaxStem) {
        char suffix[20];
        std::snprintf(suffix, sizeof(suffix), "~%016llx", static_cast<unsigned long long>(detail::Fnv1a64(name)));
        stem = stem.substr(0, kMaxStem) + suffix;
    }
    return stem;
}

std::unique_ptr<NamedMutex> NamedMutex::Open(const std::string& name, bool initialOwner) {
    if (name.empty()) {
        SetLastError(err::kInvalidParameter);
        return nullptr;
    }
    t_failure.clear();
    Handle h = CreateMutex(initialOwner, name.c_str());
    if (!h) {
        if (t_failure.empty()) t_failure = "error " + std::to_string(GetLastError());
        return nullptr;
    }
    const bool existed = GetLastError() == err::kAlreadyExists;
    std::unique_ptr<NamedMutex> m(new NamedMutex);
    m->name_ = name;
    m->handle_ = std::move(h);
    m->alreadyExisted_ = existed;
    SetLastError(existed ? err::kAlreadyExists : err::kSuccess);
    return m;
}

std::string NamedMutex::LastFailure() { return t_failure; }

NamedMutex::~NamedMutex() {
    while (ownedByCaller() && Release()) {
    }
}

bool NamedMutex::ownedByCaller() const {
    auto* m = handle_.As<MutexObject>();
    return m != nullptr && m->OwnedByCaller();
}

}  // namespace plat
