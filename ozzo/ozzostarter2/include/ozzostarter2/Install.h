// The install thread and what it drives: the portal's registry view, the
// two update lists with the file comparison and the download and unpack
// loop, the install's registration and the game start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ozzopatch/QivReader.h"
#include "ozzostarter2/StarterApp.h"
#include "plat/confined.h"
#include "plat/process.h"
#include "plat/workfolder.h"

namespace pmstart {

inline constexpr char kPortalKeyBase[] = "Software\\Pelmora.Com\\";
inline constexpr char kDefaultHomeRoot[] = "C:\\ozzo";
inline constexpr char kUninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ozzo";

// One file of a list, or one remembered file of the start check.
struct DownloadItem {
    int32_t needed = 1;
    int32_t kind = 0;  // 0 "newbase", 1 game list, 2 "base2005", 3 arcade game list
    uint32_t size = 0;
    uint32_t archiveSize = 0;
    uint32_t digest = 0;
    ozzo::TimeValue time = 0;
    std::string folder;  // as the list gives it
    bool macro = false;  // the folder is a well-known one (<SYSTEM>, <TEMP>...)
    std::string name;
    std::string path;    // start check: the file's local path
};

struct ItemList {
    std::vector<DownloadItem> items;
    uint32_t sum = 0;
};

// CPortalRegistry: the starter's view of the portal's registry key.
struct CPortalRegistry {
    std::string language;
    std::string portalKey = "Software\\Pelmora.Com\\ENGLISH";
    std::string gameFolder;  // Windows-style: home root, "\", language
    std::string homeRoot;
    int32_t noHome = 1;
    int32_t portalStatus = 0;  // 0 not installed, 1 update needed, 2 current, 3 registry error
    int32_t gameStatus = 0;
};

class CInstaller {
public:
    explicit CInstaller(CStarterApp& app);
    ~CInstaller();

    // The language from the raw command line's "lang" (a plain name, else
    // 209) and the portal key made from it.
    bool TakeLanguage();
    bool ReadHomeFolder();
    void SetInstallFolder(const std::string& root);
    int CheckPortalVersion();
    int CheckGameVersion();
    void EnsureDefaultHomeSet();
    // The start page's button: the install folder, then the start event.
    void PressStart();
    // Shows the start page and waits for its answer: true when started.
    // A person answers a drawn page. Unseen (no display), a scripted box
    // answer (plat::ScriptedAnswerWaiting) answers it, or a Start sent to
    // the window within the settings' startPageWaitMs (said on standard
    // error as the wait begins); at the bound it is cancelled, and the
    // program's exit says the start failed.
    bool AskToStart();

    // The worker: 1, or 0 after an abnormal end.
    int InstallThread();

    // Update lists, comparison and downloads.
    bool LoadUpdateLists();
    bool DownloadUpdateList(ozzo::CQivReader& reader, const std::string& name, std::string* listUrl, int kind);
    bool DownloadGameKind();
    uint32_t MarkChangedItems(ItemList& list);
    int DownloadItems(ItemList& list);
    bool HasDiskSpace() const;
    bool HasTempSpace() const;
    void AddCheckedFile(const std::string& name);
    bool VerifyCheckedFiles() const;
    void RemoveListedFiles(const ozzo::CQivReader& reader);
    // A list left in the game folder ("<name>.qiv") by an older installer:
    // its times are put on the files it names and it is deleted. Valid when
    // there is none; an unreadable one (or a missing game folder) deletes
    // the registry subkey `subKey` of `key` under HKCU, and the list.
    bool ValidateLocalList(const std::string& name, const std::string& key, const std::string& subKey);

    // Registration and the game start.
    bool RegisterInstall();
    void FinishInstall();
    bool RunGame();
    bool CreateDesktopShortcut();

    // Waits until the command files handed to external games are gone (the
    // program's end, after the window closed).
    void WaitHandOvers();
    // Waits for the last program RunGame started to end (tests); false
    // when none was started or it still runs after timeoutMs.
    bool WaitGame(uint32_t timeoutMs);

    // Machine-wide portal values to the user: the portal key's four values
    // (defaults for the missing) and the machine-wide uninstall entry
    // removed (before the worker); the game's subkey (in the worker).
    void MigrateMachineKeys();
    void MigrateGameKey();
    // Numbered plug-in libraries "<stem>_NN.dll" (NN 01 to 20) in
    // "C:\ozzo\ENGLISH": kind 0 before the install, 1 after it. Each is
    // loaded by its full path and its "ozzoPlugin_Execute" called with the
    // process command line and the window.
    void RunPlugins(int kind);
    // Message 1136: "PmLauncher.dll" of the game folder, "StartLauncher"
    // called with the window and 0; false when the library cannot be loaded.
    bool StartLauncherLibrary();

    CPortalRegistry& registry() { return registry_; }
    ItemList& baseList() { return base_; }
    ItemList& gameList() { return game_; }
    // The game folder as a local path.
    std::string GameFolderLocal() const;

private:
    bool FileChanged(const DownloadItem& item, bool forced) const;
    bool DownloadOne(const DownloadItem& item, const std::string& baseUrl, const std::string& listFolder);
    // A list's folder text and name joined beneath the game folder; empty
    // when it would leave it.
    static std::string RelativeName(const std::string& folder, const std::string& name);
    // The folder an item is written beneath (the game folder, or the
    // well-known folder a macro names) and its name there.
    bool Locate(const DownloadItem& item, bool create, plat::confined::Folder* base, std::string* rel) const;
    void EndSteps();

    CStarterApp& app_;
    CPortalRegistry registry_;
    ItemList base_, game_, check_;
    ozzo::CQivReader baseReader_, gameReader_;
    std::unique_ptr<plat::Process> game_process_;
    std::unique_ptr<class ExternalStarter> external_;
    // Archives wait here, never beside the game's files (a game file may
    // bear an archive's name); gone with the installer.
    plat::WorkFolder stage_;
};

}  // namespace pmstart
