// process: the user a process runs as, for callers that may act only on
// their own user's programs.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "plat/process.h"

namespace plat {

std::optional<uint32_t> ProcessOwner(uint32_t pid) {
    // The "Uid:" line gives real, effective, saved and file-system ids; the
    // real one is whose program it is (a set-uid program stays its user's).
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        uint32_t real = 0;
        if (fields >> real) return real;
        return std::nullopt;
    }
    return std::nullopt;
}

uint32_t CurrentUserId() { return static_cast<uint32_t>(::geteuid()); }

bool IsOwnProcess(uint32_t pid) { return ProcessOwner(pid) == CurrentUserId(); }

}  // namespace plat
