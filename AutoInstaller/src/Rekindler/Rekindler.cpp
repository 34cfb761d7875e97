#include "Rekindler.h"

#include <filesystem>
#include <memory>

#include "plat/errors.h"
#include "plat/host.h"
#include "plat/paths.h"
#include "plat/process.h"

namespace rekindler {

namespace {

// Why the program at `exe`, running as `pid`, could not be started again
// ("" when it can), judged by the start's own look-up and test
// (plat::ProgramFile): the file it would run must be the running program's
// file, and one whose contents exec accepts (plat::ExecFormatProblem). (A
// check of the file and its run bit alone passed "/x/rk\y/prog", whose
// backslash the start once read as a separator, and a text with a run bit:
// the program was ended and could not be started again.) The path is the
// one the system gives for the running program: a host path.
std::string CannotStart(const std::string& exe, uint32_t pid) {
    std::error_code ec;
    const std::filesystem::path path(exe);
    if (!std::filesystem::is_regular_file(path, ec)) return "its program file " + exe + " is gone";
    const std::filesystem::path started = plat::ProgramFile(exe);
    if (started.empty() && plat::GetLastError() == plat::err::kAccessDenied) {
        // Its run bit was taken away while it ran: exec would refuse it.
        return "its program file " + exe + " may not be run by this user (it lacks the permission to run it)";
    }
    if (started.empty()) return "its program file " + exe + " cannot be started from there";
    if (!std::filesystem::equivalent(started, path, ec)) {
        return "its program file " + exe + " cannot be started from there (a start would run " + started.string() +
               ")";
    }
    if (std::string problem = plat::ExecFormatProblem(started, pid); !problem.empty()) {
        return "its program file " + exe + " " + problem;
    }
    return {};
}

}  // namespace

bool RestartProcessByName(const std::string& name, std::string* why) {
    const uint32_t self = plat::CurrentProcessId();
    bool passedOver = false;
    std::string unreadable;
    for (const plat::ProcessEntry& entry : plat::FindProcesses(name)) {
        if (entry.pid == self) continue;
        // Another user's program is never ended nor started again as this
        // user (on Windows it ran as whoever started the restarter): it is
        // passed over, and the search goes on for this user's own.
        if (!plat::IsOwnProcess(entry.pid)) {
            passedOver = true;
            continue;
        }
        // One whose file cannot be read is passed over too: a copy that has
        // ended and was not reaped yet has none, and the live program may
        // come after it (the search ended at it before).
        if (entry.exePath.empty()) {
            std::unique_ptr<plat::Process> copy = plat::Process::Open(entry.pid);
            const bool ended = !copy || copy->Wait(0) == plat::wait::kObject0;
            if (!ended && unreadable.empty()) unreadable = "its program file cannot be read (process " +
                                                           std::to_string(entry.pid) + ")";
            continue;
        }
        // The folder first: the start's look-up uses a host path there as it is.
        plat::AddHostFolder(std::filesystem::path(entry.exePath).parent_path());
        // A program that could not be started again is not ended (on
        // Windows it was ended first and then stayed closed).
        if (std::string reason = CannotStart(entry.exePath, entry.pid); !reason.empty()) {
            if (why) *why = "nothing was ended: " + reason;
            return false;
        }
        std::unique_ptr<plat::Process> process = plat::Process::Open(entry.pid);
        if (!process || !process->Terminate(0)) {
            if (why) *why = "it could not be ended";
            return false;
        }
        process->Wait(plat::wait::kInfinite);
        plat::StartInfo info;
        info.application = entry.exePath;
        info.commandLine = plat::QuoteArgument(entry.exePath);
        info.newProcessGroup = true;
        if (plat::Process::Start(info) != nullptr) return true;
        if (why) *why = "it was ended but " + entry.exePath + " could not be started again";
        return false;
    }
    // A live program of this user that could not be read was not restarted.
    if (!unreadable.empty()) {
        if (why) *why = "nothing was ended: " + unreadable;
        return false;
    }
    // Only another user's ran: this user's restart did not happen.
    if (passedOver && why) *why = "only another user's program of that name runs";
    return !passedOver;
}

std::string FailureText(const std::string& name) {
    // Built whole, whatever the name's length (the Windows build cut it to 300 bytes).
    return "Failure to Restart " + name + "\nPlease Restart " + name + " manually.";
}

}  // namespace rekindler
