#include "plat/namedmutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "plat/errors.h"
#include "plat/host.h"
#include "plat/paths.h"

namespace plat {

namespace {

// Names longer than this are cut and given a hash, to stay within NAME_MAX.
constexpr size_t kMaxStem = 180;

uint64_t CallerThread() { return static_cast<uint64_t>(pthread_self()); }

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

}  // namespace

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
        uint64_t h = 1469598103934665603ull;  // FNV-1a over the whole name
        for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
        char suffix[20];
        std::snprintf(suffix, sizeof(suffix), "~%016llx", static_cast<unsigned long long>(h));
        stem = stem.substr(0, kMaxStem) + suffix;
    }
    return stem;
}

std::unique_ptr<NamedMutex> NamedMutex::Open(const std::string& name, bool initialOwner) {
    std::string base = (RuntimeDir() / NamedMutexFileStem(name)).string();
    int guard = OpenLockFile(base + ".guard");
    if (guard < 0) {
        SetLastError(err::kAccessDenied);
        return nullptr;
    }
    std::unique_ptr<NamedMutex> m(new NamedMutex);
    m->name_ = name;
    m->openFd_ = OpenLockFile(base + ".open");
    m->ownFd_ = OpenLockFile(base + ".own");
    bool ok = m->openFd_ >= 0 && m->ownFd_ >= 0 && Flock(guard, LOCK_EX) == 0;
    if (ok) {
        // Inside the guard nobody else converts locks, so "exclusive lock
        // possible" means "no other holder", and the downgrade is safe.
        m->alreadyExisted_ = Flock(m->openFd_, LOCK_EX | LOCK_NB) != 0;
        ok = Flock(m->openFd_, LOCK_SH) == 0;
    }
    ::close(guard);
    if (!ok) {
        SetLastError(err::kAccessDenied);
        return nullptr;
    }
    if (initialOwner) m->Acquire(0);
    SetLastError(m->alreadyExisted_ ? err::kAlreadyExists : err::kSuccess);
    return m;
}

NamedMutex::~NamedMutex() {
    if (recursion_ > 0) Unlock();
    if (ownFd_ >= 0) ::close(ownFd_);
    if (openFd_ >= 0) ::close(openFd_);
}

void NamedMutex::Unlock() {
    WriteOwner(ownFd_, 0);
    Flock(ownFd_, LOCK_UN);
}

uint32_t NamedMutex::Acquire(uint32_t timeoutMs) {
    const uint64_t me = CallerThread();
    const bool infinite = timeoutMs == wait::kInfinite;
    const uint64_t deadline = TickCount64() + (infinite ? 0 : timeoutMs);
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (ownerThread_ == me && recursion_ > 0) {
            ++recursion_;
            return wait::kObject0;
        }
        // First win the process's turn, then the file lock.
        while (ownerThread_ != 0) {
            if (infinite) {
                turn_.wait(lock);
                continue;
            }
            uint64_t now = TickCount64();
            if (now >= deadline) return wait::kTimeout;
            turn_.wait_for(lock, std::chrono::milliseconds(deadline - now));
        }
        ownerThread_ = me;
    }

    uint32_t result = wait::kFailed;
    if (infinite) {
        if (Flock(ownFd_, LOCK_EX) == 0) result = wait::kObject0;
    } else {
        for (;;) {
            if (Flock(ownFd_, LOCK_EX | LOCK_NB) == 0) {
                result = wait::kObject0;
                break;
            }
            if (errno != EWOULDBLOCK) break;
            uint64_t now = TickCount64();
            if (now >= deadline) {
                result = wait::kTimeout;
                break;
            }
            uint64_t nap = deadline - now < 10 ? deadline - now : 10;
            ::usleep(static_cast<useconds_t>(nap * 1000));
        }
    }

    std::lock_guard<std::mutex> lock(mu_);
    if (result != wait::kObject0) {
        ownerThread_ = 0;
        turn_.notify_one();
        return result;
    }
    bool abandoned = HasOwnerRecord(ownFd_);
    WriteOwner(ownFd_, ::getpid());
    recursion_ = 1;
    return abandoned ? wait::kAbandoned0 : wait::kObject0;
}

bool NamedMutex::Release() {
    std::lock_guard<std::mutex> lock(mu_);
    if (recursion_ == 0 || ownerThread_ != CallerThread()) {
        SetLastError(err::kNotOwner);
        return false;
    }
    if (--recursion_ == 0) {
        Unlock();
        ownerThread_ = 0;
        turn_.notify_one();
    }
    return true;
}

bool NamedMutex::ownedByCaller() const {
    std::lock_guard<std::mutex> lock(mu_);
    return recursion_ > 0 && ownerThread_ == CallerThread();
}

}  // namespace plat
