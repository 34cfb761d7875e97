#include "plat/crash.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fdio.h"
#include "plat/paths.h"

namespace plat::crash {

namespace {

// Everything the handler touches is static: it may not allocate.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
// The handler formats records, walks frames and parses the maps on this
// stack; sanitizer builds need the room.
constexpr size_t kAltStackBytes = 256 * 1024;
constexpr size_t kMapsBytes = 512 * 1024;
constexpr size_t kRecordBytes = 8192;
constexpr size_t kPage = 4096;
// A SIGSEGV this close to the stack pointer is taken for a stack overflow.
constexpr uintptr_t kStackOverflowReach = 64 * 1024;

char gRecordPath[PATH_MAX];
char gNotice[1024];
size_t gNoticeLength = 0;
char gDumpPath[PATH_MAX];
uint64_t gMaxDumpBytes = kDefaultMaxDumpBytes;
RecordFormatter gFormatter = nullptr;
PreDumpHook gPreDump = nullptr;
void* gContext = nullptr;
bool gInstalled = false;
struct sigaction gPrevious[kSignalCount];
std::atomic<int> gHandling{0};

char gRecord[kRecordBytes];
char gMaps[kMapsBytes];
unsigned char gStack[kStackBytes];
unsigned char gPageCopy[kPage];
uintptr_t gFrames[kMaxFrames];
Module gModules[kMaxModules];

uint32_t Crc32(const unsigned char* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The pipe SafeRead falls back on where process_vm_readv is not allowed
// (some container profiles forbid it).
int gProbePipe[2] = {-1, -1};
std::atomic<bool> gVmReadRefused{false};

// Reads memory of this process without faulting: the kernel reports an
// unmapped address as an error instead, both to process_vm_readv and to a
// write() from that address into a pipe.
size_t SafeRead(uintptr_t address, void* buffer, size_t size) {
    if (!gVmReadRefused.load()) {
        struct iovec local = {buffer, size};
        struct iovec remote = {reinterpret_cast<void*>(address), size};
        ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (n > 0) return static_cast<size_t>(n);
        if (errno != EPERM && errno != ENOSYS && errno != EACCES) return 0;
        gVmReadRefused.store(true);
    }
    if (gProbePipe[0] < 0) return 0;
    size_t done = 0;
    while (done < size) {
        size_t chunk = size - done < kPage ? size - done : kPage;
        // Raw system calls: a sanitizer's write() would check the bytes it
        // reads, and stack bytes include its poisoned zones.
        long wrote = syscall(SYS_write, gProbePipe[1], reinterpret_cast<const char*>(address) + done, chunk);
        if (wrote <= 0) break;
        long got = syscall(SYS_read, gProbePipe[0], static_cast<char*>(buffer) + done, static_cast<size_t>(wrote));
        if (got != wrote) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

bool SafeReadWord(uintptr_t address, uintptr_t* value) {
    return SafeRead(address, value, sizeof(*value)) == sizeof(*value);
}

// A writer that never passes the dump limit.
struct LimitedWriter {
    int fd;
    uint64_t written;
    uint64_t limit;
    bool Write(const void* data, size_t size) {
        if (written + size > limit) return false;
        if (!detail::WriteAll(fd, data, size)) return false;
        written += size;
        return true;
    }
    // A section whose body is cut to what still fits.
    void Section(uint32_t tag, const void* head, size_t headSize, const void* body, size_t bodySize) {
        constexpr size_t kSectionHead = 16;
        if (written + kSectionHead + headSize > limit) return;
        uint64_t room = limit - written - kSectionHead - headSize;
        if (bodySize > room) bodySize = static_cast<size_t>(room);
        uint32_t words[2] = {tag, 0};
        uint64_t length = headSize + bodySize;
        if (!Write(words, sizeof(words)) || !Write(&length, sizeof(length))) return;
        if (headSize > 0 && !Write(head, headSize)) return;
        if (bodySize > 0) Write(body, bodySize);
    }
};

int CreatePrivate(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) fchmod(fd, 0600);  // an older file may have kept another mode
    return fd;
}

size_t ReadMaps() {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t used = 0;
    while (used < kMapsBytes - 1) {
        ssize_t n = read(fd, gMaps + used, kMapsBytes - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    close(fd);
    gMaps[used] = '\0';
    return used;
}

uintptr_t ParseHex(const char*& p, const char* end) {
    uintptr_t value = 0;
    while (p < end) {
        char c = *p;
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) break;
        value = value * 16 + static_cast<uintptr_t>(digit);
        ++p;
    }
    return value;
}

// One module per ELF file mapped at offset 0, in address order (the order
// of the maps).
size_t CollectModules(size_t mapsLength) {
    size_t count = 0;
    const char* p = gMaps;
    const char* end = gMaps + mapsLength;
    while (p < end && count < kMaxModules) {
        const char* lineEnd = p;
        while (lineEnd < end && *lineEnd != '\n') ++lineEnd;
        const char* q = p;
        uintptr_t start = ParseHex(q, lineEnd);
        // Fields: range, perms, offset, device, inode, path.
        int field = 0;
        uintptr_t offset = 1;
        const char* path = nullptr;
        while (q < lineEnd) {
            while (q < lineEnd && *q != ' ') ++q;
            while (q < lineEnd && *q == ' ') ++q;
            if (q >= lineEnd) break;
            ++field;
            if (field == 2) {
                offset = ParseHex(q, lineEnd);
            } else if (field == 5) {
                path = q;
                break;
            }
        }
        if (offset == 0 && path != nullptr && *path == '/') {
            const char* base = path;
            for (const char* s = path; s < lineEnd; ++s) {
                if (*s == '/') base = s + 1;
            }
            size_t nameLength = static_cast<size_t>(lineEnd - base);
            if (nameLength > kMaxModuleName) nameLength = kMaxModuleName;
            bool seen = false;
            for (size_t i = 0; i < count && !seen; ++i) {
                seen = strncmp(gModules[i].name, base, nameLength) == 0 && gModules[i].name[nameLength] == '\0';
            }
            if (!seen && SafeRead(start, gPageCopy, kPage) == kPage && memcmp(gPageCopy, "\x7f" "ELF", 4) == 0) {
                Module& m = gModules[count++];
                memcpy(m.name, base, nameLength);
                m.name[nameLength] = '\0';
                m.base = start;
                m.checksum = Crc32(gPageCopy, kPage);
                m.haveChecksum = true;
            }
        }
        p = lineEnd + 1;
    }
    return count;
}

void FillRegisters(const ucontext_t* uc, uint64_t* r, uintptr_t* pc, uintptr_t* sp, uintptr_t* fp) {
    for (size_t i = 0; i < kRegisterCount; ++i) r[i] = 0;
#if defined(__x86_64__)
    const greg_t* g = uc->uc_mcontext.gregs;
    r[kAx] = static_cast<uint64_t>(g[REG_RAX]);
    r[kBx] = static_cast<uint64_t>(g[REG_RBX]);
    r[kCx] = static_cast<uint64_t>(g[REG_RCX]);
    r[kDx] = static_cast<uint64_t>(g[REG_RDX]);
    r[kSi] = static_cast<uint64_t>(g[REG_RSI]);
    r[kDi] = static_cast<uint64_t>(g[REG_RDI]);
    r[kBp] = static_cast<uint64_t>(g[REG_RBP]);
    r[kIp] = static_cast<uint64_t>(g[REG_RIP]);
    uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
    r[kCs] = csgsfs & 0xFFFF;
    r[kGs] = (csgsfs >> 16) & 0xFFFF;
    r[kFlags] = static_cast<uint64_t>(g[REG_EFL]);
    r[kSp] = static_cast<uint64_t>(g[REG_RSP]);
#elif defined(__aarch64__)
    r[kBp] = uc->uc_mcontext.regs[29];
    r[kIp] = uc->uc_mcontext.pc;
    r[kSp] = uc->uc_mcontext.sp;
    r[kFlags] = uc->uc_mcontext.pstate;
#else
    (void)uc;
#endif
    *pc = static_cast<uintptr_t>(r[kIp]);
    *sp = static_cast<uintptr_t>(r[kSp]);
    *fp = static_cast<uintptr_t>(r[kBp]);
}

// Program counters by the frame-pointer chain; every read is checked, and
// the chain must climb the stack, so a bad chain only ends the walk.
size_t WalkFrames(uintptr_t pc, uintptr_t fp, uintptr_t sp) {
    size_t count = 0;
    gFrames[count++] = pc;
    uintptr_t low = sp;
    while (count < kMaxFrames && fp >= low && fp - sp < 64 * 1024 * 1024 && (fp % sizeof(uintptr_t)) == 0) {
        uintptr_t next = 0;
        uintptr_t ret = 0;
        if (!SafeReadWord(fp, &next) || !SafeReadWord(fp + sizeof(uintptr_t), &ret) || ret == 0) break;
        gFrames[count++] = ret;
        if (next <= fp) break;
        low = fp + 1;
        fp = next;
    }
    return count;
}

void WriteDump(const FaultInfo& info, uintptr_t sp, size_t mapsLength) {
    int fd = CreatePrivate(gDumpPath);
    if (fd < 0) return;
    LimitedWriter w{fd, 0, gMaxDumpBytes};
    if (w.Write(kDumpMagic, sizeof(kDumpMagic))) {
        struct {
            int32_t signal;
            int32_t siCode;
            uint32_t exceptionCode;
            uint32_t zero;
            uint64_t faultAddress;
            uint64_t pc;
            uint64_t sp;
        } fault = {info.signal, info.siCode, info.exceptionCode, 0, info.faultAddress, info.pc, sp};
        w.Section(1, nullptr, 0, &fault, sizeof(fault));
        uint32_t count[2] = {static_cast<uint32_t>(kRegisterCount), 0};
        w.Section(2, count, sizeof(count), info.registers, sizeof(info.registers));
        // Stack bytes from sp upwards, page by page until one cannot be read.
        size_t stackLength = 0;
        uintptr_t at = sp;
        while (stackLength < kStackBytes) {
            size_t chunk = kPage - (at % kPage);
            if (chunk > kStackBytes - stackLength) chunk = kStackBytes - stackLength;
            size_t got = SafeRead(at, gStack + stackLength, chunk);
            stackLength += got;
            at += got;
            if (got < chunk) break;
        }
        uint64_t stackStart = sp;
        w.Section(3, &stackStart, sizeof(stackStart), gStack, stackLength);
        w.Section(4, nullptr, 0, info.frames, info.frameCount * sizeof(uintptr_t));
        w.Section(5, nullptr, 0, gMaps, mapsLength);
    }
    close(fd);
}

void WriteRecord(const FaultInfo& info) {
    if (gFormatter == nullptr) return;
    size_t length = gFormatter(info, gRecord, sizeof(gRecord), gContext);
    if (length > sizeof(gRecord)) length = sizeof(gRecord);
    int fd = CreatePrivate(gRecordPath);
    if (fd < 0) return;
    detail::WriteAll(fd, gRecord, length);
    close(fd);
}

void RestoreDefaults() {
    for (int sig : kSignals) {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

void Handler(int signal, siginfo_t* si, void* ucontext) {
    int expected = 0;
    if (!gHandling.compare_exchange_strong(expected, 1)) {
        // Another thread is writing the files: let it finish, then die.
        struct timespec pause = {0, 50 * 1000 * 1000};
        for (int i = 0; i < 200 && gHandling.load() == 1; ++i) nanosleep(&pause, nullptr);
        return;
    }
    if (gPreDump == nullptr || gPreDump(gContext)) {
        if (gNoticeLength > 0) detail::WriteAll(STDERR_FILENO, gNotice, gNoticeLength);
        FaultInfo info;
        memset(&info, 0, sizeof(info));
        uintptr_t pc = 0, sp = 0, fp = 0;
        FillRegisters(static_cast<const ucontext_t*>(ucontext), info.registers, &pc, &sp, &fp);
        info.signal = signal;
        info.siCode = si != nullptr ? si->si_code : 0;
        info.faultAddress = si != nullptr ? reinterpret_cast<uintptr_t>(si->si_addr) : 0;
        info.pc = pc;
        info.exceptionCode = ExceptionCode(signal, info.siCode, info.faultAddress, sp);
        info.frames = gFrames;
        info.frameCount = WalkFrames(pc, fp, sp);
        size_t mapsLength = ReadMaps();
        info.haveModules = mapsLength > 0;
        info.modules = gModules;
        info.moduleCount = info.haveModules ? CollectModules(mapsLength) : 0;
        WriteDump(info, sp, mapsLength);
        WriteRecord(info);
    }
    RestoreDefaults();
    gHandling.store(2);
    // A fault raised by a send (kill, raise, abort) does not come back by
    // itself; a hardware fault repeats when the instruction runs again.
    if (si == nullptr || si->si_code <= 0 || signal == SIGABRT) raise(signal);
}

bool CopyPath(const std::filesystem::path& path, char* out) {
    const std::string& text = path.native();
    if (text.empty() || text.size() >= PATH_MAX) return false;
    memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

// Reads a file this user alone can read; a larger one than limit is refused,
// or read up to limit when cut.
std::optional<std::string> ReadChecked(const std::filesystem::path& path, uint64_t limit, bool cut) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st;
    std::optional<std::string> result;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
        (cut || static_cast<uint64_t>(st.st_size) <= limit)) {
        uint64_t size = static_cast<uint64_t>(st.st_size) < limit ? static_cast<uint64_t>(st.st_size) : limit;
        std::string bytes(static_cast<size_t>(size), '\0');
        size_t used = 0;
        while (used < bytes.size()) {
            ssize_t n = read(fd, bytes.data() + used, bytes.size() - used);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            used += static_cast<size_t>(n);
        }
        bytes.resize(used);
        result = std::move(bytes);
    }
    close(fd);
    return result;
}

}  // namespace

uint32_t ExceptionCode(int signal, int siCode, uintptr_t faultAddress, uintptr_t sp) {
    switch (signal) {
    case SIGSEGV: {
        uintptr_t distance = faultAddress > sp ? faultAddress - sp : sp - faultAddress;
        if (siCode > 0 && sp != 0 && distance < kStackOverflowReach) return code::kStackOverflow;
        return code::kAccessViolation;
    }
    case SIGBUS:
        return siCode == BUS_ADRALN ? code::kDatatypeMisalignment : code::kInPageError;
    case SIGILL:
        return siCode == ILL_PRVOPC || siCode == ILL_PRVREG ? code::kPrivInstruction : code::kIllegalInstruction;
    case SIGFPE:
        switch (siCode) {
        case FPE_INTDIV: return code::kIntDivideByZero;
        case FPE_INTOVF: return code::kIntOverflow;
        case FPE_FLTDIV: return code::kFltDivideByZero;
        case FPE_FLTOVF: return code::kFltOverflow;
        case FPE_FLTUND: return code::kFltUnderflow;
        case FPE_FLTRES: return code::kFltInexactResult;
        case FPE_FLTSUB: return code::kArrayBoundsExceeded;
        default: return code::kFltInvalidOperation;
        }
    case SIGTRAP:
        return siCode == TRAP_TRACE ? code::kSingleStep : code::kBreakpoint;
    case SIGABRT:
        return code::kAbort;
    default:
        return 0;
    }
}

void UsePipeReadsForTests() { gVmReadRefused.store(true); }

void PrepareThread() {
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= kAltStackBytes) {
        return;
    }
    // Kept for the thread's life: the kernel switches to it at any fault.
    thread_local std::unique_ptr<char[]> altStack;
    if (!altStack) altStack = std::make_unique<char[]>(kAltStackBytes);
    stack_t stack;
    stack.ss_sp = altStack.get();
    stack.ss_size = kAltStackBytes;
    stack.ss_flags = 0;
    sigaltstack(&stack, nullptr);
}

bool Install(const Settings& settings) {
    if (!CopyPath(settings.recordFile, gRecordPath) || !CopyPath(settings.dumpFile, gDumpPath)) return false;
    gMaxDumpBytes = settings.maxDumpBytes;
    gFormatter = settings.formatter;
    gPreDump = settings.preDump;
    gContext = settings.context;
    gNoticeLength = 0;
    if (settings.notice != nullptr) {
        gNoticeLength = strnlen(settings.notice, sizeof(gNotice) - 2);
        memcpy(gNotice, settings.notice, gNoticeLength);
        gNotice[gNoticeLength++] = '\n';
    }
    gHandling.store(0);
    if (gProbePipe[0] < 0 && pipe2(gProbePipe, O_CLOEXEC | O_NONBLOCK) != 0) gProbePipe[0] = gProbePipe[1] = -1;
    PrepareThread();
    for (size_t i = 0; i < kSignalCount; ++i) {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_sigaction = Handler;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(kSignals[i], &action, gInstalled ? nullptr : &gPrevious[i]);
    }
    gInstalled = true;
    return true;
}

void Uninstall() {
    if (!gInstalled) return;
    for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &gPrevious[i], nullptr);
    gInstalled = false;
}

std::filesystem::path CrashFolder() {
    std::filesystem::path folder = StateRoot() / "crash";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return {};
    if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) return {};
    return folder;
}

std::optional<uint32_t> ModuleChecksum(const std::filesystem::path& file) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    unsigned char page[kPage] = {};
    size_t used = 0;
    while (used < kPage) {
        ssize_t n = read(fd, page + used, kPage - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    close(fd);
    if (used == 0) return std::nullopt;
    return Crc32(page, kPage);  // a short file reads as its page in memory: zero-filled
}

std::optional<Pending> ReadPending(const std::filesystem::path& recordFile, const std::filesystem::path& dumpFile,
                                   size_t maxRecordBytes, uint64_t maxDumpBytes) {
    // The record is read up to its limit; a longer one is still ours, only cut.
    std::optional<std::string> record = ReadChecked(recordFile, maxRecordBytes, true);
    if (!record) return std::nullopt;
    Pending pending;
    pending.record = std::move(*record);
    std::optional<std::string> dump = ReadChecked(dumpFile, maxDumpBytes, false);
    if (dump && dump->size() >= sizeof(kDumpMagic) && memcmp(dump->data(), kDumpMagic, sizeof(kDumpMagic)) == 0) {
        pending.dump = std::move(dump);
    }
    return pending;
}

void RemovePending(const std::filesystem::path& recordFile, const std::filesystem::path& dumpFile) {
    unlink(recordFile.c_str());
    unlink(dumpFile.c_str());
}

}  // namespace plat::crash
