// klportal_patcher: a stand-in patcher. Command line: program, the
// launcher's window id, the game folder, the update base. The update base
// picks what it does:
//   "ready"        shows a window, sends progress records and an end
//                  record with 0
//   "error"        the same, ending with -10004 and a closing text
//   "nowindow"     runs for a while without any window and sends nothing
//   "blink"        shows and hides a window a few times, then vanishes
// Its arguments are written to "patcher_args.txt" in the game folder.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "plat/paths.h"
#include "plat/window.h"
#include "toolargs/ToolArgs.h"

namespace {

struct Report {
    char text[160];
    int32_t value;
};

void Send(plat::Hwnd to, uint32_t id, int32_t value, const char* text = "") {
    Report r{};
    std::strncpy(r.text, text, sizeof r.text - 1);
    r.value = value;
    plat::CopyData data;
    data.dwData = id;
    data.cbData = sizeof r;
    data.lpData = &r;
    plat::SendMessage(to, plat::wm::kCopyData, 0, reinterpret_cast<intptr_t>(&data));
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

plat::Hwnd MakeWindow() {
    static bool registered = plat::RegisterWindowClass(
        "KLPatcherWindow", [](plat::Hwnd h, uint32_t m, uintptr_t w, intptr_t l) { return plat::DefWindowProc(h, m, w, l); });
    (void)registered;
    plat::CreateParams p;
    p.className = "KLPatcherWindow";
    p.title = "Patcher";
    return plat::CreateWindow(p);
}

}  // namespace

const toolargs::Tool kTool{"klportal_patcher",
                           "usage: klportal_patcher WINDOW GAME_FOLDER MODE\n"
                           "A stand-in patcher reporting to the launcher window WINDOW (a decimal id).\n"
                           "MODE: ready (progress, then an end record with 0), error (ends with -10004),\n"
                           "nowindow (runs a minute without a window), blink (shows and hides a window).\n"
                           "Its arguments are written to \"patcher_args.txt\" in GAME_FOLDER.\n"};

int main(int argc, char** argv) {
    toolargs::HandleStandard(kTool, argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (toolargs::IsOption(argv[i])) return toolargs::UnknownOption(kTool, argv[i]);
    }
    if (argc < 4) return toolargs::UsageError(kTool, "needs WINDOW GAME_FOLDER MODE");
    char* end = nullptr;
    const unsigned long windowId = std::strtoul(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0') return toolargs::UsageError(kTool, std::string("not a window id: ") + argv[1]);
    const plat::Hwnd launcher = static_cast<plat::Hwnd>(windowId);
    const std::string folder = plat::ResolvePath(argv[2]).string();
    const std::string mode = argv[3];
    {
        std::ofstream out(folder + "/patcher_args.txt", std::ios::trunc);
        for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
    }
    if (mode == "nowindow") {
        Sleep(60000);
        return 0;
    }
    if (mode == "blink") {
        for (int i = 0; i < 3; ++i) {
            plat::Hwnd w = MakeWindow();
            Sleep(40);
            plat::DestroyWindow(w);
            Sleep(40);
        }
        Sleep(60000);
        return 0;
    }
    plat::Hwnd window = MakeWindow();
    // Two files, as a patcher reports them: each file's bar runs to full
    // while the overall bar, the counter and the time left follow, so what
    // the window shows at any moment agrees with itself.
    Send(launcher, 9, 0, "Patching the game");
    const char* files[] = {"data/p.tpk", "data/q.tpk"};
    for (int file = 0; file < 2; ++file) {
        Send(launcher, 54, (2 << 16) | (file + 1));
        Send(launcher, 36, 0, files[file]);
        for (int percent = 0; percent <= 100; percent += 50) {
            const int overall = (file * 100 + percent) / 2;
            Send(launcher, 18, percent);
            Send(launcher, 45, overall);
            Send(launcher, 27, 1500);
            Send(launcher, 31, (100 - overall) * 40);  // 4 s for the whole run
            Sleep(100);
        }
    }
    Send(launcher, 72, 1);
    Sleep(200);
    if (mode == "error") {
        Send(launcher, 63, -10004, "The patch server is closed.");
    } else {
        Send(launcher, 63, 0, "done");
    }
    plat::DestroyWindow(window);
    return 0;
}
