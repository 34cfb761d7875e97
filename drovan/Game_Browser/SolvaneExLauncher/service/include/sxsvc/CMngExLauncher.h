// The launch service's manager and what it owns: the launch thread with its
// install and update wizards, the patcher-message windows and the add-on
// calls. The manager's hidden message-only window runs on the service
// thread; close (1145) and cancel (1146) are sent to it by the receiver.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plat/file.h"
#include "plat/window.h"
#include "sxcore/CWrapperAuth.h"
#include "sxsvc/AddOnCalls.h"
#include "sxsvc/PatcherRecords.h"

class CxDocument;
class CObjectGame;
class CMngExLauncher;
class CMngExLauncherMessage;
struct ModuleEntry;
namespace sxdl {
class I_Download;
}

namespace sx {
inline constexpr uint32_t kMsgClose = 1145;   // WM_USER + 121
inline constexpr uint32_t kMsgCancel = 1146;  // WM_USER + 122
// Settings under HKCU "Software\PelDrovan\Solvane".
inline constexpr char kInstallerWatchValue[] = "InstallerWatchMinutes";  // default 60
// The NetChecker of a P2P installer download, by site; the defaults are the
// launcher's (address ":" 10105).
inline constexpr char kNetCheckerSite1Value[] = "NetCheckerSite1";
inline constexpr char kNetCheckerSite2Value[] = "NetCheckerSite2";
inline constexpr char kNetCheckerSite1Default[] = "203.0.113.10:10105";
inline constexpr char kNetCheckerSite2Default[] = "203.0.113.20:10105";
}  // namespace sx

// A hidden window that turns patcher records into UI progress and keeps the
// patcher's final result.
class CExMsgWnd {
public:
    CExMsgWnd(CxDocument* document, CMngExLauncherMessage* messages, CMngExLauncher* owner);
    ~CExMsgWnd();
    bool Create(plat::Hwnd parent);
    void SafeCreate(plat::Hwnd parent);
    void Destroy();
    plat::Hwnd Handle() const { return hwnd_; }
    sx::PatcherRecordHandler& Records() { return records_; }

private:
    plat::Hwnd hwnd_ = 0;
    uint32_t thread_ = 0;
    sx::PatcherRecordHandler records_;
};

class CExUpdateWizard {
public:
    static constexpr int kUpdated = 1, kErrStart = -3010, kErrFailed = -3012, kErrCancelled = -3013;

    CExUpdateWizard(CxDocument* document, CMngExLauncherMessage* messages, CMngExLauncher* owner);
    bool Create(plat::Hwnd parent);
    void Cancel();
    // Starts the patcher from argv ("<path>" <window> "<game folder>"
    // <arguments split by the Windows rules>) and waits for it. With
    // `checkedFolder` (a local folder the caller has checked) the patcher is
    // the last name of `patcherPath` in that folder and runs there; without
    // it both paths are the program's own host paths.
    int RunWendway(const char* arguments, const char* workingFolder, const char* patcherPath,
                   const char* gameFolder, const std::filesystem::path& checkedFolder = {});
    plat::Hwnd Handle() const { return window_.Handle(); }
    CExMsgWnd& Window() { return window_; }
    // Whether the lock is free (tests).
    bool LockFree();

private:
    CxDocument* document_;
    CExMsgWnd window_;
    std::recursive_mutex lock_;
};

class CExInstallWizard {
public:
    static constexpr int kErrNoUrl = -2001, kErrCreate = -2010, kErrDownload = -2011, kErrRun = -2012,
                         kErrCancelled = -2013, kErrNoNetChecker = -2100;
    // The download folder is a host path that no pick in the folder dialog
    // made: the user is asked to pick it again (the Windows build had no
    // such case: its folders were all Windows paths).
    static constexpr int kErrPickFolder = -2014;

    CExInstallWizard(CxDocument* document, CMngExLauncherMessage* messages);
    ~CExInstallWizard();
    int CreateDownload(CObjectGame* game);
    int DownloadInstaller(CObjectGame* game);
    // `localPath` is a local path the caller has checked (a file beneath
    // the download base: on the drives, or in a folder the user picked).
    int DownloadInstallerFile(const char* url, const char* localPath, const char* gameId);
    // Runs the installer from the download folder. Only a file this
    // launch's download wrote there is made runnable: any other file under
    // the installer's name (the user's own, in a folder they picked) is left
    // as it is, and runs only when it is runnable already.
    int RunInstaller(CObjectGame* game);
    // The cancel of the launch thread: stops a running download.
    void CancelDownload();
    // The installer's local path for a URL: the last path element, a plain
    // name, in the download folder; empty when the URL is refused.
    static std::string LocalInstallerPath(const std::string& downloadBase, const std::string& url);
    // That last path element alone; empty when it is not a plain name.
    static std::string InstallerFileName(const std::string& url);

private:
    static int CancelQuery();
    static void ProgressSingle(uint64_t total, uint64_t done);
    static void ProgressMulti(uint64_t total, uint64_t done);

    CxDocument* document_;
    CMngExLauncherMessage* messages_;
    std::mutex jobLock_;
    std::recursive_mutex downloadLock_;
    sxdl::I_Download* download_ = nullptr;
    int ready_ = 0;
    // The files DownloadInstaller wrote, each with its stamp once written
    // (launch thread only).
    std::vector<std::pair<std::filesystem::path, plat::FileStamp>> written_;
};

class CThreadLauncher {
public:
    CThreadLauncher(CxDocument* document, CMngExLauncherMessage* messages, CMngExLauncher* owner);
    ~CThreadLauncher();
    void Initialize(plat::Hwnd ownerWindow);
    bool GetUsing() const { return using_; }
    int Start(const char* argument);
    int Cancel(bool closing, plat::Hwnd ownerWindow);
    int CheckArgument(const char* argument);
    int ParsePelmora(const char* argument);
    int ParseDrovan(const char* argument);
    int ExecuteWorkflowRpc(const char* event);
    int Install();
    int Update();
    int Finish();
    void Wait();
    CObjectGame* LaunchGame() const { return game_; }
    CExUpdateWizard& UpdateWizard() { return update_; }
    CExInstallWizard& InstallWizard() { return install_; }

private:
    void Execute();
    void EndWithError(int code);
    void EndCancelled();

    CxDocument* document_;
    CMngExLauncherMessage* messages_;
    CMngExLauncher* owner_;
    std::atomic<bool> using_{false};
    CObjectGame* game_ = nullptr;
    CExInstallWizard install_;
    CExUpdateWizard update_;
    std::mutex threadLock_;
    std::thread thread_;
};

class CMngExLauncher {
public:
    static constexpr int kReady = 4096;
    static constexpr int kErrLaunchRunning = -1000;
    static constexpr int kStarted = 1, kErrGameStart = -4001;

    // authFolder: where the sign-in libraries are (empty: the program's folder).
    CMngExLauncher(CxDocument* document, CMngExLauncherMessage* messages, std::filesystem::path authFolder = {});
    ~CMngExLauncher();

    int Initialize();
    // Runs the window's loop until OnClose ends it.
    void RunLoop();
    void ShowErrMsgBox(int code, bool asBox);
    int StartLaunching(const char* gameString);
    int ExecuteXCommand(const char* xcommand);
    int RunGame();
    void AddEnv();
    void DownloadModule(const char* path, const std::vector<ModuleEntry>& modules, const char* gameId);
    void OnClose();
    void OnCancel();
    // The command line of a game start; empty when the executable is not a
    // plain name inside the game folder.
    static std::vector<std::string> GameArgv(const std::string& folder, const std::string& executable,
                                             const std::string& argument);

    plat::Hwnd Window() const { return hwnd_; }
    CThreadLauncher& Launcher() { return launcher_; }
    CWrapperAuth& Auth() { return auth_; }
    sx::AddOnRunner& AddOns() { return addOns_; }
    // Runs a KL2 workflow item (library call or program).
    int RunRpcItem(CExRpcItem& item, const char* gameId);
    void WaitRpcThreads();

private:
    CxDocument* document_;
    CMngExLauncherMessage* messages_;
    std::recursive_mutex launchLock_;
    CWrapperAuth auth_;
    sx::AddOnRunner addOns_;
    CExMsgWnd patcherWindow_;
    CThreadLauncher launcher_;
    plat::Hwnd hwnd_ = 0;
    std::atomic<bool> looping_{false};
    std::mutex rpcLock_;
    std::vector<std::thread> rpcThreads_;
};
