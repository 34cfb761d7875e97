// CObjectGame: one game as the launch service knows it: what its KL2
// document says (name, settings, where the installation is recorded, how the
// game starts, installer, update method, modules, workflows) and what the
// service learns at run time (game folder, game string, the channelled
// game's launching library).
//
// Filled once by SetKL2 from the game's KL2 text (document element
// "drovan"); element and attribute names are compared without regard to
// case. Texts longer than their fields are refused (left empty).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sxcore/CExWorkItem.h"

class CxDocument;
namespace plat {
class Module;
}

// One listed file of "common"/"item" or a workflow's "download"/"item".
struct ModuleEntry {
    std::string file;          // element text, at most 63
    std::string version;       // at most 31
    int keepUnlessNewer = 1;   // 0 when "overwrite" is "always"
    std::string path;          // at most 259; "$(launcherbase)" when absent
};

// One scripted event of "rpc", named by its tag.
struct WorkflowEntry {
    std::string name;
    std::vector<ModuleEntry> downloads;
    std::vector<std::unique_ptr<CExRpcItem>> runs;
};

// How the game is brought up to date.
struct UpdateRecord {
    int type = 2;           // 0 the patcher, 1 skip, 2 any other text (treated as skip)
    std::string source;     // the patcher's file name
    std::string arguments;  // its trailing arguments, with variables
    std::string path;       // its folder, with variables
};

class CObjectGame {
public:
    static constexpr int kParsed = 1;
    static constexpr int kErrNotKL2 = -403;

    // The document supplies the per-user settings and the variables; it is
    // borrowed and outlives the game (it owns it).
    explicit CObjectGame(CxDocument* document);
    virtual ~CObjectGame();
    CObjectGame(const CObjectGame&) = delete;
    CObjectGame& operator=(const CObjectGame&) = delete;

    // Empties banner, install type, id, folder, executable, argument, the
    // check fields and the installer, and clears auto-start.
    void ClearAll();
    // kParsed, or kErrNotKL2 when the text is no "drovan" document (nothing
    // is filled then). A text with the UTF-8 byte-order mark is read without it.
    int SetKL2(const char* text);
    // At most 31 characters (a longer id is refused).
    void SetGameID(const char* id);
    // installUrls[index] into *out when index is below the count; otherwise
    // *out is untouched.
    void GetDownloadFile(int index, std::string* out) const;
    // 1 for "on", 0 for "off"; otherwise the per-user setting decides (0 only
    // when it is "off"). Exact comparisons.
    int IsP2P() const;
    void SetGameString(const char* text);
    std::string GetGameString() const;
    // The argument with the variables replaced for this game; an empty
    // argument becomes "$(gamestring)" (and is stored so). Returns 0.
    int GetFinalArgument(std::string* out);
    // HKCU "Software\PelDrovan\Solvane\<id>": "isfirstplay" 1 and "playtime"
    // the time in seconds since 1970 (now when not given).
    void WritePlayHistory(int64_t now = -1) const;
    // Channelled games ask their launching library, the others the registry.
    int IsInstalled();
    int IsInstalledChannellingModel();
    int IsInstalledWebModel();
    // At most 259 characters; a text that names no existing folder loses its
    // last path element.
    void SetGameFolder(const char* path);
    // The first workflow of that name (exact), or null.
    WorkflowEntry* GetExecuteWorkflowRpc(const char* name) const;

    const std::string& Name() const { return name_; }
    const std::string& Banner() const { return banner_; }
    const std::string& InstallType() const { return installType_; }
    const std::string& GameID() const { return gameId_; }
    int AutoStart() const { return autoStart_; }
    int CdnLimit() const { return cdnLimit_; }
    int UploadLimit() const { return uploadLimit_; }
    int OnlyCDN() const { return onlyCDN_; }
    const std::string& P2P() const { return p2p_; }
    const std::string& InstallExe() const { return installExe_; }
    const std::string& GameFolder() const { return gameFolder_; }
    const std::string& Executable() const { return executable_; }
    const std::vector<std::string>& InstallUrls() const { return installUrls_; }
    const std::string& CheckKey() const { return checkKey_; }
    const std::string& CheckSubkey() const { return checkSubkey_; }
    const std::string& FolderValue() const { return folderValue_; }
    const std::string& FileValue() const { return fileValue_; }
    const std::string& Argument() const { return argument_; }
    int Channelled() const { return channelled_; }
    const UpdateRecord& Update() const { return update_; }
    const std::vector<ModuleEntry>& Modules() const { return modules_; }
    const std::vector<std::unique_ptr<WorkflowEntry>>& Workflows() const { return workflows_; }

private:
    class Reader;
    int LoadDownloadModuleFromKL2(Reader& reader);
    int LoadExecuteWorkflowRpcFromKL2(Reader& reader);
    void UnloadLaunchingLibrary();

    CxDocument* document_;  // borrowed
    std::string name_;
    std::string banner_;
    std::string installType_;
    std::string gameId_;
    int autoStart_ = 0;
    int cdnLimit_ = -1;
    int uploadLimit_ = -1;
    int onlyCDN_ = 0;
    std::string p2p_;
    std::string installExe_;
    std::string gameFolder_;
    std::string executable_;
    std::vector<std::string> installUrls_;
    mutable std::mutex gameStringLock_;  // the launch thread sets it while others read it
    std::string gameString_;
    std::string checkKey_;
    std::string checkSubkey_;
    std::string folderValue_;
    std::string fileValue_;
    std::string argument_;
    int channelled_ = 0;
    plat::Module* launchingLibrary_ = nullptr;
    UpdateRecord update_;
    std::vector<ModuleEntry> modules_;
    std::vector<std::unique_ptr<WorkflowEntry>> workflows_;
};
