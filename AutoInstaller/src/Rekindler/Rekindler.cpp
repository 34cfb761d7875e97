#include "Rekindler.h"

#include <unistd.h>

#include <filesystem>
#include <memory>

#include "plat/errors.h"
#include "plat/paths.h"
#include "plat/process.h"

namespace rekindler {

namespace {

// Why the program at `exe` could not be started again ("" when it can).
// The path is the one the system gives for the running program: a host
// path, started as it is (never read as a path on drive C).
std::string CannotStart(const std::string& exe) {
    if (exe.empty()) return "its program file cannot be read";
    std::error_code ec;
    const std::filesystem::path path(exe);
    if (!std::filesystem::is_regular_file(path, ec)) return "its program file " + exe + " is gone";
    if (::access(path.c_str(), X_OK) != 0) return "its program file " + exe + " cannot be run";
    return {};
}

}  // namespace

bool RestartProcessByName(const std::string& name, std::string* why) {
    const uint32_t self = plat::CurrentProcessId();
    bool passedOver = false;
    for (const plat::ProcessEntry& entry : plat::FindProcesses(name)) {
        if (entry.pid == self) continue;
        // Another user's program is never ended nor started again as this
        // user (on Windows it ran as whoever started the restarter): it is
        // passed over, and the search goes on for this user's own.
        if (!plat::IsOwnProcess(entry.pid)) {
            passedOver = true;
            continue;
        }
        // A program that could not be started again is not ended (on
        // Windows it was ended first and then stayed closed).
        if (std::string reason = CannotStart(entry.exePath); !reason.empty()) {
            if (why) *why = "nothing was ended: " + reason;
            return false;
        }
        plat::AddHostFolder(std::filesystem::path(entry.exePath).parent_path());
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
    // Only another user's ran: this user's restart did not happen.
    if (passedOver && why) *why = "only another user's program of that name runs";
    return !passedOver;
}

std::string FailureText(const std::string& name) {
    // Built whole, whatever the name's length (the Windows build cut it to 300 bytes).
    return "Failure to Restart " + name + "\nPlease Restart " + name + " manually.";
}

}  // namespace rekindler
