// What the setup manager does with one file of the list and with a set:
// download (and unpack), run the preparatory program, remove an old
// control, replace the destination (also while a program holds it), record
// it for uninstall, run it, register it; a failed set is rolled back.
#include <cstdio>
#include <cstring>
#include <thread>

#include "pelmgr/ProcessList.h"
#include "pelmgr/SetupLog.h"
#include "pelmgr/UpdateList.h"
#include "plat/errors.h"
#include "plat/heldfile.h"
#include "plat/host.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/random.h"
#include "plat/registry.h"
#include "plat/sysinfo.h"
#include "plat/trustsettings.h"
#include "plat/zip.h"

namespace pelmgr {

namespace {

namespace reg = plat::reg;
namespace fs = std::filesystem;

constexpr int kDeleteTries = 10;
constexpr auto kDeletePause = std::chrono::milliseconds(100);
constexpr size_t kCopyBlock = 65536;
// What a zip archive of one declared file may hold beyond the file itself:
// its local and central records and the end record (under 1 KiB for a name
// of 260 bytes), with room for a few small companions.
constexpr uint64_t kArchiveAllowance = 64 * 1024;

std::string BaseName(const std::string& path) {
    const size_t at = path.find_last_of("\\/");
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::string Extension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string Stem(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string UrlExtension(const std::string& url) {
    plat::inet::UrlParts parts;
    const uint32_t saved = plat::GetLastError();
    const bool cracked = plat::inet::CrackUrl(url, &parts);
    plat::SetLastError(saved);
    return cracked ? Extension(BaseName(parts.path)) : std::string();
}

// The Windows folder of a Windows path (its text before the last separator).
std::string WindowsFolderOf(const std::string& path) {
    const size_t at = path.find_last_of("\\/");
    return at == std::string::npos ? std::string() : path.substr(0, at);
}

// The name a new file waits under beside its destination for the next
// restart: ".<name>.~restart<8 hex>", its own for each run.
std::string StagedName(const std::string& name) {
    uint32_t random = 0;
    if (!plat::RandomBytes(&random, sizeof random)) {
        random = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 plat::CurrentProcessId();
    }
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", random);
    return "." + name + ".~restart" + hex;
}

std::string Slashed(std::string text) {
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    return text;
}

// The path, placed, when it lies beneath one of the folders the list
// installs to.
std::optional<Placed> PlaceBeneathInstallFolders(const std::string& path, const SetupContext& ctx) {
    std::optional<Placed> placed = Place(path);
    if (!placed || placed->rest.empty()) return std::nullopt;
    const std::string rest = Slashed(placed->rest);
    for (const std::string& folder : ctx.installFolders) {
        std::optional<Placed> base = Place(folder);
        if (!base || base->folder.path() != placed->folder.path()) continue;
        const std::string prefix = base->rest.empty() ? std::string() : Slashed(base->rest) + "\\";
        if (rest.size() > prefix.size() && plat::EqualsNoCase(rest.substr(0, prefix.size()), prefix)) return placed;
    }
    return std::nullopt;
}

// Copies the download copy to the destination, replacing it in one step,
// and removes the copy. The result is the copy's.
bool MoveInto(const plat::confined::Folder& from, const std::string& name, const Placed& to, uint32_t mode) {
    plat::File source = from.OpenFile(name, plat::rawfile::kRead, plat::rawfile::kOpenExisting);
    if (!source) return false;
    plat::AtomicReplace target = to.folder.BeginReplace(to.rest, plat::confined::kCreateParents, mode);
    if (!target) return false;
    std::vector<char> buffer(kCopyBlock);
    for (;;) {
        size_t got = 0;
        if (!source.Read(buffer.data(), buffer.size(), &got)) return false;
        if (got == 0) break;
        if (!target.file().Write(buffer.data(), got)) return false;
        KillPoint("copy");
    }
    if (!target.Commit(true)) return false;
    source.Close();
    from.Remove(name);
    return true;
}

// The download folder, when it is a real folder (never one a link stands in for).
plat::confined::Folder OpenDownloadFolder(const fs::path& folder) {
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) return plat::confined::Folder();
    return plat::confined::Folder::Open(folder);
}

// The folders of a name beneath `folder`, made; true when there are none.
bool MakeParents(const plat::confined::Folder& folder, std::string_view name) {
    std::vector<std::string> parts;
    if (plat::confined::SplitName(name, &parts) != plat::confined::NameError::kNone) return false;
    if (parts.size() < 2) return true;
    std::string parent;
    for (size_t i = 0; i + 1 < parts.size(); ++i) parent += (i ? "/" : "") + parts[i];
    return folder.MakeFolders(parent);
}

// Whether a program holds the file, as a Windows delete would refuse.
bool Held(const fs::path& local) { return !plat::FileHolders(local).empty(); }

std::optional<std::string> OldControlPath(const std::string& classId) {
    const std::string key = "CLSID\\{" + classId + "}\\InprocServer32";
    // As root, the classes are read from the machine-wide registry only:
    // the user's own classes tree is writable by the user.
    if (plat::sysinfo::IsAdministrator()) {
        return reg::GetString(reg::kLocalMachine, "Software\\Classes\\" + key, "");
    }
    return reg::GetString(reg::kClassesRoot, key, "");
}

}  // namespace

std::optional<CopyNames> CopyNamesOf(const CUpdateFile& file) {
    CopyNames names;
    names.file = file.m_strName;
    const std::string urlExt = UrlExtension(file.SourceURL());
    const std::string nameExt = Extension(BaseName(file.m_strName));
    if (!plat::EqualsNoCase(urlExt, nameExt) && plat::EqualsNoCase(urlExt, ".zip")) {
        names.archive = Stem(BaseName(file.m_strName)) + urlExt;
    }
    for (std::string* name : {&names.file, names.archive ? &*names.archive : nullptr}) {
        if (!name) continue;
        if (ReservedInDownloadFolder(*name)) {
            WriteLog(1, "[DownloadInstallFiles] %s: %s is a name the setup keeps for itself", file.m_strName.c_str(),
                     name->c_str());
            return std::nullopt;
        }
        // A folder that begins with the copies' own name: none of the list's
        // names can take it (ReservedInDownloadFolder).
        if (!file.m_strCopyFolder.empty()) *name = kCopiesFolderName + file.m_strCopyFolder + "/" + *name;
    }
    return names;
}

plat::confined::Folder OpenCopies(const fs::path& downloadFolder, bool create) {
    const plat::confined::Folder download = OpenDownloadFolder(downloadFolder);
    if (!download) return plat::confined::Folder();
    if (!create && !download.Stat(kCopiesFolderName)) return plat::confined::Folder();
    return download.OpenFolder(kCopiesFolderName, create);
}

void DropCopiesIfEmpty(const fs::path& downloadFolder) {
    const plat::confined::Folder download = OpenDownloadFolder(downloadFolder);
    if (!download) return;
    // Only empty folders go: the sets' own folders among the copies, then
    // the copies' folder.
    if (const plat::confined::Folder copies = download.OpenFolder(kCopiesFolderName, false)) {
        std::vector<std::string> folders;
        std::error_code ec;
        for (fs::directory_iterator it(copies.path(), ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind(kCopiesFolderName, 0) == 0) folders.push_back(name);
        }
        for (const std::string& name : folders) copies.Remove(name);
    }
    download.Remove(kCopiesFolderName);
}

bool UnpackArchive(const plat::confined::Folder& folder, const std::string& archiveName, const DownloadHooks& hooks) {
    // Unpacked through the confined folder: a member it refuses (a name
    // that climbs, an absolute name, a link) fails the whole archive.
    plat::zip::Error error = plat::zip::Error::kNone;
    std::optional<fs::path> archive = folder.PathOf(archiveName);
    std::unique_ptr<plat::zip::Reader> reader = archive ? plat::zip::Reader::Open(*archive, &error) : nullptr;
    if (!reader || reader->entries().empty()) return false;
    // Unpacked into the download folder: a member on a name the run keeps
    // for itself would replace its lock or its roll-back record.
    for (const auto& entry : reader->entries()) {
        if (ReservedInDownloadFolder(entry.name)) {
            WriteLog(1, "[DownloadInstallFiles] %s holds %s, a name the setup keeps for itself", archiveName.c_str(),
                     entry.name.c_str());
            return false;
        }
    }
    plat::zip::ExtractOptions options;
    options.withPaths = true;
    options.progress = [&hooks](const plat::zip::Progress&) { return !(hooks.cancelled && hooks.cancelled()); };
    plat::zip::ExtractResult result = reader->ExtractAll(folder, options);
    return result.error == plat::zip::Error::kNone && result.refused.empty();
}

const std::string& CUpdateFile::SourceURL() const {
    static const std::string none;
    return m_strSource ? *m_strSource : none;
}

bool CUpdateFile::Download(const plat::inet::Session& session, const SetupContext& ctx, const DownloadHooks& hooks) {
    if (m_nDownloaded) return true;
    m_strFailure.clear();
    const std::string& url = SourceURL();
    // Why it failed, for the run's failure line.
    auto fail = [&](const std::string& why) {
        m_strFailure = m_strName + " (" + url + ") " + why;
        DropCopiesIfEmpty(ctx.downloadFolder);
        return false;
    };
    const std::optional<CopyNames> names = CopyNamesOf(*this);
    if (!names) return fail("cannot be fetched: its name in the download folder is one the setup keeps for itself");
    const bool archive = names->archive.has_value();
    // Fetched, unpacked and judged among the copies, never under a name of
    // the download folder itself, where a set may have installed a file of
    // this name (on Windows that file was deleted before the fetch, and a
    // fetch that failed left it gone). A file that is not an archive lands
    // under its own name there, which is the copy the installation takes
    // (on Windows it landed under the address's extension).
    const std::string target = archive ? *names->archive : names->file;
    plat::confined::Folder copies = OpenCopies(ctx.downloadFolder, true);
    const std::string targetPath = (ctx.downloadFolder / kCopiesFolderName / target).string();
    WriteLog(2, "[DownloadInstallFiles] Download File %s -> %s", url.c_str(), targetPath.c_str());
    if (hooks.starting) hooks.starting(m_nContentLength != 0 ? m_nContentLength : m_nFileSize, url);
    // The file itself must have the size the list declares. An archive of it
    // may not pass that size by more than its own records; the list declares
    // no size of its own for it.
    SizeRule size;
    if (archive) {
        size.most = m_nFileSize == 0 ? 0 : uint64_t{m_nFileSize} + kArchiveAllowance;
        size.declared = m_nFileSize;
    } else {
        size.exact = m_nFileSize;
    }
    size.needLength = m_nFileSize == 0 && m_version == VersionWords{};
    if (!copies) return fail("cannot be fetched: the download folder cannot be opened");
    // Nothing of an earlier run may stand in for what this download brings.
    copies.Remove(names->file);
    if (!MakeParents(copies, target)) return fail("cannot be fetched: its folder cannot be made among the copies");
    if (!DownloadFile(session, copies, target, url, hooks, 0644, size)) {
        WriteLog(1, "[DownloadInstallFiles] Download Failed (%s)", url.c_str());
        const std::string why = LastDownloadFailure();
        return fail("was not fetched whole" + (why.empty() ? std::string() : ": " + why));
    }
    if (archive) {
        // Unpacked where it lies: in its set's own folder, when it has one.
        const std::string own = m_strCopyFolder.empty() ? std::string() : kCopiesFolderName + m_strCopyFolder;
        const plat::confined::Folder ownFolder = own.empty() ? plat::confined::Folder() : copies.OpenFolder(own, false);
        const bool ok = own.empty() ? UnpackArchive(copies, target, hooks)
                                    : ownFolder && UnpackArchive(ownFolder, target.substr(own.size() + 1), hooks);
        copies.Remove(target);
        if (!ok) {
            WriteLog(1, "[DownloadInstallFiles] Zip Extract Failed (%s)", targetPath.c_str());
            return fail(hooks.cancelled && hooks.cancelled() ? "was cancelled while it was unpacked"
                                                             : "came as an archive that cannot be unpacked");
        }
    }
    std::string why;
    if (!DownloadIsWhole(*this, copies, names->file, &why)) {
        WriteLog(1, "[DownloadInstallFiles] Download Failed (%s): %s", url.c_str(), why.c_str());
        copies.Remove(names->file);
        return fail("was refused: " + why);
    }
    m_nDownloaded = 1;
    WriteLog(2, "[DownloadInstallFiles] Download Succeed (%s)", url.c_str());
    return true;
}

namespace {

std::string VersionText(const VersionWords& v) {
    return std::to_string(v.high >> 16) + "." + std::to_string(v.high & 0xFFFF) + "." + std::to_string(v.low >> 16) +
           "." + std::to_string(v.low & 0xFFFF);
}

}  // namespace

bool CUpdateFile::RunFileAndWait(const SetupContext& ctx, SetJournal* journal) {
    if (!m_strRunName || m_strRunName->empty() || !m_strRunSource) return true;
    const std::string& runName = *m_strRunName;
    const std::string& source = *m_strRunSource;
    auto fail = [&](const std::string& why) {
        WriteLog(1, "[RunFileAndWait] DownloadFile(%s) Failed: %s", source.c_str(), why.c_str());
        m_strFailure = "the run file " + runName + " (" + source + ") " + why;
        return false;
    };
    plat::confined::Folder download = plat::confined::Folder::Open(ctx.downloadFolder);
    if (!download) return fail("cannot be fetched: the download folder cannot be opened");
    // Its place: RUNDEST, where it stays, or the download folder, which it
    // leaves once it ran.
    std::optional<Placed> placed;
    std::optional<fs::path> local;
    const std::string installed = m_strRunDest ? *m_strRunDest + "\\" + runName : std::string();
    if (m_strRunDest) {
        placed = Place(installed);
        if (!placed || placed->rest.empty()) {
            return fail("cannot be placed: its folder " + *m_strRunDest + " is refused");
        }
        local = placed->local;
    } else {
        local = download.PathOf(runName);
        if (!local) return fail("cannot be placed in the download folder: its name is refused");
        // It would replace that file, and be deleted once it ran.
        if (InstalledInDownloadFolder(ctx.downloadFolder, runName)) {
            return fail("cannot be placed in the download folder: " + local->string() + " is a file a set installed");
        }
    }
    auto runAndTidy = [&]() {
        const bool started = CUtil::ExecuteFile(local->string(), m_strRunParam, true);
        if (!m_strRunDest) download.Remove(runName);
        if (!started) m_strFailure = "the run file " + local->string() + " cannot be started";
        return started;
    };
    if (std::optional<VersionWords> version = CUtil::GetFileVersionNumbers(local->string())) {
        if (*version < m_runVersion) {
            WriteLog(2, "[RunFileAndWait] FileVersion (%s) (U:%d:%d) != (L:%d:%d)", local->c_str(),
                     static_cast<int>(m_runVersion.high), static_cast<int>(m_runVersion.low),
                     static_cast<int>(version->high), static_cast<int>(version->low));
        } else {
            WriteLog(2, "[RunFileAndWait] Do not need update (%s)", local->c_str());
            return runAndTidy();
        }
    }
    // Fetched as every file is: whole under its own name in the download
    // folder first (on Windows the old run file was deleted before the
    // fetch, and a cut body was run), then judged, then put in place.
    const std::string fetched = std::string(kRunFetchPrefix) + BaseName(runName);
    plat::inet::Session session = MakeSetupSession();
    WriteLog(2, "[RunFileAndWait] Download File %s -> %s", source.c_str(), local->c_str());
    // No size can be declared for it, so the rule of every file reads: the
    // length the server gave decides whether the body is whole, and only a
    // body without one must show the RUNVERSION in its stamp. A stamp below
    // RUNVERSION is refused either way: not the run file the list asks for.
    SizeRule size;
    size.needLength = m_runVersion == VersionWords{};
    if (!DownloadFile(session, download, fetched, source, {}, 0755, size)) {
        return fail("was not fetched whole: " + LastDownloadFailure());
    }
    if (m_runVersion != VersionWords{}) {
        const bool heldToLength = LastDownloadHeldToLength();
        const std::optional<fs::path> path = download.PathOf(fetched);
        const std::optional<VersionWords> version =
            path ? CUtil::GetFileVersionNumbers(path->string()) : std::nullopt;
        if (version ? *version < m_runVersion : !heldToLength) {
            download.Remove(fetched);
            return fail(version ? "carries version " + VersionText(*version) + ", below the RUNVERSION " +
                                      VersionText(m_runVersion) + " of the list"
                                : "carries no readable version, the list declares RUNVERSION " +
                                      VersionText(m_runVersion) + ", and the server gave no length to check it by");
        }
    }
    if (placed) {
        // Kept first, so that a roll-back puts the old one back; then
        // renamed over it whole.
        if (journal && !journal->SaveFile(installed, false)) {
            download.Remove(fetched);
            return fail("cannot be kept for a roll-back");
        }
        if (!MoveInto(download, fetched, *placed, 0755)) {
            download.Remove(fetched);
            return fail("cannot be put in place in " + placed->local.parent_path().string() + " (error " +
                        std::to_string(plat::GetLastError()) + ")");
        }
    } else if (!download.Rename(fetched, runName)) {
        download.Remove(fetched);
        return fail("cannot be put in place in the download folder (error " + std::to_string(plat::GetLastError()) +
                    ")");
    }
    return runAndTidy();
}

bool CUpdateFile::MoveInstallFiles(const SetupContext& ctx, int* rebootNeeded, SetJournal* journal) {
    std::optional<Placed> dest = Place(m_strDest);
    const std::optional<CopyNames> names = CopyNamesOf(*this);
    plat::confined::Folder copies = names ? OpenCopies(ctx.downloadFolder, false) : plat::confined::Folder();
    std::optional<fs::path> copy = copies ? copies.PathOf(names->file) : std::nullopt;
    if (!dest || dest->rest.empty() || !copy) {
        plat::SetLastError(plat::err::kAccessDenied);
        return false;
    }
    // A shared file is never taken back by a roll-back; any other is kept
    // first, or the set could not be put back as it was.
    if (journal && !m_nSharedDll && !journal->SaveFile(m_strDest, m_nRegister != 0)) {
        plat::SetLastError(plat::err::kAccessDenied);
        return false;
    }
    const uint32_t mode = m_nExecute != 0 ? 0755 : 0644;
    // The destination is never deleted first: the new file is written whole
    // under a working name and renamed over it, so a kill at any moment
    // leaves the old file or the new one (on Windows the old one was deleted
    // and the copy moved in). A held file waits, as a Windows delete would
    // have refused it.
    if (!Held(dest->local)) return MoveInto(copies, names->file, *dest, mode);
    WriteLog(2, "[MoveInstallFiles] DeleteFile(%s) Failed, ERROR_ACCESS_DENIED || ERROR_SHARING_VIOLATION",
             m_strDest.c_str());
    if (!m_nReboot && ctx.forceDelete && CloseProcessesUsingModule(dest->local.string(), kQuestionInstall)) {
        bool freed = false;
        for (int i = 0; i < kDeleteTries && !freed; ++i) {
            freed = !Held(dest->local);
            if (!freed) std::this_thread::sleep_for(kDeletePause);
        }
        if (freed) return MoveInto(copies, names->file, *dest, mode);
    }
    // Replaced at the next restart; the run then asks for one (on Windows
    // only files with the reboot flag did). The new file waits beside the
    // destination, on its file system, so that the rename at the restart
    // stays there (one from the download folder may cross file systems,
    // which no rename can).
    const std::string stagedWin = WindowsFolderOf(m_strDest) + "\\" + StagedName(dest->local.filename().string());
    std::optional<Placed> staged = Place(stagedWin);
    if (!staged || staged->rest.empty()) {
        plat::SetLastError(plat::err::kAccessDenied);
        return false;
    }
    // Recorded before it is made: a roll-back, also one a kill left to the
    // next run, removes it, so the scheduled rename finds nothing.
    if (journal && !m_nSharedDll && !journal->SaveScheduled(stagedWin, [this] { m_nScheduled = 0; })) {
        plat::SetLastError(plat::err::kAccessDenied);
        return false;
    }
    if (!MoveInto(copies, names->file, *staged, mode)) return false;
    if (!CUtil::ReplaceFileAtReboot(staged->local.string(), dest->local.string())) {
        staged->folder.Remove(staged->rest);
        return false;
    }
    *rebootNeeded = 1;
    m_nScheduled = 1;
    return true;
}

void CUpdateFile::ExecuteDownloadedFile() {
    if (m_nExecute == 0) return;
    std::optional<Placed> dest = Place(m_strDest);
    if (!dest || dest->rest.empty()) return;
    // It runs in the folder it was installed to (on Windows it ran in the
    // setup's own working folder).
    CUtil::ExecuteFile(dest->local.string(), m_strParam, (m_nExecute & kExecuteWait) != 0, nullptr,
                       dest->local.parent_path());
    if (m_nExecute & kExecuteDelete) {
        if (dest->folder.Remove(dest->rest)) {
            WriteLog(2, "[ExecuteDownloadedFile] DeleteFile Success(%s)", m_strDest.c_str());
        } else {
            WriteLog(1, "[ExecuteDownloadedFile] DeleteFile Failed, Error Code = %d",
                     static_cast<int>(plat::GetLastError()));
        }
    }
}

bool CUpdateFile::InstallProcess(const std::string& setName, SetupContext& ctx, bool inventory, int* rebootNeeded,
                                 int* restartFirefox, SetJournal* journal) {
    m_strFailure.clear();
    if (!RunFileAndWait(ctx, journal)) return false;

    if (m_strDeleteRegClass) {
        std::optional<std::string> old = OldControlPath(*m_strDeleteRegClass);
        if (old && !old->empty()) {
            // Only an old control beneath a folder this list installs to,
            // and only one a roll-back can put back.
            std::optional<Placed> placed = PlaceBeneathInstallFolders(*old, ctx);
            if (placed && (!journal || journal->SaveFile(*old, true))) {
                CUtil::UnregisterFile(placed->local.string());
                placed->folder.Remove(placed->rest);
            }
        }
    }

    if (m_strDeleteRegKey) {
        const std::string& text = *m_strDeleteRegKey;
        const size_t cut = text.find('\\');
        if (cut != std::string::npos) {
            const std::string rootName = text.substr(0, cut);
            const std::string keyPath = text.substr(cut + 1);
            const std::pair<const char*, reg::Key> roots[] = {
                {"HKEY_LOCAL_MACHINE", reg::kLocalMachine}, {"HKEY_CURRENT_USER", reg::kCurrentUser},
                {"HKEY_CLASSES_ROOT", reg::kClassesRoot},   {"HKEY_CURRENT_CONFIG", reg::kCurrentConfig},
                {"HKEY_USERS", reg::kUsers},
            };
            std::optional<reg::Key> root;
            for (const auto& [name, key] : roots) {
                // Compared over the written name's length: "HKEY_CURRENT" is the first that starts so.
                if (!rootName.empty() && rootName.size() <= std::strlen(name) &&
                    plat::EqualsNoCase(rootName, std::string_view(name, rootName.size()))) {
                    root = key;
                    break;
                }
            }
            std::string why;
            if (root && plat::trust::RefuseKeyDelete(*root, keyPath, &why)) {
                WriteLog(1, "[InstallProcess] DeleteRegKey Refused(%s): %s", text.c_str(), why.c_str());
            } else {
                if (root && journal) journal->SaveKey(*root, keyPath);
                if (!root || CUtil::RegDeleteAllKey(*root, keyPath) != 0) {
                    WriteLog(1, "[InstallProcess] DeleteRegKey Failed(%s)", text.c_str());
                }
            }
        }
    }

    const std::optional<CopyNames> names = CopyNamesOf(*this);
    const std::string copy = (ctx.downloadFolder / kCopiesFolderName / (names ? names->file : m_strName)).string();
    WriteLog(2, "[InstallProcess] MoveInstalleFiles(%s ->%s)", copy.c_str(), m_strDest.c_str());
    const bool moved = MoveInstallFiles(ctx, rebootNeeded, journal);
    DropCopiesIfEmpty(ctx.downloadFolder);
    if (!moved) {
        const int error = static_cast<int>(plat::GetLastError());
        WriteLog(1, "[InstallProcess] MoveInstalleFiles Failed, Error Code = %d", error);
        m_strFailure = m_strName + " cannot be put in place as " + m_strDest + " (error " + std::to_string(error) + ")";
        return false;
    }
    if (m_nRestartFirefox) *restartFirefox = 1;

    if (m_time) {
        std::optional<Placed> dest = Place(m_strDest);
        plat::File file = dest ? dest->folder.OpenFile(dest->rest, plat::rawfile::kWrite, plat::rawfile::kOpenExisting)
                               : plat::File();
        if (!file) {
            WriteLog(1, "[DownloadInstallFiles] CreateFile Failed (%s), Error Code = %d", m_strDest.c_str(),
                     static_cast<int>(plat::GetLastError()));
        } else if (!file.SetTimes(nullptr, &*m_time)) {
            WriteLog(1, "[DownloadInstallFiles] SetFileTime Failed (%s), Error Code = %d", m_strDest.c_str(),
                     static_cast<int>(plat::GetLastError()));
        }
    }
    if (inventory) RegistUninstaller(setName);
    ExecuteDownloadedFile();
    return true;
}

bool CUpdateFile::RegistUninstaller(const std::string& setName) {
    // A set name that is empty or holds "\" would name the inventory root or
    // another set's key.
    if (setName.empty() || setName.find('\\') != std::string::npos) {
        WriteLog(1, "[RegistUninstaller] Invalid set name (%s)", setName.c_str());
        return false;
    }
    const std::string entry = BaseName(m_strDest);
    const std::string setKey = std::string(kInventoryRoot) + "\\" + setName;
    const std::string fileKey = setKey + "\\" + entry;
    bool ok = true;
    if (m_nMainFile) ok = reg::SetString(reg::kLocalMachine, setKey, "", entry) == 0;
    ok = reg::SetString(reg::kLocalMachine, fileKey, "FilePath", m_strDest) == 0 && ok;
    ok = reg::SetDword(reg::kLocalMachine, fileKey, "Unregister", static_cast<uint32_t>(m_nRegister)) == 0 && ok;
    ok = reg::SetDword(reg::kLocalMachine, fileKey, "SharedDll", static_cast<uint32_t>(m_nSharedDll)) == 0 && ok;
    if (m_strClassID) ok = reg::SetString(reg::kLocalMachine, fileKey, "ClassID", *m_strClassID) == 0 && ok;
    return ok;
}

bool CUpdateFile::RegisterServer() {
    if (!m_nRegister) return true;
    std::optional<Placed> dest = Place(m_strDest);
    std::optional<uint32_t> code = dest ? CUtil::RegisterFile(dest->local.string()) : std::nullopt;
    if (!code) {
        WriteLog(1, "[RegisterServer] RegisterServer(%s) Failed", m_strDest.c_str());
        if (dest && !dest->rest.empty()) dest->folder.Remove(dest->rest);
        return false;
    }
    // The registration program's own failure fails the registration (on
    // Windows its exit code was not looked at).
    if (*code != 0) {
        WriteLog(1, "[RegisterServer] RegisterServer(%s) Failed", m_strDest.c_str());
        return false;
    }
    WriteLog(2, "[RegisterServer] RegisterServer(%s) Success", m_strDest.c_str());
    if (Folders().ie7) RegisterPreApproved();
    return true;
}

bool CUpdateFile::UnregisterServer() {
    if (!m_nRegister) return true;
    std::optional<Placed> dest = Place(m_strDest);
    std::optional<uint32_t> code = dest ? CUtil::UnregisterFile(dest->local.string()) : std::nullopt;
    if (!code || *code != 0) {
        WriteLog(1, "[UnregisterServer] UnregisterServer(%s) Failed", m_strDest.c_str());
        return false;
    }
    WriteLog(2, "[UnregisterServer] UnregisterServer(%s) Success", m_strDest.c_str());
    if (Folders().ie7) UnregisterPreApproved();
    return true;
}

bool CUpdateFile::RegisterPreApproved() {
    if (!m_strClassID) return true;
    const std::string sub = std::string(kPreApprovedKey) + "\\{" + *m_strClassID + "}";
    reg::Key key{};
    const uint32_t rc = reg::CreateKey(reg::kLocalMachine, sub.c_str(), &key);
    if (rc != 0) {
        WriteLog(1, "[RegisterPreApproved] regKey.Create(%s) Failed, Error Code = %d", sub.c_str(), static_cast<int>(rc));
        return false;
    }
    reg::CloseKey(key);
    WriteLog(2, "[RegisterPreApproved] regKey.Create(%s) Success", sub.c_str());
    return true;
}

bool CUpdateFile::UnregisterPreApproved() {
    if (!m_strClassID) return true;
    reg::Key key{};
    uint32_t rc = reg::OpenKey(reg::kLocalMachine, kPreApprovedKey, &key);
    if (rc != 0) {
        WriteLog(1, "[UnregisterPreApproved] regKey.Open(%s) Failed, Error Code = %d", kPreApprovedKey,
                 static_cast<int>(rc));
        return false;
    }
    const std::string sub = "{" + *m_strClassID + "}";
    rc = reg::DeleteKey(key, sub.c_str());
    reg::CloseKey(key);
    if (rc != 0) {
        WriteLog(1, "[UnregisterPreApproved] regKey.DeleteSubKey(%s) Failed, Error Code = %d", sub.c_str(),
                 static_cast<int>(rc));
        return false;
    }
    WriteLog(2, "[UnregisterPreApproved] UnregisterPreApproved(%s) Success", sub.c_str());
    return true;
}

bool CUpdateFile::UninstallFile() {
    WriteLog(2, "[UninstallFile] DeleteFile(%s )", m_strDest.c_str());
    std::optional<Placed> dest = Place(m_strDest);
    if (m_nSharedDll || !dest || dest->rest.empty() || !dest->folder.Stat(dest->rest)) return true;
    if (Held(dest->local) || !dest->folder.Remove(dest->rest)) {
        const uint32_t error = Held(dest->local) ? plat::err::kSharingViolation : plat::GetLastError();
        WriteLog(1, "[UninstalllFile] DeleteFile(%s) Failed (ErrorCode = %d) ", m_strDest.c_str(),
                 static_cast<int>(error));
        return false;
    }
    return true;
}

bool CUpdateSet::DownloadInstallFiles(const plat::inet::Session& session, const SetupContext& ctx,
                                      const DownloadHooks& hooks,
                                      const std::function<void(size_t done, size_t count)>& fileDone) {
    WriteLog(2, "CUpdateSet::DownloadInstallFiles");
    if (m_arrUpdateFile.empty()) {
        WriteLog(2, "[DownloadInstallFiles] m_arrUpdateFile.GetSize() == 0");
        return true;
    }
    bool ok = true;
    for (size_t i = 0; i < m_arrUpdateFile.size(); ++i) {
        ok = m_arrUpdateFile[i]->Download(session, ctx, hooks) && ok;
        if (fileDone) fileDone(i + 1, m_arrUpdateFile.size());
    }
    return ok;
}

bool CUpdateSet::Install(SetupContext& ctx, int* rebootNeeded, int* restartFirefox) {
    m_strFailure.clear();
    m_journal = std::make_unique<SetJournal>(ctx.downloadFolder);
    const bool named = !m_strName.empty() && m_strName.find('\\') == std::string::npos;
    // The inventory entry as it is now names the files of the set that are
    // in place (the reading recorded those it found); a roll-back makes it
    // so again.
    if (named) m_journal->SaveKey(reg::kLocalMachine, std::string(kInventoryRoot) + "\\" + m_strName);
    bool ok = true;
    for (auto& file : m_arrUpdateFile) {
        ok = file->InstallProcess(m_strName, ctx, !m_nSelfUninstaller, rebootNeeded, restartFirefox,
                                  m_journal.get()) &&
             ok;
    }
    // The registry entries come with the files: a set whose files failed
    // changes nothing there. Their own failures are logged only.
    if (ok) {
        for (const CRegEntry& entry : m_arrRegistry) {
            if (entry.add) {
                AddRegistry(entry, m_journal.get());
            } else {
                DeleteRegistry(entry, m_journal.get());
            }
        }
    }
    if (ok) {
        for (auto& file : m_arrUpdateFile) {
            if (file->m_nRegister && !file->m_nSharedDll) {
                m_journal->SaveRegistration(file->m_strDest, file->m_strClassID);
            }
            if (!file->RegisterServer()) {
                ok = false;
                if (file->m_strFailure.empty()) file->m_strFailure = file->m_strDest + " cannot be registered";
            }
        }
    }
    for (const auto& file : m_arrUpdateFile) {
        if (m_strFailure.empty() && !file->m_strFailure.empty()) m_strFailure = file->m_strFailure;
    }
    if (!ok) {
        Rollback();
    } else {
        m_journal.reset();
    }
    return ok;
}

void CUpdateSet::Rollback() {
    WriteLog(2, "[Rollback] %s", m_strName.c_str());
    if (m_journal) {
        // What could not be put back is named with the copy kept for it.
        const std::string kept = m_journal->Rollback();
        if (!kept.empty()) m_strFailure += (m_strFailure.empty() ? "" : "; the roll-back: ") + kept;
        m_journal.reset();
    }
    // The inventory names exactly the set's files that stay installed: the
    // ones put back, the shared ones (a roll-back leaves them in place) and
    // those found before; a file that is not there has no entry. (On Windows
    // the whole entry went, while files installed before stayed on disk
    // with nothing left to uninstall them.)
    if (m_nSelfUninstaller || m_strName.empty() || m_strName.find('\\') != std::string::npos) return;
    const std::string setKey = std::string(kInventoryRoot) + "\\" + m_strName;
    for (auto& file : m_arrUpdateFile) {
        std::optional<Placed> dest = Place(file->m_strDest);
        const bool present = dest && !dest->rest.empty() && dest->folder.Stat(dest->rest);
        if (present || (file->m_nSharedDll && file->m_nScheduled)) {
            file->RegistUninstaller(m_strName);
        } else {
            const std::string entry = BaseName(file->m_strDest);
            if (!entry.empty()) CUtil::RegDeleteAllKey(reg::kLocalMachine, setKey + "\\" + entry);
        }
    }
    reg::Key key{};
    uint32_t subKeys = 0;
    if (reg::OpenKey(reg::kLocalMachine, setKey.c_str(), &key) == 0) {
        const bool counted = reg::QueryInfoKey(key, &subKeys, nullptr) == 0;
        reg::CloseKey(key);
        // An entry without files would list a set that has nothing to remove.
        if (counted && subKeys == 0) CUtil::RegDeleteAllKey(reg::kLocalMachine, setKey);
    }
}

namespace {

// ".<name>.~tmp<8 hex>": the working name of plat::AtomicReplace.
bool WorkingName(const std::string& name) {
    const size_t mark = name.rfind(".~tmp");
    return name.size() > 1 && name[0] == '.' && mark != std::string::npos && mark + 5 + 8 == name.size();
}

}  // namespace

FinishResult SweepDownloadFolder(const fs::path& folder) {
    FinishResult result;
    plat::confined::Folder download = OpenDownloadFolder(folder);
    if (!download) return result;
    // Nothing is touched while another run may still be writing here.
    const RunLock lock = TakeLockToFinish(folder, &result);
    if (!lock) return result;
    // A set a killed run left half installed or half rolled back goes back
    // whole first; its copies are needed for that.
    result = FinishInterruptedRollback(folder);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Working names, and ".run~<name>": a run file fetched and not yet
        // put in place. A set may have installed a file of such a name here.
        if ((WorkingName(name) || name.rfind(kRunFetchPrefix, 0) == 0) && !InstalledInDownloadFolder(folder, name)) {
            WriteLog(2, "[SweepDownloadFolder] %s", name.c_str());
            download.Remove(name);
        }
    }
    // Downloads cut off among the copies (whole copies stay: a later run
    // installs one that is all its list declares).
    const plat::confined::Folder copies = download.OpenFolder(kCopiesFolderName, false);
    if (copies) {
        std::vector<std::string> cut;
        for (fs::recursive_directory_iterator it(copies.path(), ec), end; !ec && it != end; it.increment(ec)) {
            if (WorkingName(it->path().filename().string())) {
                cut.push_back(it->path().lexically_relative(copies.path()).generic_string());
            }
        }
        for (const std::string& name : cut) {
            WriteLog(2, "[SweepDownloadFolder] %s/%s", kCopiesFolderName, name.c_str());
            copies.Remove(name);
        }
    }
    return result;
}

void RemoveDownloadCopies(const UpdateSets& sets, const SetupContext& ctx) {
    const plat::confined::Folder copies = OpenCopies(ctx.downloadFolder, false);
    if (!copies) return;
    for (const auto& set : sets) {
        for (const auto& file : set->m_arrUpdateFile) {
            if (file->m_nScheduled) continue;
            // Every name passes the rule of the run's own names first.
            const std::optional<CopyNames> names = CopyNamesOf(*file);
            if (!names) continue;
            copies.Remove(names->file);
            // An archive that was fetched but not unpacked.
            if (names->archive) copies.Remove(*names->archive);
            file->m_nDownloaded = 0;
        }
    }
    DropCopiesIfEmpty(ctx.downloadFolder);
}

}  // namespace pelmgr
