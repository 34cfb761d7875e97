// The uninstall dialog: the inventory's sets, ticked and removed.
#include <chrono>
#include <cstdio>
#include <thread>

#include "Dialogs.h"
#include "ozzosetup/Strings.h"
#include "pelmgr/CUtil.h"
#include "pelmgr/ProcessList.h"
#include "pelmgr/SetupLog.h"
#include "pelmgr/SystemFolders.h"
#include "plat/dialogs.h"
#include "plat/errors.h"
#include "plat/heldfile.h"
#include "plat/registry.h"

namespace ozzosetup {
namespace {

namespace reg = plat::reg;

constexpr uint32_t kIdOk = 1;
constexpr uint32_t kUninstallIdCancel = 2;
constexpr uint32_t kIdAll = 1003;
// Row clicks: the list view's item-changing notification for row i.
constexpr uint32_t kRowClickBase = 0x4000;
constexpr uint32_t kMaxKeyName = 260;

std::vector<std::string> SubKeys(const std::string& path) {
    std::vector<std::string> names;
    reg::Key key;
    if (reg::OpenKey(reg::kLocalMachine, path.c_str(), &key) != 0) return names;
    for (uint32_t i = 0;; ++i) {
        char name[kMaxKeyName];
        uint32_t size = sizeof name;
        if (reg::EnumKey(key, i, name, &size) != 0) break;
        names.emplace_back(name, size);
    }
    reg::CloseKey(key);
    return names;
}

bool FileExists(const std::string& path) {
    const auto placed = pelmgr::Place(path);
    if (placed) return std::filesystem::is_regular_file(placed->local);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

std::string Row(const std::string& set) { return set; }

constexpr char kNothingInstalledText[] =
    "There is nothing to uninstall: no control installed by ozzo Auto Installer was found.";

}  // namespace

bool CDlgUninstall::Create(plat::Hwnd frame) {
    frame_ = frame;
    plat::CreateParams params;
    params.className = "ozzoSetupUninstall";
    params.title = kUninstallTitle;
    params.proc = [this](plat::Hwnd h, uint32_t m, uintptr_t w, intptr_t l) { return Proc(h, m, w, l); };
    hwnd_ = plat::CreateWindow(params);
    return hwnd_ != 0;
}

void CDlgUninstall::Destroy() {
    if (hwnd_ != 0) plat::DestroyWindow(hwnd_);
}

void CDlgUninstall::Close() {
    plat::PostMessage(frame_, plat::wm::kClose);
    form_.reset();
}

intptr_t CDlgUninstall::Proc(plat::Hwnd h, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    switch (message) {
        case plat::wm::kCreate:
            hwnd_ = h;
            pelmgr::CheckOSVersion();
            return 0;
        case WM_DIALOG_START:
            OnDialogStart();
            return 0;
        case WM_COMMAND: {
            if (!form_) return 0;
            const uint32_t id = wParam & 0xFFFF;
            if (id == kIdOk) {
                OnOK();
            } else if (id == kUninstallIdCancel) {
                Close();
            } else if (id == kIdAll) {
                for (const std::string& row : rows_) form_->Tick(Row(row), !allTicked_);
                allTicked_ = !allTicked_;
                ShowUninstallEnabled();
            } else if (id >= kRowClickBase && id - kRowClickBase < rows_.size()) {
                // A click would select and focus the row; the change is
                // refused and the row's tick flips instead.
                const std::string& row = rows_[id - kRowClickBase];
                form_->Tick(Row(row), !form_->Checked(Row(row)));
                ShowUninstallEnabled();
            }
            return 0;
        }
        case plat::wm::kDestroy:
            form_.reset();
            hwnd_ = 0;
            return 0;
        default:
            return plat::DefWindowProc(h, message, wParam, lParam);
    }
}

void CDlgUninstall::OnDialogStart() {
    reg::Key root;
    const uint32_t error = reg::OpenKey(reg::kLocalMachine, pelmgr::kInventoryRoot, &root);
    if (error != 0) {
        pelmgr::WriteLog(1, "[OnDialogStart] RegOpenKeyEx Failed, Error Code = %d", static_cast<int>(error));
        // A person started the uninstall (there is a display): the program
        // says why it ends at once (on Windows it ended without a word).
        plat::MessageBox(0, kNothingInstalledText, kUninstallTitle, plat::mb::kOk | plat::mb::kIconInformation);
        plat::PostMessage(frame_, plat::wm::kClose);
        return;
    }
    reg::CloseKey(root);
    form_ = std::make_unique<plat::controls::ControlWindow>(hwnd_, kUninstallTitle);
    form_->SetText("columns", std::string(LoadText(IDS_COL_CONTROLS)) + "\t" + LoadText(IDS_COL_STATUS) + "\t" +
                                  LoadText(IDS_COL_VERSION));
    form_->AddButton("Uninstall", "Uninstall", kIdOk);
    form_->AddButton("Cancel", "Cancel", kUninstallIdCancel);
    form_->AddButton("Uninstall all", "Uninstall all", kIdAll);
    rows_ = SubKeys(pelmgr::kInventoryRoot);
    for (size_t i = 0; i < rows_.size(); ++i) {
        const std::string& set = rows_[i];
        const std::string status = LoadText(GetItemStatus(set) == 1 ? IDS_INSTALLED : IDS_CRASHED);
        const std::string version = GetItemVersion(set);
        // The list view's row 1002 notifications are the click buttons; a
        // tick itself needs no answer.
        const uint32_t click = kRowClickBase + static_cast<uint32_t>(i);
        form_->AddCheck(Row(set), set + "\t" + status + "\t" + version, 0, false, click);
        form_->AddButton("click:" + set, set, click);
    }
    OpenDisplay();
    form_->SetText("shown", "1");
    if (options_.uninstallShown) options_.uninstallShown(*form_);
}

void CDlgUninstall::OpenDisplay() {
    // Dialog 131 in pixels of its font's dialog units (1.5 across, 1.625 down).
    constexpr plat::picture::Rect kList{11, 11, 326, 190};
    form_->PlaceRows(kList, {0, kList.width * 6 / 10, kList.width * 8 / 10});
    form_->Place("Uninstall", {180, 211, 75, 23}, plat::controls::ControlWindow::Style::kDefault);
    form_->Place("Cancel", {261, 211, 75, 23});
    form_->Place("Uninstall all", {11, 213, 84, 16}, plat::controls::ControlWindow::Style::kCheckBox);
    plat::controls::ControlWindow::Display display;
    display.width = 347;
    display.height = 245;
    if (!form_->OpenDisplay(display)) return;
    ShowUninstallEnabled();
    form_->ShowDisplay(true);
}

void CDlgUninstall::ShowUninstallEnabled() {
    // Drawn, Uninstall can be pressed only with a row ticked; OnOK still
    // answers an empty choice with its box.
    bool any = false;
    for (const std::string& row : rows_) any = any || form_->Checked(Row(row));
    form_->ShowButtonEnabled("Uninstall", any);
}

void CDlgUninstall::OnOK() {
    std::vector<std::string> ticked;
    for (const std::string& row : rows_) {
        if (form_->Checked(Row(row))) ticked.push_back(row);
    }
    if (ticked.empty()) {
        plat::MessageBox(hwnd_, LoadText(IDS_CHOOSE), kUninstallTitle, plat::mb::kOk);
        return;
    }
    bool allWell = true;
    size_t removed = 0;
    for (size_t i = 0; i < ticked.size(); ++i) {
        const std::string& set = ticked[i];
        const std::string key = std::string(pelmgr::kInventoryRoot) + "\\" + set;
        pelmgr::WriteLog(2, "Start Uninstall (%s)", set.c_str());
        std::string why = RemoveSet(key);
        if (!why.empty()) {
            // The set stays listed; the box, standard error and the exit
            // code say so, and which ticked sets were not reached (on
            // Windows the dialog ended without a word).
            allWell = false;
            std::string what = "uninstall \"" + set + "\": " + why;
            if (i + 1 < ticked.size()) {
                std::string rest;
                for (size_t j = i + 1; j < ticked.size(); ++j) rest += (rest.empty() ? "\"" : ", \"") + ticked[j] + "\"";
                what += "; the uninstall stopped there, so " + rest + (ticked.size() - i > 2 ? " are" : " is") +
                        " not removed either";
            }
            pelmgr::WriteLog(1, "[CDlgUninstall::OnOK] Cannot %s", what.c_str());
            NoteSetupFailure("cannot " + what);
            plat::MessageBox(hwnd_, "Cannot " + what + ".", kUninstallTitle, plat::mb::kOk | plat::mb::kIconError);
            break;
        }
        ++removed;
        pelmgr::WriteLog(2, "Success Uninstall (%s)", set.c_str());
    }
    if (removed == rows_.size()) {
        pelmgr::WriteLog(2, "All Item was uninstalled!");
        pelmgr::CUtil::RegDeleteAllKey(reg::kLocalMachine, pelmgr::kInventoryRoot);
    }
    if (allWell) plat::MessageBox(hwnd_, LoadText(IDS_UNINSTALL_DONE), kUninstallTitle, plat::mb::kOk);
    Close();
}

std::string CDlgUninstall::RemoveSet(const std::string& key) {
    // A set goes as a whole or stays whole, as an install does: each file is
    // kept before it is deleted, and a failure puts back what went (on
    // Windows the files deleted before the failure stayed gone, and the set
    // stayed listed naming them).
    pelmgr::SetJournal journal(pelmgr::DownloadFolderPath());
    journal.SaveKey(reg::kLocalMachine, key);
    std::vector<UninstallRecord> list;
    if (!GetFileList(key, &list)) return "its inventory entry cannot be read";
    std::string why;
    if (UnregisterFiles(&list, &journal) && UninstallFiles(list, &why, &journal)) {
        pelmgr::CUtil::RegDeleteAllKey(reg::kLocalMachine, key);
        return {};
    }
    if (why.empty()) why = "its files cannot be removed";
    const std::string kept = journal.Rollback();
    // Every file unregistered is registered again: those not deleted, and
    // those put back (the roll-back registered them already; registering
    // twice changes nothing).
    for (const UninstallRecord& record : list) {
        if (record.unregistered && FileExists(record.path)) pelmgr::CUtil::RegisterFile(record.path);
    }
    if (kept.empty()) return why + "; nothing of the set was removed";
    // What could not be put back is gone while the entry still names it; a
    // second uninstall passes over files that are gone and removes the rest.
    return why + "; the files removed before it could not all be put back (" + kept +
           "); a second uninstall removes the rest";
}

int GetItemStatus(const std::string& setName) {
    const std::string setKey = std::string(pelmgr::kInventoryRoot) + "\\" + setName;
    reg::Key key;
    const uint32_t error = reg::OpenKey(reg::kLocalMachine, setKey.c_str(), &key);
    if (error != 0) {
        pelmgr::WriteLog(1, "[GetItemStatus] RegOpenKeyEx Failed, Error Code = %d", static_cast<int>(error));
        return 0;
    }
    reg::CloseKey(key);
    for (const std::string& file : SubKeys(setKey)) {
        const std::string path = pelmgr::CUtil::ReadInventoryString(setKey + "\\" + file, "FilePath");
        if (path.empty()) {
            pelmgr::WriteLog(1, "[CheckInstalledFile] GetProfileString Failed");
            return 0;
        }
        if (!FileExists(path)) return 0;
    }
    return 1;
}

std::string GetItemVersion(const std::string& setName) {
    const std::string setKey = std::string(pelmgr::kInventoryRoot) + "\\" + setName;
    const std::string entry = pelmgr::CUtil::ReadInventoryString(setKey, "");
    const std::string path = entry.empty() ? std::string()
                                           : pelmgr::CUtil::ReadInventoryString(setKey + "\\" + entry, "FilePath");
    std::optional<pelmgr::VersionWords> version;
    if (path.empty()) {
        pelmgr::WriteLog(2, "[GetItemVersion] GetProfileString Failed");
    } else {
        version = pelmgr::CUtil::GetFileVersionNumbers(path);
    }
    // Without a main file that carries a version, the first file of the set
    // that does (on Windows the column stayed empty).
    for (const std::string& file : version ? std::vector<std::string>() : SubKeys(setKey)) {
        const std::string other = pelmgr::CUtil::ReadInventoryString(setKey + "\\" + file, "FilePath");
        if (!other.empty() && FileExists(other)) version = pelmgr::CUtil::GetFileVersionNumbers(other);
        if (version) break;
    }
    if (!version) return {};
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(version->high >> 16),
                  static_cast<int>(version->high & 0xFFFF), static_cast<int>(version->low >> 16),
                  static_cast<int>(version->low & 0xFFFF));
    return text;
}

bool GetFileList(const std::string& setKey, std::vector<UninstallRecord>* list) {
    reg::Key key;
    if (reg::OpenKey(reg::kLocalMachine, setKey.c_str(), &key) != 0) {
        pelmgr::WriteLog(1, "[CDlgUninstall::GetFileList] regKey.Open(%s) Failed", setKey.c_str());
        return false;
    }
    reg::CloseKey(key);
    for (const std::string& name : SubKeys(setKey)) {
        const std::string fileKey = setKey + "\\" + name;
        UninstallRecord record;
        record.path = pelmgr::CUtil::ReadInventoryString(fileKey, "FilePath");
        record.unregister = static_cast<int>(pelmgr::CUtil::ReadInventoryDword(fileKey, "Unregister", 0));
        record.shared = static_cast<int>(pelmgr::CUtil::ReadInventoryDword(fileKey, "SharedDll", 0));
        record.classId = pelmgr::CUtil::ReadInventoryString(fileKey, "ClassID");
        pelmgr::WriteLog(2, "[CDlgUninstall::GetFileList] File : %s, %d, %d, %s", record.path.c_str(),
                         record.unregister, record.shared, record.classId.c_str());
        list->push_back(std::move(record));
    }
    return true;
}

bool UnregisterFiles(std::vector<UninstallRecord>* list, pelmgr::SetJournal* journal) {
    for (UninstallRecord& record : *list) {
        if (record.shared || record.unregister != 1 || !FileExists(record.path)) continue;
        if (!pelmgr::CUtil::UnregisterFile(record.path)) {
            pelmgr::WriteLog(1, "[CDlgUninstall::UnregisterFiles] UnregisterServer(%s) Failed.", record.path.c_str());
            continue;
        }
        record.unregistered = true;
        pelmgr::WriteLog(2, "[CDlgUninstall::UnregisterFiles] UnregisterServer(%s) Success.", record.path.c_str());
        if (pelmgr::Folders().ie7 && !record.classId.empty()) {
            const std::string sub = "{" + record.classId + "}";
            if (journal) journal->SaveKey(reg::kLocalMachine, std::string(pelmgr::kPreApprovedKey) + "\\" + sub);
            reg::Key key;
            uint32_t error = reg::OpenKey(reg::kLocalMachine, pelmgr::kPreApprovedKey, &key);
            if (error != 0) {
                pelmgr::WriteLog(1, "[CDlgUninstall::UnregisterFiles] regKey.Open(%s) Failed, Error Code = %d",
                                 pelmgr::kPreApprovedKey, static_cast<int>(error));
                continue;
            }
            error = reg::DeleteKey(key, sub.c_str());
            reg::CloseKey(key);
            if (error != 0) {
                pelmgr::WriteLog(1, "[CDlgUninstall::UnregisterFiles] regKey.DeleteSubKey(%s) Failed, Error Code = %d",
                                 sub.c_str(), static_cast<int>(error));
            } else {
                pelmgr::WriteLog(2, "[CDlgUninstall::UnregisterFiles] UnregisterPreApproved(%s) Success",
                                 record.classId.c_str());
            }
        }
    }
    return true;
}

bool UninstallFiles(const std::vector<UninstallRecord>& list, std::string* why, pelmgr::SetJournal* journal) {
    for (const UninstallRecord& record : list) {
        if (record.shared || !FileExists(record.path)) continue;
        std::string reason;
        // Kept first, so that a failure later in the set (or a kill) can put
        // it back. (A path outside the install folders is refused below.)
        const auto placed = pelmgr::Place(record.path);
        if (journal && placed && !placed->rest.empty() && !journal->SaveFile(record.path, record.unregistered)) {
            reason = "cannot be kept for a roll-back (in " + pelmgr::DownloadFolderPath().string() +
                     "), so it is not deleted";
        } else if (ForceDelete(record.path, &reason)) {
            pelmgr::WriteLog(2, "[CDlgUninstall::UninstallFiles] ForceDelete(%s) Success.", record.path.c_str());
            continue;
        }
        pelmgr::WriteLog(1, "[CDlgUninstall::UninstallFiles] ForceDelete(%s) Failed.", record.path.c_str());
        if (why) *why = record.path + " " + reason;
        return false;
    }
    return true;
}

bool ForceDelete(const std::string& path, std::string* why) {
    auto fail = [why](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    // Deletions stay beneath the folders a list may install to.
    const auto placed = pelmgr::Place(path);
    if (!placed || placed->rest.empty()) return fail("lies outside the folders the setup installs to");
    auto remove = [&]() -> uint32_t {
        if (!plat::FileHolders(placed->local).empty()) return plat::err::kSharingViolation;
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(placed->local, ec);
        if (status.type() == std::filesystem::file_type::not_found) return plat::err::kFileNotFound;
        if (status.type() == std::filesystem::file_type::directory) return plat::err::kAccessDenied;  // as DeleteFile
        return placed->folder.Remove(placed->rest) ? 0 : plat::GetLastError();
    };
    const uint32_t error = remove();
    if (error == 0) return true;
    if (error == plat::err::kAccessDenied || error == plat::err::kSharingViolation) {
        // The holders are found as remove() finds them (plat::FileHolders).
        std::string reason;
        if (!pelmgr::CloseProcessesUsingModule(placed->local.string(), pelmgr::kQuestionUninstall, &reason)) {
            return fail(reason.empty() ? "cannot be deleted (error " + std::to_string(error) + ")" : reason);
        }
        uint32_t last = error;
        for (int attempt = 0; attempt < 20; ++attempt) {
            last = remove();
            if (last == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the closed program may take a moment
        }
        return fail(last == plat::err::kSharingViolation ? "is still held by a program"
                                                          : "cannot be deleted (error " + std::to_string(last) + ")");
    }
    // Not found, or any other error: nothing was deleted. (On Windows any
    // other error counted as deleted.)
    return fail(error == plat::err::kFileNotFound ? "is gone"
                                                   : "cannot be deleted (error " + std::to_string(error) + ")");
}

}  // namespace ozzosetup
