// klportal_setup: the demo portal's game installer. Started without a
// command line from the launcher's download folder, it reads "setup.txt"
// beside itself:
//   target=<folder>     where the game goes (made with its parents)
//   program=<name>      the game program to copy there
//   from=<name>         the file beside the installer that is the game
//   relaunch=1          first start a copy of itself and wait for it (as
//                       installers that unpack themselves do)
//   unzip=<name>        an archive beside the installer unpacked into the
//                       target (confined to it)
//   window_ms=<n>       how long its window stays (default 600)
// It shows one top-level window while it works.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "plat/module.h"
#include "plat/process.h"
#include "plat/window.h"
#include "plat/zip.h"
#include "plat/confined.h"
#include "toolargs/ToolArgs.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const toolargs::Tool tool{"klportal_setup",
                              "usage: klportal_setup [--child]\n"
                              "The demo portal's game installer: reads \"setup.txt\" beside itself\n"
                              "(target=, program=, from=, relaunch=1, unzip=, window_ms=) and shows a window\n"
                              "while it works. --child: the copy a relaunching installer starts.\n"};
    toolargs::HandleStandard(tool, argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) != "--child") {
            return toolargs::IsOption(argv[i]) ? toolargs::UnknownOption(tool, argv[i])
                                               : toolargs::UsageError(tool, std::string("unexpected ") + argv[i]);
        }
    }
    const fs::path self = plat::ModulePathFromAddress(reinterpret_cast<const void*>(&main));
    std::map<std::string, std::string> cfg;
    std::ifstream in(self.parent_path() / "setup.txt");
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t eq = line.find('=');
        if (eq != std::string::npos) cfg[line.substr(0, eq)] = line.substr(eq + 1);
    }
    const bool child = argc > 1 && std::string(argv[1]) == "--child";
    if (cfg["relaunch"] == "1" && !child) {
        plat::StartInfo info;
        info.application = self.string();
        info.commandLine = plat::JoinCommandLine({self.string(), "--child"});
        auto copy = plat::Process::Start(info);
        if (!copy) return 2;
        copy->Wait(plat::wait::kInfinite);
        return 0;
    }
    plat::RegisterWindowClass("KLSetupWindow", [](plat::Hwnd h, uint32_t m, uintptr_t w, intptr_t l) {
        return plat::DefWindowProc(h, m, w, l);
    });
    plat::CreateParams params;
    params.className = "KLSetupWindow";
    params.title = "Game setup";
    const plat::Hwnd window = plat::CreateWindow(params);
    int rc = 0;
    if (!cfg["target"].empty() && !cfg["unzip"].empty()) {
        std::error_code ec;
        fs::create_directories(cfg["target"], ec);
        auto reader = plat::zip::Reader::Open(self.parent_path() / cfg["unzip"]);
        auto folder = plat::confined::Folder::Open(cfg["target"]);
        if (!reader || !folder || reader->ExtractAll(folder, {}).error != plat::zip::Error::kNone) rc = 4;
        if (!cfg["program"].empty()) {
            fs::permissions(fs::path(cfg["target"]) / cfg["program"], fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    if (!cfg["target"].empty() && !cfg["program"].empty() && !cfg["from"].empty()) {
        std::error_code ec;
        fs::create_directories(cfg["target"], ec);
        const fs::path game = fs::path(cfg["target"]) / cfg["program"];
        fs::copy_file(self.parent_path() / cfg["from"], game, fs::copy_options::overwrite_existing, ec);
        if (ec) rc = 3;
        fs::permissions(game, fs::perms::owner_all, fs::perm_options::add, ec);
    }
    const int windowMs = cfg["window_ms"].empty() ? 600 : std::stoi(cfg["window_ms"]);
    std::this_thread::sleep_for(std::chrono::milliseconds(windowMs));
    plat::DestroyWindow(window);
    return rc;
}
