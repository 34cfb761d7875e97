// Wendway: the standalone patcher (see wendway/Patcher.h). A command line
// it cannot use ends the run as on Windows (the -10001 record to the window
// it names), and then says what is wrong on standard error and exits 2; a
// run that fails says what failed and why there and exits 1.
#include <string>

#include "toolargs/ToolArgs.h"
#include "wendway/Patcher.h"

namespace {

constexpr toolargs::Tool kTool = {
    "Wendway",
    "usage: Wendway WINDOW \"GAME FOLDER\" LIST_URL ARCHIVE_BASE_URL NET_CHECK HKLM|HKCU SUBKEY\n"
    "               CRC32|CHECKSUM CHECK_FLAGS [DRO_RESTORE|DRO_RESTORE_TEST]\n"
    "The standalone patcher: fetches the game's DRO patch list LIST_URL, downloads\n"
    "and applies the archives it names from ARCHIVE_BASE_URL (or restores damaged\n"
    "files), records the new version as DroVersion under ROOT\\SUBKEY, and sends its\n"
    "progress records to the caller's window WINDOW (decimal; -1 for none).\n"
    "CHECK_FLAGS: 1 size, 2 time stamp, 4 checksum. The list and the archives come\n"
    "only from hosts on the update allow-list (HKCU Software\\PelDrovan\\Solvane\n"
    "\"UpdateHosts\").\n"
    "Exit code: 0 the update went through, 1 it failed, 2 a command line it cannot\n"
    "use.\n"};

}  // namespace

int main(int argc, char** argv) {
    toolargs::HandleStandardAlone(kTool, argc, argv);
    // The patcher reads its command line as one text, as it was written:
    // arguments holding a blank (the game folder) come back quoted.
    std::string line;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i > 1) line += ' ';
        if (arg.empty() || arg.find(' ') != std::string::npos)
            line += '"' + arg + '"';
        else
            line += arg;
    }
    wendway::CommandLine parsed;
    std::string wrongRoot;
    const bool usable = wendway::ParseCommandLine(line, &parsed, &wrongRoot);
    std::string failure;
    const int code = wendway::RunPatcher(line, &failure);
    if (usable) {
        // What failed and why, besides the log's lines and the result record.
        if (code != 0) toolargs::Fail(kTool, failure);
        return code;
    }
    // A short line repeats its last item into the slots left, so the root
    // slot may hold anything: what is wrong is the line's length then.
    const int items = argc - 1;
    if (items == 1 && toolargs::IsOption(argv[1])) return toolargs::UnknownOption(kTool, argv[1]);
    if (items > 0 && items < 9) {
        return toolargs::UsageError(kTool, "the command line has " + std::to_string(items) +
                                               " of its ten items (see --help)");
    }
    if (!wrongRoot.empty()) {
        return toolargs::UsageError(kTool, "the registry root \"" + wrongRoot + "\" is neither HKLM nor HKCU");
    }
    return toolargs::UsageError(kTool, "the command line ends before its ten items");
}
