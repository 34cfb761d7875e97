// crash: fault handlers that leave a dump file and a short crash record
// behind, and the reading of what an earlier crash left.
//
// Install() catches SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an
// alternate stack. On a fault the handler, using async-signal-safe calls
// only, (1) asks the pre-dump hook and writes the notice, (2) writes the dump file, (3) lets the
// caller's formatter turn the fault into a record text in a static buffer and
// writes it into the record file, then (4) restores the default action so the
// process dies by the same signal (a parent still sees SIGSEGV).
//
// Dump file (little-endian), at most Settings::maxDumpBytes long:
//   "PLCRDMP1"                         magic (8 bytes)
//   then sections: u32 tag, u32 zero, u64 length, length bytes
//     1 fault:     i32 signal, i32 si_code, u32 exception code, u32 zero,
//                  u64 fault address, u64 pc, u64 sp
//     2 registers: u32 count, u32 zero, count x u64 (order of Register)
//     3 stack:     u64 address of the first byte, then the bytes from sp
//                  upwards (what could be read, at most kStackBytes)
//     4 frames:    u64 program counters, faulting frame first
//     5 maps:      the text of /proc/self/maps at the time of the fault
//
// The files live in a private folder of the user's (CrashFolder(): mode
// 0700, owned by the user) and are created 0600. A dump may hold secrets of
// the process (cookies, game strings), so nothing else may read them and
// only files that pass ReadPending's checks are handed back for upload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace plat::crash {

inline constexpr char kDumpMagic[8] = {'P', 'L', 'C', 'R', 'D', 'M', 'P', '1'};
inline constexpr size_t kStackBytes = 64 * 1024;
inline constexpr size_t kMaxFrames = 512;
inline constexpr size_t kMaxModules = 256;
inline constexpr size_t kMaxModuleName = 255;
// Limit of a dump file unless the caller sets another (the maps text and the
// stack bytes fit well below it).
inline constexpr uint64_t kDefaultMaxDumpBytes = 4 * 1024 * 1024;

// Windows-style exception codes the faults map to, for records that speak them.
namespace code {
inline constexpr uint32_t kBreakpoint = 0x80000003;
inline constexpr uint32_t kSingleStep = 0x80000004;
inline constexpr uint32_t kDatatypeMisalignment = 0x80000002;
inline constexpr uint32_t kAccessViolation = 0xC0000005;
inline constexpr uint32_t kInPageError = 0xC0000006;
inline constexpr uint32_t kIllegalInstruction = 0xC000001D;
inline constexpr uint32_t kPrivInstruction = 0xC0000096;
inline constexpr uint32_t kIntDivideByZero = 0xC0000094;
inline constexpr uint32_t kIntOverflow = 0xC0000095;
inline constexpr uint32_t kFltDivideByZero = 0xC000008E;
inline constexpr uint32_t kFltInexactResult = 0xC000008F;
inline constexpr uint32_t kFltInvalidOperation = 0xC0000090;
inline constexpr uint32_t kFltOverflow = 0xC0000091;
inline constexpr uint32_t kFltUnderflow = 0xC0000093;
inline constexpr uint32_t kArrayBoundsExceeded = 0xC000008C;
inline constexpr uint32_t kStackOverflow = 0xC00000FD;
inline constexpr uint32_t kAbort = 0x40000015;  // the fatal application exit of abort()
}  // namespace code

// The exception code of a signal and its si_code (fault address and stack
// pointer tell a stack overflow from another access violation).
uint32_t ExceptionCode(int signal, int siCode, uintptr_t faultAddress, uintptr_t sp);

// Registers of the faulting context, in the order of the dump's register
// section. On x86-64 the 64-bit registers; elsewhere what the context has
// (pc and sp at least), the rest zero.
enum Register : size_t {
    kAx, kBx, kCx, kDx, kSi, kDi, kBp, kIp, kCs, kFlags, kSp, kGs, kRegisterCount
};

struct Module {
    char name[kMaxModuleName + 1];  // base name of the mapped file
    uintptr_t base;                 // address of its first mapping
    uint32_t checksum;              // ModuleChecksum of its first page
    bool haveChecksum;
};

// What the formatter sees. Pointers are valid during the call only.
struct FaultInfo {
    int signal;
    int siCode;
    uint32_t exceptionCode;
    uintptr_t faultAddress;  // the data address of the fault (si_addr)
    uintptr_t pc;            // the instruction that faulted
    uint64_t registers[kRegisterCount];
    const uintptr_t* frames;  // program counters, faulting frame first
    size_t frameCount;
    const Module* modules;    // executable file mappings, in address order
    size_t moduleCount;
    bool haveModules;         // false when /proc/self/maps could not be read
};

// Turns a fault into record text. Runs inside the signal handler: it must
// only format into the buffer (no allocation, locks or I/O). Returns the
// length written (at most size).
using RecordFormatter = size_t (*)(const FaultInfo& info, char* buffer, size_t size, void* context);
// Runs first in the handler; false skips dump and record.
using PreDumpHook = bool (*)(void* context);

struct Settings {
    std::filesystem::path recordFile;  // created anew at a crash, 0600
    std::filesystem::path dumpFile;    // created anew at a crash, 0600
    uint64_t maxDumpBytes = kDefaultMaxDumpBytes;
    RecordFormatter formatter = nullptr;
    PreDumpHook preDump = nullptr;
    void* context = nullptr;
    // A line for the user written to standard error at a crash (the handler
    // cannot open windows); null for none. Copied at Install.
    const char* notice = nullptr;
};

// Installs the handlers (again: replaces the settings). The calling thread
// gets an alternate signal stack; other threads get one through
// PrepareThread(). False when the paths are empty or too long.
bool Install(const Settings& settings);
// Gives the calling thread an alternate signal stack, so a stack overflow
// there still reaches the handler. Safe to call more than once.
void PrepareThread();
// Restores the handlers that were there before Install.
void Uninstall();
// Makes the handler read memory the way it does where process_vm_readv is
// forbidden (tests of that path).
void UsePipeReadsForTests();

// <state root>/crash, created 0700 when missing. Empty when it is not a real
// folder owned by the user with no access for others.
std::filesystem::path CrashFolder();

// CRC-32 of the first 4 KiB of a module file (its ELF header and program
// headers): the stamp that names a build of a program or library in crash
// records. The handler computes the same value from the module's first
// mapped page. None when the file cannot be read.
std::optional<uint32_t> ModuleChecksum(const std::filesystem::path& file);

// What an earlier crash left, after the checks: each file is a regular file
// (not a link) owned by the user, with no access for group or others, no
// larger than its limit; the dump starts with kDumpMagic. A record that
// fails the checks gives none; a dump that fails them is left out.
struct Pending {
    std::string record;                  // at most maxRecordBytes
    std::optional<std::string> dump;     // the dump file's bytes
};
std::optional<Pending> ReadPending(const std::filesystem::path& recordFile, const std::filesystem::path& dumpFile,
                                   size_t maxRecordBytes, uint64_t maxDumpBytes);
// Deletes both files (missing ones are fine).
void RemovePending(const std::filesystem::path& recordFile, const std::filesystem::path& dumpFile);

}  // namespace plat::crash
