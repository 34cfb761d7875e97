// klcore_demo: the launcher's start-up road without a window. Reads the
// launch argument (with the launcher's leading options), fetches and reads
// the launcher script, brings the common modules up to date, binds the
// portal libraries, sends the position log "220" and prints the game
// argument the game would be started with.
//
//   klcore_demo [-n] [-p file | -c file] "pelmora://x?k22e=G&k3e=u&klii=http://host/s&pub10e=514"
//
// Script hosts and the script key are the launcher's registry settings.
#include <cstdio>
#include <string>
#include <vector>

#include "klcore/KLArgParser.h"
#include "klcore/KLLog.h"
#include "klcore/KLPortalBinding.h"
#include "klcore/LaunchScript.h"
#include "toolargs/ToolArgs.h"

int main(int argc, char** argv) {
    const toolargs::Tool tool{
        "klcore_demo",
        "usage: klcore_demo [-n] [-u] [-f FILE | -p FILE | -c FILE] LAUNCH_ARGUMENT\n"
        "The launcher's start-up road without a window: reads the launch argument\n"
        "(\"pelmora://x?k22e=GAME&k3e=USER&klii=http://host/s&pub10e=514\"), fetches and reads\n"
        "the launcher script, brings the common modules up to date (not with -n), binds the\n"
        "portal libraries and prints the game argument. -p/-c read the script from a plain\n"
        "or cipher file, -f the launch argument from a file. The log is the launcher's\n"
        "(its path is printed last). Exit codes: 0 done, 1 failure, 2 usage.\n"};
    toolargs::HandleStandard(tool, argc, argv);
    // The launcher's leading options come first; the launch argument ends them.
    for (int i = 1; i < argc; ++i) {
        const std::string item = argv[i];
        if (item == "-f" || item == "-p" || item == "-c") {
            ++i;
        } else if (item != "-n" && item != "-u") {
            if (toolargs::IsOption(item)) return toolargs::UnknownOption(tool, item);
            break;
        }
    }
    std::vector<std::string> items(argv + 1, argv + argc);
    CKLArgParser parser;
    if (parser.PrepareTempFolder(false) != 7) return toolargs::Fail(tool, "the temporary folder cannot be made");
    int result = parser.ParseCommandLine(items);
    if (result != 0) {
        kl::WriteLog("[ERROR] Argument Parsing error.");
        // Which key is missing, which file or address could not be read.
        return toolargs::Fail(tool, parser.Failure().empty() ? "the launch argument cannot be used (error " +
                                                                   std::to_string(result) + ")"
                                                             : parser.Failure());
    }
    std::printf("game code: %s\nmember id: %s\nservice code: %d\nscript: %s\n", parser.GameCode().c_str(),
                parser.MemberId().c_str(), parser.ServiceCode(), parser.Script()->GameName().c_str());
    if (!parser.NoCommonModules()) {
        result = parser.Initialize();
        if (result != 0) {
            kl::WriteLog("[ERROR] Common Module does not set.");
            return toolargs::Fail(tool, "the common modules or portal libraries cannot be set up (error " +
                                            std::to_string(result) + "); the log says why: " + kl::LogPath());
        }
    }
    std::printf("position log 220: %d\n", parser.Binding()->SendPositionLog("220"));
    std::string argument;
    parser.Script()->ExpandGameArgument(&argument);
    std::printf("game argument: %s\n", argument.c_str());
    std::printf("log: %s\n", kl::LogPath().c_str());
    return 0;
}
