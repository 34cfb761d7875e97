// The pre-starters: ozzoPreStarter2 (for the game starter) and
// ozzoPreNotify2 (for the notifier). A portal page starts one; it applies the
// copy of its program that an earlier run downloaded, starts the program
// with the page's text, writes the elevation-policy keys, and downloads a
// newer copy for the next run when the server has one.
//
// Copies: installed "<application data>\ozzogame\<program>", fallback
// "<Windows>\Downloaded Program Files\<program>", downloaded "<internet
// cache>\<program>" (hidden), with the server's version file beside it.
// Our programs carry no ".exe" here (the Windows build's names had it).
//
// Trust: every fetch goes through the checked fetch with the update-host
// allow-list; a base address from the command line ("launcherurl=") counts
// only when the allow-list accepts it; a copy is applied only when it
// carries a version stamp and its version is above the installed one (or
// the alpha switch asks), and only after its download ended cleanly with
// the announced length; it replaces the installed copy by an atomic rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plat/version.h"

namespace prestart {

// What differs between the two programs.
struct Target {
    bool notifier = false;
    std::string program;        // file name of the program it starts
    std::string versionFile;    // the server's version file
    std::string serverFolder;   // "<base>/<serverFolder>/<file>"
    std::string programAgent;   // agent of the program download
    std::string versionAgent;   // agent of the version-file download
    std::string policyKeys[2];  // elevation-policy subkeys: fallback folder, install folder
    std::string name;           // in log texts: "ozzostarter" / "ozzonotify"
};
Target PreStarterTarget();
Target PreNotifierTarget();

inline constexpr char kSettingsKey[] = "Software\\Pelmora.Com\\PreStart";
inline constexpr char kElevationPolicyKey[] = "SOFTWARE\\Microsoft\\Internet Explorer\\Low Rights\\ElevationPolicy";

// Values under HKCU kSettingsKey (built-in defaults when missing):
// "RealBaseUrl", "AlphaBaseUrl", "MarkerFolder" (the debug-log switch).
struct Settings {
    std::string realBase = "https://cdn.ozzo.com/tarvikusa/games/common";
    std::string alphaBase = "https://alpha.ozzo.com/gamedownload/dist";
    std::string markerFolder = "c:\\_dumovar";
};
Settings ReadSettings();

// The version file: four decimal numbers "a.b.c.d" (leading blanks and a
// line end allowed). nullopt for anything else or a part above 65535.
std::optional<plat::FileVersion> ParseVersionFile(std::string_view text);
// a above b: high halves first, then low halves.
bool VersionAbove(const plat::FileVersion& a, const plat::FileVersion& b);

class PreStarter {
public:
    // commandLine: the process's own (arguments joined by blanks).
    PreStarter(Target target, std::string commandLine, Settings settings = ReadSettings());

    // The steps; always 1 (the Windows build's result). What failed, if
    // anything, is in Failure() afterwards.
    int Run();
    // "what failed: why" of the first step that failed, or "" when every
    // step went through (a current copy needs no download).
    const std::string& Failure() const { return failure_; }

    bool alpha() const { return alpha_; }
    const std::string& baseUrl() const { return base_; }

    void ApplyPendingUpdate();
    int StartTargetProgram();  // 0 or -9
    bool RegisterElevationPolicy();
    int CheckTargetVersion();  // 0 download, 1 current, -4 / -5 errors
    int DownloadVersionFile();  // 0 or -4
    int DownloadTargetProgram();  // 0, -6 or -7

    // Local paths.
    std::string InstallFolder() const;
    std::string InstalledCopy() const;
    std::string FallbackCopy() const;
    std::string DownloadedCopy() const;
    std::string VersionFilePath() const;
    std::string LogPath() const;
    std::filesystem::path MarkerFolder() const;

    // PreLog: a line to the log when the marker folder exists.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    std::string ServerUrl(const std::string& file) const;

    Target target_;
    std::string commandLine_;
    Settings settings_;
    bool alpha_ = false;
    std::string base_;
    bool logStarted_ = false;
    std::string failure_;

    void Fail(std::string what);
    // Why a fetch of url failed: the policy's refusal, else a pointer to the log.
    std::string FetchFailure(const std::string& url) const;
};

}  // namespace prestart
