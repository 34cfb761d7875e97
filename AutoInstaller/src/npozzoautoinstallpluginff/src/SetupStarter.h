// CSetupStarter: starts ozzoSetup for one scriptable peer and follows the
// status codes it posts to the starter's hidden window.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plat/process.h"
#include "plat/window.h"

namespace npozzo {

// The status of a setup that ended without telling its end.
inline constexpr int16_t kStatusKilled = 103;
// The status of a setup that found another setup run under way and ended at
// once, changing nothing (ozzoSetup's exit code kSetupExitAnotherRun): the
// setup's own "ended early" status, final for every page, rather than 103,
// which tells a page that the setup crashed or was killed.
inline constexpr int16_t kStatusAnotherRun = 101;
inline constexpr uint32_t kSetupExitAnotherRun = 4;

// The folders the page's path macros name (Windows-style texts).
struct MacroFolders {
    std::string programs;    // with "\"
    std::string windows;     // without
    std::string system;      // with "\"
    std::string desktop;     // with "\"
    std::string downloaded;  // with "\"
    std::string firefox;     // without
    std::string commonAppData;  // with "\"
};
MacroFolders FindMacroFolders();

// Expands a page's path: upper case, each macro's first occurrence replaced,
// the first "/" turned to "\". nullopt (invalid argument) unless the path
// starts with one of the macros and holds no ".." (a page may look only at
// the folders the macros name; on Windows any local file could be probed).
std::optional<std::string> ExpandPagePath(std::string_view path, const MacroFolders& folders);

// "a,b,c,d" into the two version words (blanks around a field ignored).
void ParseVersionText(std::string_view text, uint32_t* high, uint32_t* low);
// Six fields "year,month,day,hour,minute,second"; false unless all six read.
bool ParseTimeText(std::string_view text, int fields[6]);

// The version text of a file ("%d,%d,%d,%d"), else its local last-write
// time ("%d,%d,%d,%d,%d,%d"): kOk with the text; kUnexpected when there is
// no version and the time cannot be read; kOk without text when the file
// cannot be read at all. The path comes from a page: one off the drives is
// kInvalidArg.
uint32_t FileVersionText(const std::string& path, std::optional<std::string>* text);

class CSetupStarter {
public:
    CSetupStarter();
    ~CSetupStarter();
    CSetupStarter(const CSetupStarter&) = delete;
    CSetupStarter& operator=(const CSetupStarter&) = delete;

    void SetArgument(std::string argument) { argument_ = std::move(argument); }
    int16_t LaunchSetup();
    int16_t LaunchSetupAndWait();
    int16_t GetInstallStatus();
    int32_t option = 0;

    const MacroFolders& folders() const { return folders_; }
    plat::Hwnd window() const { return window_; }

    // The program started: ozzoSetup in the system folder.
    static std::string SetupProgram();

private:
    static intptr_t WindowProc(plat::Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
    void Handle(uint32_t message, uintptr_t wParam, intptr_t lParam);
    // Handles this window's queued 1026 and 1027 in order, up to the first
    // 1027; true when one was taken.
    bool TakeQueued();
    // Whether the ended process said by its exit code that another setup run
    // was under way (it posts nothing then); the status becomes
    // kStatusAnotherRun.
    bool EndedForAnotherRun();

    MacroFolders folders_;
    std::optional<std::string> argument_;
    int status_ = 0;
    int percent_ = 0;
    bool running_ = false;
    std::unique_ptr<plat::Process> process_;
    // When the process was first seen ended without its 1027.
    std::optional<std::chrono::steady_clock::time_point> endSeen_;
    plat::Hwnd window_ = 0;
};

}  // namespace npozzo
