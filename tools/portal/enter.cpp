// klportal_enter: the demo's user at the keyboard. Presses Enter in the
// top-level window of a class (in this state root's windows) every quarter
// second until that window has closed. The starter's start page takes
// Enter as its Start button and ignores it on every other page, so a
// press that comes early or late does nothing.
//
//   klportal_enter CLASS SECONDS
//
// Prints "window <id> of process <pid>" once it found the window and
// "closed" once it has gone. Exit 0 when the window came and went within
// SECONDS, 1 otherwise.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "plat/window.h"
#include "toolargs/ToolArgs.h"

namespace {

constexpr uint32_t kWmChar = 0x0102;
constexpr uintptr_t kEnter = 13;

}  // namespace

const toolargs::Tool kTool{"klportal_enter",
                           "usage: klportal_enter CLASS SECONDS\n"
                           "Presses Enter in the top-level window of class CLASS (among the windows of\n"
                           "the state root PELMORA_ROOT) every quarter second until it has closed.\n"
                           "Prints \"window <id> of process <pid>\" and \"closed\"; exit 0 when the window\n"
                           "came and went within SECONDS, 1 otherwise.\n"};

int main(int argc, char** argv) {
    toolargs::HandleStandard(kTool, argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (toolargs::IsOption(argv[i])) return toolargs::UnknownOption(kTool, argv[i]);
    }
    if (argc != 3) return toolargs::UsageError(kTool, "needs CLASS and SECONDS");
    char* end = nullptr;
    const long seconds = std::strtol(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || seconds <= 0 || seconds > 86400) {
        return toolargs::UsageError(kTool,
                                    std::string("SECONDS must be a number of seconds, not ") + argv[2]);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    plat::Hwnd window = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!window) {
            window = plat::FindWindow(argv[1], nullptr);
            if (window) {
                uint32_t pid = 0;
                plat::GetWindowThreadProcessId(window, &pid);
                std::printf("window %u of process %u\n", window, pid);
                std::fflush(stdout);
            }
        }
        if (window) {
            // A send to a window that has gone fails at once.
            intptr_t result = 0;
            plat::SendMessageTimeout(window, kWmChar, kEnter, 0, 5000, &result);
            if (!plat::IsWindow(window)) {
                std::printf("closed\n");
                return toolargs::kOk;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return toolargs::Fail(kTool, window ? "the window did not close within " + std::to_string(seconds) + " s"
                                        : std::string("no window of class ") + argv[1] + " within " +
                                              std::to_string(seconds) + " s");
}
