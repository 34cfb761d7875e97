// UpdateList: the setup manager's update list, its sets and files, and
// what is done with them (download, install, register, roll back).
//
// The document (element names exact, upper case):
//   <UPDATELIST>
//     <UPDATEITEM NAME="set" SELFUNINSTALLER="1">   sets, in order
//       <MODE NAME="mode"/>                        the install modes it is for
//       <FILE NAME="x.dll"> SOURCE SOURCE_WIN9X DEST VERSION FILESIZE FILETIME
//         REGISTER DELETEREGCLASS DELETEREGKEY REBOOT RESTARTFIREFOX EXECUTE
//         PARAM SHAREDDLL MAINFILE CLASSID
//         <RUNFILE NAME="r.exe"> RUNSOURCE RUNDEST RUNPARAM RUNVERSION </RUNFILE>
//       </FILE>
//       <ADDREG TYPE="string|dword"> ROOT KEY VALUE_NAME VALUE </ADDREG>
//       <DELREG> ROOT KEY VALUE_NAME </DELREG>
// A set is read only when one of its MODEs names the install mode. ADDREG
// and DELREG of a read set are kept and applied with its files, once they
// are in place, and rolled back with the set (on Windows they were applied
// while the list was read, before any download, and stayed after a failed
// run); a change of a trust setting (plat/trustsettings.h) is refused and
// logged. Flags count as 1 only for the text "1". Versions: "a,b,c,d" gives high = a*65536 + (b mod 65536)
// and low = c*65536 + (d mod 65536); missing fields are 0. Times: "year,
// month, day, hour, minute, second" in local time; fewer fields, or fields
// that make no date, leave the time unset.
//
// The registry the list edits is this system's own private store, not the
// operating system's. Programs the list names are started by full path
// with argv (no shell), in the folder their file is installed to; their
// files come only from addresses that passed the address check.
//
// A set is installed whole: a roll-back puts back what it replaced and
// removes what it added (SetJournal), so that its inventory entry then
// names exactly the files that stay installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelmgr/CUtil.h"
#include "pelmgr/Download.h"
#include "pelmgr/SetJournal.h"
#include "pelmgr/SystemFolders.h"
#include "plat/file.h"

namespace drovan::xml {
class Element;
}

namespace pelmgr {

inline constexpr char kListFileName[] = "PelSetup.xml";
// The folder beneath the download folder that holds the run's download
// copies: each file is fetched (and unpacked) there, judged there, and
// waits there until it is installed. A set may install into the download
// folder itself, so no name a list gives is ever a copy's name there: a
// fetch that fails, or an archive member, never reaches an installed file.
inline constexpr char kCopiesFolderName[] = ".copies~";
// The working name a run file is fetched under in the download folder.
inline constexpr char kRunFetchPrefix[] = ".run~";
inline constexpr char kInventoryRoot[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ozzoSetup";
inline constexpr char kPreApprovedKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Ext\\PreApproved";

// Execute bits.
inline constexpr uint32_t kExecuteWait = 2;
inline constexpr uint32_t kExecuteDelete = 4;

// What a run shares with the reading and the installation.
struct SetupContext {
    std::string mode;                        // the install mode (-m)
    std::filesystem::path downloadFolder;    // local, made by the caller
    SystemFolders folders;                   // for the path macros
    bool forceDelete = false;
    std::function<void(int)> postStatus;     // status codes to the caller's window
    // Folders the list installs to (Windows-style, filled while reading):
    // the only places an old control found in the registry may be deleted.
    std::vector<std::string> installFolders;
};

class CUpdateFile {
public:
    std::string m_strName;
    std::optional<std::string> m_strSource;
    std::optional<std::string> m_strSource9x;
    std::string m_strDestFolder;  // expanded DEST
    std::string m_strDest;        // DEST, "\" and the name
    std::optional<std::string> m_strClassID;
    std::optional<std::string> m_strParam;
    uint32_t m_nExecute = 0;
    VersionWords m_version;
    uint32_t m_nFileSize = 0;
    uint32_t m_nContentLength = 0;
    int m_nRegister = 0;
    int m_nReboot = 0;
    int m_nRestartFirefox = 0;
    int m_nSharedDll = 0;
    int m_nMainFile = 0;
    std::optional<std::string> m_strDeleteRegClass;
    std::optional<std::string> m_strDeleteRegKey;
    std::optional<std::string> m_strRunName;
    std::optional<std::string> m_strRunSource;
    std::optional<std::string> m_strRunDest;
    std::optional<std::string> m_strRunParam;
    VersionWords m_runVersion;
    std::optional<plat::FileTimeNs> m_time;  // the required last-write time
    int m_nDownloaded = 0;
    int m_nScheduled = 0;  // its new copy waits beside its destination for the next restart
    // Where among the download copies its copy lives: "" for the first entry
    // of its name in the run, a folder of its own for one of an earlier
    // set's name (CopyNamesOf), so that two sets never share a copy.
    std::string m_strCopyFolder;
    std::string m_strFailure;  // why its download or installation failed, in words ("" when it did not)

    // The address used for downloads (the Windows 9x one on Windows 9x).
    const std::string& SourceURL() const;

    // Download into the download folder (unpacking a zip that holds the file).
    bool Download(const plat::inet::Session& session, const SetupContext& ctx, const DownloadHooks& hooks);
    // `journal` (may be null) learns what the step changes.
    bool InstallProcess(const std::string& setName, SetupContext& ctx, bool inventory, int* rebootNeeded,
                        int* restartFirefox, SetJournal* journal = nullptr);
    // The run file is installed as every file is: fetched whole under a
    // working name, judged by the same rule (with RUNVERSION its stamp must
    // be found and not be below it), kept in `journal` and renamed over the
    // one in RUNDEST. A fetch that fails leaves the old one in place and runs
    // nothing.
    bool RunFileAndWait(const SetupContext& ctx, SetJournal* journal = nullptr);
    bool MoveInstallFiles(const SetupContext& ctx, int* rebootNeeded, SetJournal* journal = nullptr);
    void ExecuteDownloadedFile();
    bool RegistUninstaller(const std::string& setName);
    bool RegisterServer();
    bool UnregisterServer();
    bool RegisterPreApproved();
    bool UnregisterPreApproved();
    bool UninstallFile();
};

// One ADDREG or DELREG of a set, as the list gives it.
struct CRegEntry {
    bool add = true;                        // ADDREG, else DELREG
    std::string type;                       // ADDREG's TYPE
    std::optional<std::string> root;        // ROOT
    std::optional<std::string> key;         // KEY
    std::optional<std::string> valueName;   // VALUE_NAME (none: the default value; DELREG: the whole key)
    std::optional<std::string> value;       // VALUE
};

class CUpdateSet {
public:
    std::string m_strName;
    int m_nSelfUninstaller = 0;
    std::vector<std::unique_ptr<CUpdateFile>> m_arrUpdateFile;
    std::vector<CRegEntry> m_arrRegistry;  // in list order
    // Why the last Install failed, in words, with what a roll-back could not
    // put back and where its copy is kept ("" when it went through).
    std::string m_strFailure;

    bool DownloadInstallFiles(const plat::inet::Session& session, const SetupContext& ctx, const DownloadHooks& hooks,
                              const std::function<void(size_t done, size_t count)>& fileDone = {});
    // Every file, then the registry entries, then the registrations; a
    // failure rolls the set back.
    bool Install(SetupContext& ctx, int* rebootNeeded, int* restartFirefox);
    // Undoes what the last Install changed.
    void Rollback();

private:
    std::unique_ptr<SetJournal> m_journal;
};

using UpdateSets = std::vector<std::unique_ptr<CUpdateSet>>;

// Reads PelSetup.xml of the download folder into `sets`, then deletes the file.
bool CreateUpdateList(SetupContext& ctx, UpdateSets* sets);
// The same from bytes (the file is neither read nor deleted).
bool ReadUpdateList(const void* data, size_t size, SetupContext& ctx, UpdateSets* sets);

// False also for a NAME (or a RUNFILE NAME without RUNDEST) that would take
// a name the run keeps for itself in the download folder
// (ReservedInDownloadFolder), and for a DEST or RUNDEST that would put the
// file there on such a name (LandsOnTheRunsOwn).
bool GetUpdateInfo(const drovan::xml::Element& file, const SetupContext& ctx, CUpdateFile* out);
// Whether a name in the download folder is one the run keeps for its own
// files: the run lock, the roll-back record, its folders and the copies kept
// for a person, a run file being fetched, the download copies (first
// component, without regard to case, read as the folder reads names: "."
// components dropped, "\" and "/" alike). A list's file under such a name could replace the lock that
// keeps runs apart, or a kept copy.
bool ReservedInDownloadFolder(std::string_view name);
// Whether the file at `windowsPath` (a destination) lies in `downloadFolder`
// under a name ReservedInDownloadFolder refuses, or is the run's list file.
bool LandsOnTheRunsOwn(const std::string& windowsPath, const std::filesystem::path& downloadFolder);
// Whether the file `name` of `downloadFolder` is, by the inventory, a file
// a set installed there (any set, of any list). The run never takes such a
// file for one of its own: it removes, renames or replaces it only by
// installing it.
bool InstalledInDownloadFolder(const std::filesystem::path& downloadFolder, std::string_view name);
// The names an entry takes among the download copies (kCopiesFolderName):
// its own, and the archive it comes in when its address is a zip of it,
// beneath its m_strCopyFolder. Every such name the run computes from the
// list passes ReservedInDownloadFolder here; nullopt (logged) when one does
// not.
struct CopyNames {
    std::string file;
    std::optional<std::string> archive;
};
std::optional<CopyNames> CopyNamesOf(const CUpdateFile& file);
// The copies folder of `downloadFolder` (made when `create`); a closed
// Folder when it is missing or cannot be made.
plat::confined::Folder OpenCopies(const std::filesystem::path& downloadFolder, bool create);
// Removes the copies folder when nothing is left in it.
void DropCopiesIfEmpty(const std::filesystem::path& downloadFolder);
CRegEntry ReadRegEntry(const drovan::xml::Element& element);
// Apply one entry; `journal` (may be null) keeps what it changes. A trust
// setting is refused (false, logged) and left as it is.
bool AddRegistry(const CRegEntry& entry, SetJournal* journal = nullptr);
bool DeleteRegistry(const CRegEntry& entry, SetJournal* journal = nullptr);
// Whether a copy an earlier run left in the download folder may be
// installed in place of a download: the list declares a size and the copy
// has it, and its time and version where the list gives them.
bool CopyMatchesList(const CUpdateFile& file, const std::filesystem::path& copy);
// Whether a download just received (the file `name` in `folder`, the
// entry's copy) is the file the list declares: its exact size, where declared,
// and a version not below the list's. Where a size is declared the size
// decides whether it is whole, and a file without a stamp (a data file, a
// library of another maker) is; only without a size must a declared version
// be found in it. It takes the list's time first, so that a later run can
// tell it is whole (CopyMatchesList).
bool DownloadIsWhole(const CUpdateFile& file, const plat::confined::Folder& folder, const std::string& name,
                     std::string* why);
// 1 when the found file (local path) must be replaced.
int CheckUpdate(const CUpdateFile& file, const std::filesystem::path& found);

// Unpacks the archive `archiveName` of `folder` into that folder with the
// members' folder paths. False for no members, a refused member, a member
// on a name the run keeps for itself (ReservedInDownloadFolder; nothing is
// unpacked then), an error or a cancel.
bool UnpackArchive(const plat::confined::Folder& folder, const std::string& archiveName, const DownloadHooks& hooks);

// Removes what an earlier run that was cut off left in the download folder,
// under its RunLock (never while another process holds it): it first
// finishes a roll-back that run left (FinishInterruptedRollback, whose result
// this is), then removes working names of unfinished downloads (also among
// the copies) and of run files; a file a set installed there stays
// (InstalledInDownloadFolder).
FinishResult SweepDownloadFolder(const std::filesystem::path& folder);
// Removes the download copies of the run's files after it failed (those
// waiting for a replacement at the next restart stay). Only copies: nothing
// outside kCopiesFolderName is touched.
void RemoveDownloadCopies(const UpdateSets& sets, const SetupContext& ctx);

std::string ExpandPathMacros(std::string_view text, const SystemFolders& folders);
VersionWords ParseVersionWords(std::string_view text);
std::optional<plat::FileTimeNs> ParseListTime(std::string_view text);

}  // namespace pelmgr
