// klportal_setuppage: the demo portal's setup page in a stand-in browser.
// It loads the plug-in npozzoautoinstallpluginff through the plug-in host
// (tools/plugin_host), gives it the setup manager's argument (the update
// list's address and the install mode), starts the setup manager with
// LaunchSetup and reads the install status as the page's script does,
// serving this thread's messages in between (the setup manager posts its
// statuses to the plug-in's hidden window), until the setup has ended.
//
//   klportal_setuppage PLUGIN LIST_URL MODE [SECONDS]
//
// Prints "status <code>: <meaning>" for each status it reads; exit 0 when
// the setup completed (100), 1 otherwise.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "PluginHost.h"
#include "plat/window.h"
#include "toolargs/ToolArgs.h"

namespace {

using namespace npozzo;

std::string XmlText(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// The setup manager's statuses as the plug-in reports them (30 to 39: the
// downloads, 30 plus a tenth of the percent).
std::string Meaning(int status) {
    if (status >= 30 && status <= 39) {
        return "files are downloading (" + std::to_string((status - 30) * 10) + " % or more)";
    }
    switch (status) {
        case 0:
            return "nothing started";
        case 20:
            return "the setup run starts";
        case 21:
            return "the update list is being downloaded";
        case 22:
            return "the update list is being read";
        case 40:
            return "the files are being installed";
        case 90:
            return "the setup is complete; a restart is needed and was declined";
        case 91:
            return "the setup is complete; the computer restarts";
        case 100:
            return "the setup is complete";
        case 101:
            return "the setup ended early (a failure, or cancelled)";
        case 103:
            return "the setup manager ended before it said it was done";
        case 106:
            return "the setup manager could not open its download dialog";
        default:
            return "unknown status";
    }
}

bool Final(int status) {
    return status == 90 || status == 91 || status == 100 || status == 101 || status == 103 || status == 106;
}

}  // namespace

const toolargs::Tool kTool{"klportal_setuppage",
                           "usage: klportal_setuppage PLUGIN LIST_URL MODE [SECONDS]\n"
                           "The demo portal's setup page: loads the plug-in PLUGIN through the plug-in\n"
                           "host, starts the setup manager (the system folder's ozzoSetup) for the update\n"
                           "list LIST_URL and the install mode MODE, and reads its status until the setup\n"
                           "has ended (at most SECONDS, default 300). Prints \"status <code>: <meaning>\";\n"
                           "exit 0 when the setup completed (100), 1 otherwise.\n"};

int main(int argc, char** argv) {
    toolargs::HandleStandard(kTool, argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (toolargs::IsOption(argv[i])) return toolargs::UnknownOption(kTool, argv[i]);
    }
    if (argc != 4 && argc != 5) return toolargs::UsageError(kTool, "needs PLUGIN, LIST_URL and MODE");
    long seconds = 300;
    if (argc == 5) {
        char* end = nullptr;
        seconds = std::strtol(argv[4], &end, 10);
        if (*argv[4] == '\0' || *end != '\0' || seconds <= 0 || seconds > 86400) {
            return toolargs::UsageError(kTool,
                                        std::string("SECONDS must be a number of seconds, not ") + argv[4]);
        }
    }
    pluginhost::PluginHost host;
    if (const std::string error = host.Load(argv[1]); !error.empty()) {
        return toolargs::Fail(kTool, "cannot load the plug-in " + std::string(argv[1]) + ": " + error);
    }
    if (host.Initialize() != kNoError) return toolargs::Fail(kTool, "the plug-in refused to initialise");
    std::printf("plug-in %s\n", host.MimeDescription());
    NPP instance = host.NewInstance();
    IAutoInstallControl* peer = instance ? host.Peer(instance) : nullptr;
    if (!peer) return toolargs::Fail(kTool, "the plug-in gave no scriptable peer");
    struct Release {
        IAutoInstallControl* peer;
        ~Release() { peer->Release(); }
    } release{peer};

    auto status = [&] {
        int16_t out = -1;
        return peer->GetInstallStatus(&out) == kOk ? out : -1;
    };
    int16_t available = 0;
    if (peer->IsPluginAvailable(&available) != kOk || available != 1) {
        return toolargs::Fail(kTool, "the plug-in says it is not available");
    }
    const std::string argument =
        "<PARAM><SOURCE>" + XmlText(argv[2]) + "</SOURCE><MODE>" + XmlText(argv[3]) + "</MODE></PARAM>";
    if (peer->SetInstallArgument(argument.c_str()) != kOk)
        return toolargs::Fail(kTool, "SetInstallArgument failed");
    std::printf("argument %s\n", argument.c_str());
    int16_t launched = -1;
    if (peer->LaunchSetup(&launched) != kOk || launched != 0) {
        return toolargs::Fail(kTool, "LaunchSetup gave " + std::to_string(launched) +
                                         " (the setup manager could not be started from the system folder)");
    }
    std::printf("LaunchSetup: 0 (started)\n");
    std::fflush(stdout);

    // A browser's loop: one message at a time, the page's status query
    // after each and at least every 100 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int last = -2;
    while (std::chrono::steady_clock::now() < deadline) {
        plat::Msg msg;
        if (plat::PeekMessage(&msg)) {
            plat::DispatchMessage(msg);
        } else {
            plat::WaitMessage(100);
        }
        const int now = status();
        if (now == last) continue;
        last = now;
        std::printf("status %d: %s\n", now, Meaning(now).c_str());
        std::fflush(stdout);
        if (Final(now)) break;
    }
    if (!Final(last)) {
        return toolargs::Fail(kTool, "the setup did not end within " + std::to_string(seconds) +
                                         " s (status " + std::to_string(last) + ")");
    }
    if (last != 100) {
        return toolargs::Fail(kTool,
                              "the setup ended with status " + std::to_string(last) + ": " + Meaning(last));
    }
    return toolargs::kOk;
}
