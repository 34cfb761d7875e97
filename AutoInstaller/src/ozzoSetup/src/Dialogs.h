// The frame and the two dialogs of ozzoSetup (see SetupApp.h).
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "ozzosetup/CommandLine.h"
#include "ozzosetup/SetupApp.h"
#include "pelmgr/SetJournal.h"
#include "pelmgr/UpdateList.h"
#include "plat/controls.h"
#include "plat/window.h"

namespace ozzosetup {

class CDlgDownload {
public:
    explicit CDlgDownload(const AppOptions& options) : options_(options) {}
    ~CDlgDownload();

    RunSettings settings;

    bool Create(plat::Hwnd frame);
    void Destroy();
    plat::Hwnd hwnd() const { return hwnd_; }
    // Records the status and posts it to the caller window, when there is one.
    void PostStatus(int status, intptr_t lParam = 0);
    // Whether the run ended with files waiting for a restart it did not start.
    bool RestartPending() const { return restartPending_; }

private:
    intptr_t Proc(plat::Hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
    void Start();
    bool DownloadFileList();
    void Worker();
    void OnDownloadsEnd(bool failed);
    void OnSetupComplete();
    void EndEarly();
    void OpenDisplay();
    void Show(bool shown);
    void UpdateBar();

    const AppOptions& options_;
    plat::Hwnd frame_ = 0;
    plat::Hwnd hwnd_ = 0;
    std::unique_ptr<plat::controls::ControlWindow> form_;
    std::atomic<bool> cancelled_{false};
    pelmgr::SetupContext ctx_;
    pelmgr::UpdateSets sets_;
    std::thread worker_;
    uint64_t position_ = 0;
    uint64_t range_ = 0;
    int lastStatus_ = 0;
    int rebootNeeded_ = 0;
    int restartFirefox_ = 0;
    bool restartPending_ = false;
    // What an earlier run left that stops this one (a roll-back record that
    // could not be finished), or "".
    std::string leftOver_;
};

class CDlgUninstall {
public:
    explicit CDlgUninstall(const AppOptions& options) : options_(options) {}
    ~CDlgUninstall() { Destroy(); }

    bool Create(plat::Hwnd frame);
    void Destroy();
    plat::Hwnd hwnd() const { return hwnd_; }

private:
    intptr_t Proc(plat::Hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
    void OnDialogStart();
    void OpenDisplay();
    void ShowUninstallEnabled();
    void OnOK();
    // Removes the set of the inventory key `key` whole, or nothing of it:
    // "" when it went, else what failed and what is left.
    std::string RemoveSet(const std::string& key);
    void Close();

    const AppOptions& options_;
    plat::Hwnd frame_ = 0;
    plat::Hwnd hwnd_ = 0;
    std::unique_ptr<plat::controls::ControlWindow> form_;
    std::vector<std::string> rows_;
    bool allTicked_ = false;
};

// Uninstall steps, reachable for tests. With a journal each step keeps what
// it changes first (a file's copy, a registry key), so that a set whose
// removal fails goes back whole, also after a kill (pelmgr::SetJournal).
struct UninstallRecord {
    std::string path;
    int unregister = 0;
    int shared = 0;
    std::string classId;
    bool unregistered = false;  // UnregisterFiles unregistered it
};
bool GetFileList(const std::string& setKey, std::vector<UninstallRecord>* list);
bool UnregisterFiles(std::vector<UninstallRecord>* list, pelmgr::SetJournal* journal = nullptr);
// `why` (may be null) gets the file that could not be removed and why. A
// file whose copy the journal cannot keep is not deleted: that fails too.
bool UninstallFiles(const std::vector<UninstallRecord>& list, std::string* why = nullptr,
                    pelmgr::SetJournal* journal = nullptr);
// `why` (may be null) gets why the file was not deleted.
bool ForceDelete(const std::string& path, std::string* why = nullptr);
int GetItemStatus(const std::string& setName);
std::string GetItemVersion(const std::string& setName);

// The process-wide frame window (0 before it exists).
plat::Hwnd MainFrame();

}  // namespace ozzosetup
