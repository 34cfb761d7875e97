// CDivuvez: what the divuvez program does from start to end.
//
// StartSolvane (command line without the program name):
//   1. single instance: the named mutex "Solvane_Duplication"; a second
//      start brings the "solvaneuimain" window forward and ends (0x11000);
//   2. the current folder becomes the program's folder;
//   3. HKCU "Software\PelDrovan\Solvane" "Path" := the program's path;
//   4. running as the update copy "divuvezupdate": take the program's place
//      and run it (UpdateSelf);
//   5. the update list URL: "-updateurl:", else the settings file's
//      "updateurl", else the built-in one; its host must be on the allow-list
//      (HKCU "Software\PelDrovan\Solvane" "UpdateHosts", default the portal
//      hosts) and it must be https unless "AllowPlainHttp" is 1, else 137;
//      the list and every file are fetched under the same policy, redirect
//      hops included (a refusal is a failed download, logged "REFUSED:");
//   6. the framework update (UpdateSolvane); a new own copy makes the
//      program replace its image with "divuvezupdate" (ExecuteSelf);
//   7. crash reporting (PelReportInit of PelReportForClient beside the
//      program, when there);
//   8. the runtime host: export 1 of "SolvaneRuntime.DLL" with the command
//      line, which returns when the framework has closed.
// Every step returns a code of DivuvezCodes.h. The program's image is
// replaced (never a second process): each image takes the mutex afresh.
//
// Files come from the update list's server only; downloaded libraries and
// the program's new copy are loaded or run by full path from their folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DivuvezCodes.h"
#include "DivuvezOptions.h"
#include "StartLog.h"
#include "UpdateList.h"
#include "plat/checkedfetch.h"
#include "plat/confined.h"
#include "plat/inet.h"
#include "plat/namedmutex.h"

namespace divuvez {

inline constexpr char kMutexName[] = "Solvane_Duplication";
inline constexpr char kUiWindowClass[] = "solvaneuimain";
inline constexpr char kProgramName[] = "divuvez";
inline constexpr char kUpdateCopyName[] = "divuvezupdate";
inline constexpr char kSettingsKey[] = "Software\\PelDrovan\\Solvane";
inline constexpr char kPathValue[] = "Path";
// Hosts that may serve the update list and its files, separated by ',', ';'
// or blanks; a name covers its subdomains. Beside it "AllowPlainHttp" and
// "CAFile" (plat::fetch::UpdatePolicy).
inline constexpr char kUpdateHostsValue[] = "UpdateHosts";
inline constexpr char kDefaultUpdateHosts[] = "pelmora.com,ozzo.com";
inline constexpr char kDefaultSettingsFile[] = "Solvane.xml";
inline constexpr char kDefaultListUrl[] =
    "https://cdn.ozzo.com/tarvikusa/games/arcade/drovan/klii/solvane/solvaneupdate.xml";
inline constexpr size_t kMaxListUrlLength = 2048;
inline constexpr char kUserAgent[] = "Drovan";
inline constexpr char kRuntimeLibrary[] = "SolvaneRuntime.DLL";
inline constexpr char kReportLibrary[] = "PelReportForClient.dll";
inline constexpr char kFailureCaption[] = "ozzo DIVUVEZ";

// "Failed to update DIVUVEZ. Please try again.[%x]".
std::string FailureText(uint32_t code);
// A box text with the reason on a line of its own (none: the text alone).
std::string WithReason(const std::string& text, const std::string& reason);

class CDivuvez {
public:
    // `programPath`: the running program's file (tests place a stand-in).
    explicit CDivuvez(std::filesystem::path programPath);
    virtual ~CDivuvez();
    CDivuvez(const CDivuvez&) = delete;
    CDivuvez& operator=(const CDivuvez&) = delete;

    uint32_t StartSolvane(const std::string& commandLine);

    // The steps, for StartSolvane and for tests.
    uint32_t GetUpdateInfoFromXML(const std::string& commandLine);
    uint32_t UpdateSolvane();
    uint32_t UpdateSelf();
    uint32_t ExecuteSelf();
    uint32_t ExecuteSolvane();
    void StartCrashReporting();

    // Why the last failing step failed, in words ("cannot fetch the update
    // list URL: reason"), where the code alone does not say; else empty.
    const std::string& Cause() const { return cause_; }
    UpdateMode Mode() const { return mode_; }
    const std::string& ListUrl() const { return listUrl_; }
    const std::filesystem::path& ProgramDir() const { return programDir_; }
    bool RunningAsUpdateCopy() const;
    // Why the last fetch that failed did (the checked fetch's message: a
    // refusal, a TLS failure with its cause, an HTTP status); empty when none did.
    const std::string& FetchFailure() const { return fetchFailure_; }
    // The same for the user's box, in words: what could not be fetched and
    // why ("The update list could not be fetched: The server certificate is
    // not trusted."), without the transfer library's own text (that goes to
    // the log and standard error); empty when no fetch failed.
    const std::string& FetchFailureInWords() const { return boxReason_; }
    // True when the single-instance lock could not be made (Cause() says
    // why): StartSolvane then returned kAlreadyRunning without another copy.
    bool LockFailed() const { return lockFailed_; }

protected:
    // Replaces the process image with `program` and `commandLine` (the whole
    // line, program first). Returns only on failure.
    virtual bool ReplaceImage(const std::filesystem::path& program, const std::string& commandLine);

private:
    struct Entry {
        std::string url;        // file URL without ".zip"
        std::string name;
        FolderPlace place;
        std::filesystem::path folder;  // for messages and loading
        bool registerIt = false;
    };

    plat::confined::Folder OpenPlace(const FolderPlace& place, bool create) const;
    uint32_t DownloadList(std::string* text);
    // Downloads url into file under the update policy; a refusal is logged.
    bool Fetch(const std::string& url, const std::filesystem::path& file);
    void LogRefusal(const std::string& url, const std::string& why);
    // Logs a failed fetch with its reason and keeps the reason for the box.
    void NoteFetchFailure(const plat::inet::DownloadResult& result, const char* what);
    uint32_t FetchOwnCopy(const UpdateListFile& file, const std::string& url);
    uint32_t InstallEntry(const Entry& entry, size_t index);
    uint32_t RegisterLibrary(const std::filesystem::path& path);
    void BringOtherCopyForward();

    std::filesystem::path programPath_;
    std::filesystem::path programDir_;
    std::string commandLine_;
    UpdateMode mode_ = UpdateMode::kSame;
    std::string listUrl_;
    std::unique_ptr<plat::NamedMutex> mutex_;
    plat::inet::Session session_;
    plat::fetch::Policy policy_;  // read with the list URL: the list and its files
    StartLog log_;
    std::string fetchFailure_;
    std::string boxReason_;
    std::string cause_;
    bool lockFailed_ = false;
};

// The failure box ("ozzo DIVUVEZ", OK) for a code without the success bit,
// with the reason of a failed fetch on a line of its own; nothing for any
// other code.
void ShowResult(uint32_t code, const std::string& reason = {});

// The program's entry: StartSolvane, then ShowResult; a failure's cause,
// when known, also goes to standard error. The program's exit code: 0, or
// 1 when the start failed (the box was shown); a second start that brought
// the running copy forward counts as done.
int DivuvezMain(const std::string& commandLine);

}  // namespace divuvez
