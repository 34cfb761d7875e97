// Crash reporting of the report library: the crash record the fault handler
// writes, the version text of the host program, and the sending of what an
// earlier crash left behind.
//
// Crash record: "&name=value" items in this order: project, subject,
// address (the faulting instruction), reason (the exception name), callstack
// (one "%08X " per frame, at most 1023 characters), register (twelve values
// "%08X" joined by "|"), version, modinfo ("name_checksum base" entries
// "%s_%08x%08x" joined by "|"; missing when the module list cannot be read).
// Project and module names are percent-encoded; the record is at most 8191
// characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "ReportConf.h"
#include "plat/crash.h"

namespace pelreport {

inline constexpr size_t kMaxCrashRecord = 8191;
inline constexpr size_t kMaxCallstack = 1023;
inline constexpr const char* kCrashSubject = "cliexception";
inline constexpr const char* kRecordFileName = "kelvo.dat";
inline constexpr const char* kDumpFileName = "kelvo.dat.dmp";
// Shown on standard error at a crash.
inline constexpr const char* kApology = "The game terminated by unknown error. We apologize for inconvenience.";

// "EXCEPTION_ACCESS_VIOLATION" and the rest; "Unknown" for other codes.
const char* ExceptionName(uint32_t code);

// Last write date of the program file as "%02d%02d%02d" (year modulo 100,
// month, day, local time) followed by "_%08x" of its module checksum; only
// the "_%08x" part when the file's time cannot be read.
std::string VersionText();

// What the formatter puts into every record; fixed buffers, since the
// formatter runs in the signal handler.
struct CrashContext {
    char project[1024];  // encoded
    char subject[32];
    char version[64];
};
void SetCrashContext(CrashContext* context, const std::string& project, const std::string& version);

// The record formatter handed to the platform's crash service.
size_t FormatCrashRecord(const plat::crash::FaultInfo& info, char* buffer, size_t size, void* context);

// The pending-record and dump files in the user's private crash folder;
// empty paths when there is no such folder.
struct CrashFiles {
    std::filesystem::path record;
    std::filesystem::path dump;
};
CrashFiles PendingCrashFiles();

// Sends what an earlier crash left (an upload to the crash endpoint when
// there is a dump of ours, else a GET record to the report endpoint) on a
// thread of its own, and deletes both files.
void SendPendingCrash(const CrashFiles& files, const Endpoints& endpoints);

// Prepares crash reporting: version text, crash project and subject, the
// pending crash sent, the fault handler installed.
void PrepareCrashReporting(const std::string& project, const Endpoints& endpoints);

}  // namespace pelreport
