#include "ozzowendway/CommandLine.h"

#include <cstdlib>

#include "klcore/KLArgParser.h"
#include "ozzopatch/PatchUtil.h"
#include "plat/process.h"

namespace ozzo {

bool FindGameStringValue(std::string_view text, std::string_view key, size_t maxLength, std::string* value) {
    value->clear();
    const size_t colon = kl::FindItemKey(text, key, ':');
    const size_t equals = kl::FindItemKey(text, key, '=');
    const size_t at = std::min(colon, equals);
    if (at == std::string_view::npos) return false;
    const size_t eq = text.find('=', at + key.size());
    if (eq == std::string_view::npos) return false;
    size_t end = text.find('&', eq + 1);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view found = text.substr(eq + 1, end - eq - 1);
    if (found.empty() || found.size() > maxLength) return false;
    *value = std::string(found);
    return true;
}

bool WendwayCommandLine::Parse(std::string_view commandLine) {
    line = std::string(commandLine.substr(0, kMaxCommandLine));
    if (line.empty()) return false;
    const std::vector<std::string> args = plat::SplitCommandLine(line);
    std::string gameString;
    for (size_t i = 3; i < args.size(); ++i) gameString += (i > 3 ? " " : "") + args[i];
    return ParseGameString(gameString);
}

bool WendwayCommandLine::ParseGameString(std::string_view gameString) {
    if (!FindGameStringValue(gameString, "k22e", kMaxGameCode, &gameCode)) return false;
    // The code names files in several folders: on Windows it was joined in
    // unchecked.
    if (!IsValidGameCode(gameCode)) {
        WriteLog("[ParseWendwayCommandLine]Game code refused [%s]: not 1 to 31 letters, digits or _",
                 LogSafe(gameCode).c_str());
        gameCode.clear();
        return false;
    }
    ToLowerInPlace(&gameCode);
    if (!FindGameStringValue(gameString, "k3e", kMaxMemberId, &memberId)) return false;
    if (!FindGameStringValue(gameString, "klii", kMaxPatchUrl, &patchUrl)) return false;
    std::string env;
    environment = FindGameStringValue(gameString, "m2e", 32, &env) ? std::atoi(env.c_str()) : 0;
    return true;
}

plat::Hwnd FindDrovanWnd(std::string_view commandLine) {
    const std::vector<std::string> args = plat::SplitCommandLine(commandLine);
    if (args.size() < 2 || args[1].empty() || args[1].size() > 10) return 0;
    uint64_t n = 0;
    for (char c : args[1]) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n > 0xFFFFFFFFull ? 0 : static_cast<plat::Hwnd>(n);
}

std::string CommandLineFromArgv(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return plat::JoinCommandLine(args);
}

}  // namespace ozzo
