// process: start programs with a Windows-style command line, wait for them,
// read their exit codes; list and find running processes and the modules
// they have loaded (from /proc).
//
// No shell is involved anywhere: a command line is split into argv by the
// Windows rules (SplitCommandLine) and the program is started with
// posix_spawn, so quotes, blanks and shell characters in arguments reach the
// program as data.
//
// A started program gets standard input, output and error (or the file
// StartInfo names) and no other descriptor of its starter, close-on-exec or
// not, as a Windows program is given no handle it was not asked to inherit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/errors.h"

namespace plat {

// Splits a command line as the Microsoft C run time does for argv:
// - blanks and tabs separate arguments outside double quotes;
// - 2n backslashes before a '"' give n backslashes and the quote toggles
//   quoting; 2n+1 backslashes give n backslashes and a literal '"';
//   backslashes not before a '"' are literal;
// - inside quotes, '""' gives a literal '"' (and stays quoted);
// - the first argument (the program) ends at the first blank outside quotes
//   and takes quotes literally apart from toggling; backslashes are literal.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// Quotes one argument so that SplitCommandLine gives it back unchanged.
std::string QuoteArgument(std::string_view arg);
// Joins arguments into a command line, each quoted as needed.
std::string JoinCommandLine(const std::vector<std::string>& args);

struct StartInfo {
    // The program file. Empty: the first argument of the command line.
    // Windows-style paths are resolved (plat::ResolvePath); a local path
    // ("/x/y"), as a caller's check resolved it, is used as it is
    // (plat::ResolvedPath), as are workingDir and stdoutFile; a name without a
    // folder is looked for in the program's folder, the system folder and
    // then PATH, never in the current folder. "X.exe" that does not exist
    // falls back to "X" (our programs carry no extension on this system).
    // A path with a folder is started only from that folder: a program
    // missing there (in the system folder too) is not looked for elsewhere.
    // The first file of the name found is the one meant: when it may not
    // be run (no run bit for the effective user) the start fails with
    // kAccessDenied; no other file of that name is looked for.
    std::string application;
    std::string commandLine;
    std::string workingDir;                             // empty: the caller's
    std::optional<std::vector<std::string>> environment;  // "NAME=value" items; nullopt: inherit
    bool newProcessGroup = false;
    std::string stdoutFile;  // when set, standard output (and error) go to this file (truncated)
    // The process gets SIGKILL when the thread that started it ends (the
    // kernel's parent-death signal): for servers a test starts, which must
    // not outlive a test killed by a time-out. Start from the owning thread.
    bool endWithCaller = false;
};

class Process {
public:
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts a program. nullptr on failure with plat::GetLastError set
    // (kFileNotFound when the program is missing, kInvalidParameter for an
    // empty command line, kAccessDenied when it cannot be run).
    static std::unique_ptr<Process> Start(const StartInfo& info);

    // A handle to a running process by id (OpenProcess). Its exit code can
    // be read only for our own children; others report 0 after they end.
    static std::unique_ptr<Process> Open(uint32_t pid);

    uint32_t Id() const { return pid_; }

    // plat::wait::kObject0 when the process has ended, kTimeout otherwise,
    // kFailed on error. timeoutMs kInfinite waits without limit.
    uint32_t Wait(uint32_t timeoutMs);

    // kStillActive while it runs; its exit status afterwards (a process
    // ended by a signal reports 128 + the signal number, or the code given
    // to Terminate).
    uint32_t ExitCode();

    // Ends the process (SIGKILL); ExitCode then reports `exitCode`.
    bool Terminate(uint32_t exitCode);

private:
    Process(uint32_t pid, bool child);
    bool Reap(bool block);

    uint32_t pid_;
    bool child_;
    int pidfd_ = -1;
    bool ended_ = false;
    uint32_t exitCode_ = kStillActive;
    std::optional<uint32_t> terminatedWith_;
};

// The file Start would run for a program name or path (the same look-up and
// ".exe" fallback, see StartInfo::application); empty when there is none,
// or when the file found is one that exec would refuse (not a regular file,
// or no run permission for the effective user, a noexec mount included),
// with plat::GetLastError kFileNotFound or kAccessDenied as Start gives.
// Callers that check a program before starting it use this, so that the
// check and the start never disagree on which file is meant nor on whether
// it can be started.
std::filesystem::path ProgramFile(const std::string& name);

// Why exec would refuse the contents of `file`, found by ProgramFile, as a
// new image of the running process `likePid` ("" when it would take them):
// a program of that process's kind (class, byte order and machine as its
// running image, which a 32-bit program shares with its own file), or a
// script whose "#!" names an interpreter ProgramFile finds. A caller that
// ends a program only to start it again asks this first: a run bit on
// anything else (a text without "#!", a damaged header) passes ProgramFile
// and still fails the start. Not a check every start makes: formats the
// kernel learns elsewhere would be refused here.
std::string ExecFormatProblem(const std::filesystem::path& file, uint32_t likePid);

// Starts a program and waits for it; its exit code, or nullopt when it
// could not be started.
std::optional<uint32_t> RunAndWait(const StartInfo& info);

// Replaces the running program with another, as the exec family does: the
// process keeps its id (a parent waiting on it sees the new program's exit),
// the new image gets the command line split as for Start, the working folder
// and environment of `info` (the caller's when empty / nullopt), an empty
// signal mask and default handling of SIGPIPE, SIGINT and SIGTERM. Like a
// started program it keeps standard input, output and error and no other
// descriptor: the rest close at the exec, close-on-exec or not (a program
// that replaces itself, as an updater does, is on Windows a new process
// given no handles). `stdoutFile` and `newProcessGroup` are not used. The
// program is found as for Start. Returns only on failure: false with
// plat::GetLastError set (kFileNotFound, kInvalidParameter, kAccessDenied),
// the caller's working folder, signal settings and descriptors as they were.
bool ReplaceProcessImage(const StartInfo& info);

struct ProcessEntry {
    uint32_t pid = 0;
    uint32_t parentPid = 0;
    std::string exeName;  // file name of the program ("KLauncher"); from /proc/<pid>/exe, else comm
    std::string exePath;  // full path when readable, else empty
};

// Every process we can see.
std::vector<ProcessEntry> ListProcesses();

// Processes whose program file name equals `exeName` without regard to
// case (a trailing ".exe" on either side is ignored); with `parentPid`,
// only its children.
std::vector<ProcessEntry> FindProcesses(std::string_view exeName, std::optional<uint32_t> parentPid = {});

// Files a process has mapped as code: the program first, then its shared
// libraries in address order. Empty when the process cannot be read.
std::vector<std::string> ListModules(uint32_t pid);

uint32_t CurrentProcessId();

// The user id a process runs as (its real user, from /proc); nullopt when
// the process is gone or cannot be seen. CurrentUserId: the user this
// process acts as (its effective id, root under a set-uid start).
std::optional<uint32_t> ProcessOwner(uint32_t pid);
uint32_t CurrentUserId();
// Whether the process runs as the user this process acts as: the one rule
// for programs that end or restart other processes (another user's, also
// a user's when this runs as root, are left alone). A gone process is not.
bool IsOwnProcess(uint32_t pid);

// Opens a document or URL with the desktop's handler (xdg-open), without
// waiting for it. False when the handler cannot be started.
bool OpenDocument(const std::string& pathOrUrl);

}  // namespace plat
