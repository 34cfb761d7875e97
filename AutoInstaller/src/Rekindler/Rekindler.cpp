#include "Rekindler.h"

#include <memory>

#include "plat/errors.h"
#include "plat/process.h"

namespace rekindler {

bool RestartProcessByName(const std::string& name) {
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
        if (entry.exePath.empty()) return false;
        std::unique_ptr<plat::Process> process = plat::Process::Open(entry.pid);
        if (!process || !process->Terminate(0)) return false;
        process->Wait(plat::wait::kInfinite);
        plat::StartInfo info;
        info.application = entry.exePath;
        info.commandLine = plat::QuoteArgument(entry.exePath);
        info.newProcessGroup = true;
        return plat::Process::Start(info) != nullptr;
    }
    // Only another user's ran: this user's restart did not happen.
    return !passedOver;
}

std::string FailureText(const std::string& name) {
    // Built whole, whatever the name's length (the Windows build cut it to 300 bytes).
    return "Failure to Restart " + name + "\nPlease Restart " + name + " manually.";
}

}  // namespace rekindler
