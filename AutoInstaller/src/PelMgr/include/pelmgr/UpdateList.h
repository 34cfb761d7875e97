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
// A set is read only when one of its MODEs names the install mode; ADDREG
// and DELREG of a read set are applied while reading. Flags count as 1 only
// for the text "1". Versions: "a,b,c,d" gives high = a*65536 + (b mod 65536)
// and low = c*65536 + (d mod 65536); missing fields are 0. Times: "year,
// month, day, hour, minute, second" in local time; fewer fields, or fields
// that make no date, leave the time unset.
//
// The registry the list edits is this system's own private store, not the
// operating system's. Programs the list names are started by full path
// with argv (no shell); their files come only from addresses that passed
// the address check.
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
#include "pelmgr/SystemFolders.h"
#include "plat/file.h"

namespace drovan::xml {
class Element;
}

namespace pelmgr {

inline constexpr char kListFileName[] = "PelSetup.xml";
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

    // The address used for downloads (the Windows 9x one on Windows 9x).
    const std::string& SourceURL() const;

    // Download into the download folder (unpacking a zip that holds the file).
    bool Download(const plat::inet::Session& session, const SetupContext& ctx, const DownloadHooks& hooks);
    bool InstallProcess(const std::string& setName, SetupContext& ctx, bool inventory, int* rebootNeeded,
                        int* restartFirefox);
    bool RunFileAndWait(const SetupContext& ctx);
    bool MoveInstallFiles(const SetupContext& ctx, int* rebootNeeded);
    void ExecuteDownloadedFile();
    bool RegistUninstaller(const std::string& setName);
    bool RegisterServer();
    bool UnregisterServer();
    bool RegisterPreApproved();
    bool UnregisterPreApproved();
    bool UninstallFile();
};

class CUpdateSet {
public:
    std::string m_strName;
    int m_nSelfUninstaller = 0;
    std::vector<std::unique_ptr<CUpdateFile>> m_arrUpdateFile;

    bool DownloadInstallFiles(const plat::inet::Session& session, const SetupContext& ctx, const DownloadHooks& hooks,
                              const std::function<void(size_t done, size_t count)>& fileDone = {});
    bool Install(SetupContext& ctx, int* rebootNeeded, int* restartFirefox);
    void Rollback();
};

using UpdateSets = std::vector<std::unique_ptr<CUpdateSet>>;

// Reads PelSetup.xml of the download folder into `sets`, then deletes the file.
bool CreateUpdateList(SetupContext& ctx, UpdateSets* sets);
// The same from bytes (the file is neither read nor deleted).
bool ReadUpdateList(const void* data, size_t size, SetupContext& ctx, UpdateSets* sets);

bool GetUpdateInfo(const drovan::xml::Element& file, const SetupContext& ctx, CUpdateFile* out);
bool AddRegistry(const drovan::xml::Element& element);
bool DeleteRegistry(const drovan::xml::Element& element);
// 1 when the found file (local path) must be replaced.
int CheckUpdate(const CUpdateFile& file, const std::filesystem::path& found);

// Unpacks the archive `archiveName` of `folder` into that folder with the
// members' folder paths. False for no members, a refused member, an error
// or a cancel.
bool UnpackArchive(const plat::confined::Folder& folder, const std::string& archiveName, const DownloadHooks& hooks);

std::string ExpandPathMacros(std::string_view text, const SystemFolders& folders);
VersionWords ParseVersionWords(std::string_view text);
std::optional<plat::FileTimeNs> ParseListTime(std::string_view text);

}  // namespace pelmgr
