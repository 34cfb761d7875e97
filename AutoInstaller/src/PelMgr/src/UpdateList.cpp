// The update-list reader, the path macros and the check that decides which
// files must be installed.
#include "pelmgr/UpdateList.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <limits>

#include "drovan/xml/XmlDocument.h"
#include "pelmgr/RunLock.h"
#include "pelmgr/SetupLog.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/host.h"
#include "plat/localtime.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "plat/trustsettings.h"

namespace pelmgr {

namespace {

namespace reg = plat::reg;
using drovan::xml::Element;

// A decimal integer as the C run time reads one: blanks, a sign, digits;
// anything after them is ignored, values beyond 32 bits are clamped.
int64_t ReadInteger(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i++] - '0');
        if (value > INT64_C(0xFFFFFFFF)) value = INT64_C(0xFFFFFFFF);
    }
    return negative ? -value : value;
}

uint32_t ReadUnsigned(std::string_view text) { return static_cast<uint32_t>(ReadInteger(text)); }

std::vector<std::string_view> SplitFields(std::string_view text) {
    std::vector<std::string_view> fields;
    size_t at = 0;
    for (;;) {
        size_t comma = text.find(',', at);
        fields.push_back(text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return fields;
}

std::optional<std::string> ChildText(const Element& parent, const char* name) {
    Element child = parent.Child(name);
    if (!child) return std::nullopt;
    return child.Text().value_or(std::string());
}

int Flag(const Element& parent, const char* name) {
    std::optional<std::string> text = ChildText(parent, name);
    return text && *text == "1" ? 1 : 0;
}

std::optional<reg::Key> RootOf(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    if (plat::EqualsNoCase(*name, "HKLM")) return reg::kLocalMachine;
    if (plat::EqualsNoCase(*name, "HKCU")) return reg::kCurrentUser;
    if (plat::EqualsNoCase(*name, "HKCR")) return reg::kClassesRoot;
    return std::nullopt;
}

const char* Or(const std::optional<std::string>& text) { return text ? text->c_str() : "(null)"; }

void LogValue(const char* what, const std::string& value, const std::string& file) {
    WriteLog(2, "[GetUpdateInfo] %s = %s (FileName = %s)", what, value.c_str(), file.c_str());
}

void ParseRunFileElement(const Element& run, const SetupContext& ctx, CUpdateFile* out) {
    out->m_strRunName = run.Attribute("NAME").value_or(std::string());
    out->m_strRunSource = ChildText(run, "RUNSOURCE");
    if (std::optional<std::string> dest = ChildText(run, "RUNDEST")) {
        out->m_strRunDest = ExpandPathMacros(*dest, ctx.folders);
    }
    out->m_strRunParam = ChildText(run, "RUNPARAM");
    if (std::optional<std::string> version = ChildText(run, "RUNVERSION")) {
        out->m_runVersion = ParseVersionWords(*version);
    }
    LogValue("RUNFILE", *out->m_strRunName, out->m_strName);
}

// Whether a file of that local path exists and can be read.
bool Readable(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// A copy an earlier run left for the entry among the download copies is
// installed in place of a download only when it is all the list says; any
// other is removed, so that nothing but this run's download can take its
// place. Only the copies are looked at: a file of the entry's name in the
// download folder itself may be one a set installed there (on Windows it
// was taken for a copy, and removed when it did not match).
void CheckLeftover(CUpdateFile& file, const SetupContext& ctx) {
    const std::optional<CopyNames> names = CopyNamesOf(file);
    plat::confined::Folder copies = names ? OpenCopies(ctx.downloadFolder, false) : plat::confined::Folder();
    std::optional<std::filesystem::path> copy =
        copies ? copies.PathOf(names->file) : std::optional<std::filesystem::path>();
    if (!copy || !Readable(*copy)) return;
    WriteLog(2, "[CreateUpdateList] Temp File exist (%s)", file.m_strName.c_str());
    // On Windows one that merely needed no update (a cut-off copy without a
    // version, where the list gave only a version) was installed as if
    // whole, and one was never looked at when the destination was missing.
    if (CopyMatchesList(file, *copy)) {
        file.m_nDownloaded = 1;
    } else {
        copies.Remove(names->file);
    }
}

// Decides whether a kept entry must be installed (the reader's check). A
// copy is looked for only when `ownCopy`: a second entry of a name in one
// set is dropped, and the copy belongs to the first.
bool MustInstall(CUpdateFile& file, const CUpdateSet& set, SetupContext& ctx, bool ownCopy) {
    std::optional<Placed> dest = Place(file.m_strDest);
    if (!dest || !Readable(dest->local)) {
        WriteLog(2, "[CreateUpdateList] File do not exist (%s)", file.m_strDest.c_str());
        if (ownCopy) CheckLeftover(file, ctx);
        return true;
    }
    if (file.m_nRegister) file.RegisterServer();
    if (!set.m_nSelfUninstaller) file.RegistUninstaller(set.m_strName);
    if (Readable(dest->local) && CheckUpdate(file, dest->local) == 0) {  // a failed registration removed it
        WriteLog(2, "[CreateUpdateList] do not need to update file (%s)", file.m_strDest.c_str());
        return false;
    }
    if (ownCopy) CheckLeftover(file, ctx);
    return true;
}

bool HasFileNamed(const CUpdateSet& set, const std::string& name) {
    for (const auto& kept : set.m_arrUpdateFile) {
        if (plat::EqualsNoCase(kept->m_strName, name)) return true;
    }
    return false;
}

// `earlier`: the sets read before this one, whose copies this one's must
// not take.
void ReadSet(const Element& item, SetupContext& ctx, CUpdateSet* set, const UpdateSets& earlier) {
    set->m_strName = item.Attribute("NAME").value_or(std::string());
    set->m_nSelfUninstaller = item.Attribute("SELFUNINSTALLER").value_or(std::string()) == "1" ? 1 : 0;
    for (Element child = item.FirstChild(); child; child = child.NextSibling()) {
        if (child.Name() == "FILE") {
            auto file = std::make_unique<CUpdateFile>();
            if (!GetUpdateInfo(child, ctx, file.get())) {
                WriteLog(1, "[CreateUpdateList] GetUpdateInfo Failed (%s, %s)", set->m_strName.c_str(),
                         file->m_strName.c_str());
                continue;
            }
            bool known = false;
            for (const std::string& folder : ctx.installFolders) {
                known = known || plat::EqualsNoCase(folder, file->m_strDestFolder);
            }
            if (!known) ctx.installFolders.push_back(file->m_strDestFolder);
            const bool duplicate = HasFileNamed(*set, file->m_strName);
            for (const auto& other : earlier) {
                if (HasFileNamed(*other, file->m_strName)) file->m_strCopyFolder = std::to_string(earlier.size());
            }
            if (!MustInstall(*file, *set, ctx, !duplicate)) continue;
            if (duplicate) {
                WriteLog(2, "[CreateUpdateList] already exist In update array(%s)", file->m_strName.c_str());
                continue;
            }
            set->m_arrUpdateFile.push_back(std::move(file));
        } else if (child.Name() == "ADDREG" || child.Name() == "DELREG") {
            set->m_arrRegistry.push_back(ReadRegEntry(child));
        }
    }
}

bool ModeMatches(const Element& item, const std::string& mode) {
    for (Element child = item.FirstChild(); child; child = child.NextSibling()) {
        if (child.Name() != "MODE") continue;
        std::optional<std::string> name = child.Attribute("NAME");
        if (name && plat::EqualsNoCase(*name, mode)) return true;
    }
    return false;
}

bool ReadDocument(const drovan::xml::Document& doc, SetupContext& ctx, UpdateSets* sets) {
    Element root = doc.Root();
    if (!root || root.Name() != "UPDATELIST") {
        WriteLog(1, "[CreateUpdateList] Invalid XML File (UPDATELIST do not exist)");
        return false;
    }
    for (Element item = root.FirstChild(); item; item = item.NextSibling()) {
        if (item.Name() != "UPDATEITEM" || !ModeMatches(item, ctx.mode)) continue;
        auto set = std::make_unique<CUpdateSet>();
        ReadSet(item, ctx, set.get(), *sets);
        WriteLog(2, "[CreateUpdateList] UpdateItem = %s", set->m_strName.c_str());
        sets->push_back(std::move(set));
    }
    return true;
}

}  // namespace

VersionWords ParseVersionWords(std::string_view text) {
    uint32_t f[4] = {0, 0, 0, 0};
    std::vector<std::string_view> fields = SplitFields(text);
    for (size_t i = 0; i < fields.size() && i < 4; ++i) f[i] = ReadUnsigned(fields[i]);
    // Only the low 16 bits of b and d count; a and c are shifted (wrapping).
    return VersionWords{f[0] * 65536u + (f[1] % 65536u), f[2] * 65536u + (f[3] % 65536u)};
}

std::optional<plat::FileTimeNs> ParseListTime(std::string_view text) {
    std::vector<std::string_view> fields = SplitFields(text);
    if (fields.size() < 6) return std::nullopt;
    int64_t v[6];
    for (int i = 0; i < 6; ++i) v[i] = ReadInteger(fields[i]);
    if (v[0] < 1601 || v[0] > 30827 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] < 0 || v[3] > 23 ||
        v[4] < 0 || v[4] > 59 || v[5] < 0 || v[5] > 59) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = static_cast<int>(v[0] - 1900);
    tm.tm_mon = static_cast<int>(v[1] - 1);
    tm.tm_mday = static_cast<int>(v[2]);
    tm.tm_hour = static_cast<int>(v[3]);
    tm.tm_min = static_cast<int>(v[4]);
    tm.tm_sec = static_cast<int>(v[5]);
    tm.tm_isdst = -1;
    std::tm check = tm;
    const std::time_t seconds = std::mktime(&tm);
    // A day the month does not have (31 April) makes no date.
    if (seconds == static_cast<std::time_t>(-1) || tm.tm_mday != check.tm_mday || tm.tm_mon != check.tm_mon) {
        return std::nullopt;
    }
    // Nanosecond times end in 2262; a later year (Windows allows up to 30827) makes no time here.
    constexpr int64_t kMaxSeconds = std::numeric_limits<plat::FileTimeNs>::max() / 1000000000;
    if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return std::nullopt;
    return static_cast<plat::FileTimeNs>(seconds) * 1000000000;
}

std::string ExpandPathMacros(std::string_view input, const SystemFolders& f) {
    auto slash = [](const std::string& folder) { return folder + "\\"; };
    const std::pair<const char*, std::string> macros[] = {
        {"[PROGRAMS]", slash(f.programFiles)},
        {"[WINDOWS]", slash(f.windows)},
        {"%SYSTEMROOT%", slash(f.windows)},
        {"[SYSTEM]", slash(f.system)},
        {"[PROGRAMMENU]", slash(f.programs)},
        {"[DESKTOP]", slash(f.desktop)},
        {"[OSVERSION]", slash(f.versionText)},
        {"[DOWNLOADED]", slash(f.downloadedPrograms)},
        {"[FIREFOX]", f.firefox},
        {"[COMMON_APPDATA]", f.commonAppData},
    };
    std::string text(input);
    for (const auto& [macro, value] : macros) {
        const size_t at = FindNoCase(text, macro);
        if (at != std::string::npos) text.replace(at, std::strlen(macro), value);
    }
    // A trailing "\" goes, except from a drive root ("C:\").
    const bool driveRoot = text.size() == 3 && text[1] == ':';
    if (text.size() > 2 && text.back() == '\\' && !driveRoot) text.pop_back();
    return text;
}

bool ReservedInDownloadFolder(std::string_view name) {
    // As the download folder reads the name: "./.ozzoSetup_Run.lock" is the
    // lock itself.
    std::vector<std::string> parts;
    if (plat::confined::SplitName(name, &parts) != plat::confined::NameError::kNone || parts.empty())
        return false;
    const std::string_view first = parts.front();
    auto startsNoCase = [first](std::string_view prefix) {
        return first.size() >= prefix.size() && plat::EqualsNoCase(first.substr(0, prefix.size()), prefix);
    };
    // The record's folder, the one it is dropped through and the kept ones
    // all begin with its name.
    return plat::EqualsNoCase(first, kRunLockFileName) || startsNoCase(SetJournal::kFolderName) ||
           startsNoCase(kRunFetchPrefix) || startsNoCase(kCopiesFolderName);
}

namespace {

// A name in the download folder the run keeps for itself, or its list file
// (which every run fetches anew under that name).
bool TakesTheRunsOwn(std::string_view name) {
    if (ReservedInDownloadFolder(name)) return true;
    std::vector<std::string> parts;
    return plat::confined::SplitName(name, &parts) == plat::confined::NameError::kNone && parts.size() == 1 &&
           plat::EqualsNoCase(parts.front(), kListFileName);
}

// Both paths name the same file: the same one on disk, or, where either is
// missing, the same path once resolved.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    if (std::filesystem::equivalent(a, b, ec)) return true;
    std::error_code aEc, bEc;
    const std::filesystem::path ca = std::filesystem::weakly_canonical(a, aEc);
    const std::filesystem::path cb = std::filesystem::weakly_canonical(b, bEc);
    return !aEc && !bEc && ca == cb;
}

std::vector<std::string> InventoryKeys(const std::string& path) {
    std::vector<std::string> names;
    reg::Key key{};
    if (reg::OpenKey(reg::kLocalMachine, path.c_str(), &key) != 0) return names;
    for (uint32_t i = 0;; ++i) {
        char name[1024];
        uint32_t size = sizeof name;
        const uint32_t rc = reg::EnumKey(key, i, name, &size);
        if (rc == plat::err::kMoreData) continue;  // no name this long is ours
        if (rc != 0) break;
        names.emplace_back(name, size);
    }
    reg::CloseKey(key);
    return names;
}

}  // namespace

bool InstalledInDownloadFolder(const std::filesystem::path& downloadFolder, std::string_view name) {
    const plat::confined::Folder download = plat::confined::Folder::Open(downloadFolder);
    const std::optional<std::filesystem::path> local = download ? download.PathOf(name) : std::nullopt;
    if (!local) return false;
    for (const std::string& set : InventoryKeys(kInventoryRoot)) {
        const std::string setKey = std::string(kInventoryRoot) + "\\" + set;
        for (const std::string& entry : InventoryKeys(setKey)) {
            const std::optional<std::string> path =
                reg::GetString(reg::kLocalMachine, setKey + "\\" + entry, "FilePath");
            const std::optional<Placed> placed = path ? Place(*path) : std::nullopt;
            if (placed && !placed->rest.empty() && SameFile(placed->local, *local)) return true;
        }
    }
    return false;
}

bool LandsOnTheRunsOwn(const std::string& windowsPath, const std::filesystem::path& downloadFolder) {
    namespace fs = std::filesystem;
    const std::optional<Placed> placed = Place(windowsPath);
    if (!placed || downloadFolder.empty()) return false;
    // Compared as the files they name (a destination may spell the folder
    // in another case or through a link to it).
    std::error_code ec, folderEc;
    const fs::path where = fs::weakly_canonical(placed->local, ec);
    const fs::path folder = fs::weakly_canonical(downloadFolder, folderEc);
    if (ec || folderEc) return false;
    const fs::path inside = where.lexically_relative(folder);
    if (inside.empty() || *inside.begin() == "..") return false;
    return TakesTheRunsOwn(inside.generic_string());
}

namespace {

// Whether a list's file name, in any case, is a working name of a file
// being replaced (".x.~tmp" + 8 hex digits): the sweep of abandoned working
// files at a run's start, in every folder a file is replaced in, would take
// an installed file of that name for one and remove it.
bool IsAWorkingName(std::string_view name) {
    std::vector<std::string> parts;
    if (plat::confined::SplitName(name, &parts) != plat::confined::NameError::kNone || parts.empty()) return false;
    std::string last = parts.back();
    for (char& c : last) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return plat::IsReplaceWorkingName(last);
}

}  // namespace

bool GetUpdateInfo(const Element& element, const SetupContext& ctx, CUpdateFile* out) {
    out->m_strName = element.Attribute("NAME").value_or(std::string());
    const std::string& name = out->m_strName;
    if (ReservedInDownloadFolder(name)) {
        WriteLog(1, "[GetUpdateInfo] Reserved name (FileName = %s): the run keeps it for its own files", name.c_str());
        return false;
    }
    if (IsAWorkingName(name)) {
        WriteLog(1, "[GetUpdateInfo] Reserved name (FileName = %s): the name of a file being replaced", name.c_str());
        return false;
    }
    out->m_strSource = ChildText(element, "SOURCE");
    if (!out->m_strSource) {
        WriteLog(1, "[GetUpdateInfo] Source do not exist (FileName = %s)", name.c_str());
        return false;
    }
    out->m_strSource9x = ChildText(element, "SOURCE_WIN9X");
    std::optional<std::string> dest = ChildText(element, "DEST");
    if (!dest) {
        WriteLog(1, "[GetUpdateInfo] Dest do not exist (FileName = %s)", name.c_str());
        return false;
    }
    out->m_strDestFolder = ExpandPathMacros(*dest, ctx.folders);
    out->m_strDest = out->m_strDestFolder + "\\" + name;
    if (LandsOnTheRunsOwn(out->m_strDest, ctx.downloadFolder)) {
        WriteLog(
            1, "[GetUpdateInfo] Reserved destination (FileName = %s, %s): the run keeps it for its own files",
            name.c_str(), out->m_strDest.c_str());
        return false;
    }
    if (!CUtil::CreateRecursiveDirectory(out->m_strDestFolder)) {
        WriteLog(1, "[GetUpdateInfo] CUtil::CreateRecursiveDirectory(%s) Failed, Error Code = %d",
                 out->m_strDestFolder.c_str(), static_cast<int>(plat::GetLastError()));
    }
    LogValue("SOURCE", *out->m_strSource, name);
    LogValue("DEST", out->m_strDest, name);

    if (auto v = ChildText(element, "VERSION")) {
        out->m_version = ParseVersionWords(*v);
        LogValue("VERSION", *v, name);
    }
    if (auto v = ChildText(element, "FILESIZE")) {
        out->m_nFileSize = ReadUnsigned(*v);
        LogValue("FILESIZE", *v, name);
    }
    if (auto v = ChildText(element, "FILETIME")) {
        out->m_time = ParseListTime(*v);
        LogValue("FILETIME", *v, name);
    }
    out->m_nRegister = Flag(element, "REGISTER");
    out->m_strDeleteRegClass = ChildText(element, "DELETEREGCLASS");
    out->m_strDeleteRegKey = ChildText(element, "DELETEREGKEY");
    out->m_nReboot = Flag(element, "REBOOT");
    out->m_nRestartFirefox = Flag(element, "RESTARTFIREFOX");
    if (auto v = ChildText(element, "EXECUTE")) out->m_nExecute = ReadUnsigned(*v);
    out->m_strParam = ChildText(element, "PARAM");
    out->m_nSharedDll = Flag(element, "SHAREDDLL");
    out->m_nMainFile = Flag(element, "MAINFILE");
    out->m_strClassID = ChildText(element, "CLASSID");
    LogValue("REGISTER", std::to_string(out->m_nRegister), name);
    LogValue("EXECUTE", std::to_string(out->m_nExecute), name);
    if (Element run = element.Child("RUNFILE")) ParseRunFileElement(run, ctx, out);
    // Without RUNDEST the run file lives in the download folder too; with
    // one it may lead there.
    if (out->m_strRunName &&
        (IsAWorkingName(*out->m_strRunName) ||
         (out->m_strRunDest
              ? LandsOnTheRunsOwn(*out->m_strRunDest + "\\" + *out->m_strRunName, ctx.downloadFolder)
              : TakesTheRunsOwn(*out->m_strRunName)))) {
        WriteLog(1, "[GetUpdateInfo] Reserved RUNFILE name (FileName = %s, %s): the run keeps it for its own files",
                 name.c_str(), out->m_strRunName->c_str());
        return false;
    }
    return true;
}

CRegEntry ReadRegEntry(const Element& element) {
    CRegEntry entry;
    entry.add = element.Name() == "ADDREG";
    entry.type = element.Attribute("TYPE").value_or(std::string());
    entry.root = ChildText(element, "ROOT");
    entry.key = ChildText(element, "KEY");
    entry.valueName = ChildText(element, "VALUE_NAME");
    entry.value = ChildText(element, "VALUE");
    return entry;
}

bool AddRegistry(const CRegEntry& entry, SetJournal* journal) {
    const bool dword = plat::EqualsNoCase(entry.type, "dword");
    if (!dword && !plat::EqualsNoCase(entry.type, "string")) {
        WriteLog(1, "[AddRegistry] Invalid Type");
        return false;
    }
    const std::optional<std::string>& key = entry.key;
    const std::optional<std::string>& valueName = entry.valueName;
    std::optional<reg::Key> root = RootOf(entry.root);
    if (entry.root && !root) {
        WriteLog(1, "[AddRegistry] Invalid Root");
        return false;
    }
    std::string why;
    if (root && plat::trust::RefuseValueChange(*root, key.value_or(std::string()), valueName.value_or(std::string()),
                                               &why)) {
        WriteLog(1, "[AddRegistry] Refused (%s, %s): %s", Or(key), Or(valueName), why.c_str());
        return false;
    }
    if (root && journal) journal->SaveValue(*root, key.value_or(std::string()), valueName.value_or(std::string()));
    reg::Key handle{};
    uint32_t rc = root ? reg::CreateKey(*root, key.value_or(std::string()).c_str(), &handle) : plat::err::kInvalidHandle;
    if (rc != 0) {
        WriteLog(1, "[AddRegistry] RegCreateKeyEx(%s) Failed, Error Code = %d", Or(key), static_cast<int>(rc));
        return false;
    }
    const std::optional<std::string>& value = entry.value;
    const char* nameText = valueName ? valueName->c_str() : nullptr;
    if (!value) {
        rc = reg::SetValue(handle, nameText, dword ? reg::kDword : reg::kString, nullptr, 0);
    } else if (dword) {
        const uint32_t number = static_cast<uint32_t>(static_cast<int32_t>(ReadInteger(*value)));
        uint8_t bytes[4] = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                            static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
        rc = reg::SetValue(handle, nameText, reg::kDword, bytes, 4);
    } else {
        rc = reg::SetValue(handle, nameText, reg::kString, reinterpret_cast<const uint8_t*>(value->c_str()),
                           static_cast<uint32_t>(value->size() + 1));
    }
    reg::CloseKey(handle);
    if (rc != 0) {
        WriteLog(1, "[AddRegistry] RegSetValue(%s, %s) Failed, Error Code = %d", Or(key), Or(valueName),
                 static_cast<int>(rc));
        return false;
    }
    return true;
}

bool DeleteRegistry(const CRegEntry& entry, SetJournal* journal) {
    std::optional<reg::Key> root = RootOf(entry.root);
    if (!root) {
        WriteLog(1, "[DeleteRegistry] Invalid Root");
        return false;
    }
    const std::string key = entry.key.value_or(std::string());
    const std::optional<std::string>& valueName = entry.valueName;
    std::string why;
    const bool refused = valueName ? plat::trust::RefuseValueChange(*root, key, *valueName, &why)
                                   : plat::trust::RefuseKeyDelete(*root, key, &why);
    if (refused) {
        WriteLog(1, "[DeleteRegistry] Refused (%s, %s): %s", key.c_str(), Or(valueName), why.c_str());
        return false;
    }
    if (valueName) {
        reg::Key handle{};
        uint32_t rc = reg::OpenKey(*root, key.c_str(), &handle);
        if (rc != 0) {
            WriteLog(1, "[DeleteRegistry] RegOpenKeyEx(%s) Failed, Error Code = %d", key.c_str(), static_cast<int>(rc));
            return false;
        }
        if (journal) journal->SaveValue(*root, key, *valueName);
        rc = reg::DeleteValue(handle, valueName->c_str());
        reg::CloseKey(handle);
        if (rc != 0) {
            WriteLog(1, "[DeleteRegistry] RegDeleteValue(%s) Failed, Error Code = %d", valueName->c_str(),
                     static_cast<int>(rc));
            return false;
        }
        return true;
    }
    if (journal) journal->SaveKey(*root, key);
    const uint32_t rc = CUtil::RegDeleteAllKey(*root, key);
    if (rc != 0) {
        WriteLog(1, "[DeleteRegistry] RegDeleteAllKey(%s) Failed, Error Code = %d", key.c_str(), static_cast<int>(rc));
        return false;
    }
    return true;
}

namespace {

// Without a declared size, a declared version must be found in the file,
// not merely not be lower: a cut body carries no stamp, and nothing else
// tells it from the whole file. With one, the size decides: a whole file
// without a stamp (a data file, a library of another maker) is whole, as a
// file without a version needs no update.
bool DeclaredVersionFound(const CUpdateFile& file, const std::filesystem::path& copy) {
    return file.m_version == VersionWords{} || file.m_nFileSize != 0 ||
           CUtil::GetFileVersionNumbers(copy.string()).has_value();
}

}  // namespace

bool CopyMatchesList(const CUpdateFile& file, const std::filesystem::path& copy) {
    // A copy is only as good as what it can be checked against: without a
    // declared size even a cut-off one could pass the other checks.
    if (file.m_nFileSize == 0) return false;
    return CheckUpdate(file, copy) == 0;
}

bool DownloadIsWhole(const CUpdateFile& file, const plat::confined::Folder& folder, const std::string& name,
                     std::string* why) {
    const std::optional<std::filesystem::path> copy = folder ? folder.PathOf(name) : std::nullopt;
    if (!copy || !Readable(*copy)) {
        *why = "no " + file.m_strName + " was received";
        return false;
    }
    if (file.m_time) {
        plat::File handle = folder.OpenFile(name, plat::rawfile::kWrite, plat::rawfile::kOpenExisting);
        if (!handle || !handle.SetTimes(nullptr, &*file.m_time)) {
            *why = "the list's time cannot be set on it";
            return false;
        }
    }
    if (CheckUpdate(file, *copy) != 0) {
        *why = "it is not the file the list declares";
        return false;
    }
    if (!DeclaredVersionFound(file, *copy)) {
        *why = "it carries no readable version, and the list declares one";
        return false;
    }
    return true;
}

int CheckUpdate(const CUpdateFile& file, const std::filesystem::path& found) {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(found, ec);
    if (file.m_nFileSize != 0 && (ec || size != file.m_nFileSize)) {
        WriteLog(2, "[CheckUpdate] FileSize (%s) (U:%d) != (L:%d)", file.m_strName.c_str(),
                 static_cast<int>(file.m_nFileSize), static_cast<int>(size));
        return 1;
    }
    if (file.m_time) {
        plat::File handle = plat::File::Open(found, plat::rawfile::kRead, plat::rawfile::kOpenExisting);
        plat::FileTimes times;
        std::tm want{}, have{};
        plat::LocalTime(*file.m_time / 1000000000, &want);
        const bool read = handle && handle.GetTimes(&times);
        if (read) {
            // Floor to the second, also before 1970.
            int64_t seconds = times.write / 1000000000;
            if (times.write < 0 && times.write % 1000000000 != 0) --seconds;
            plat::LocalTime(seconds, &have);
        }
        const bool same = read && want.tm_year == have.tm_year && want.tm_mon == have.tm_mon &&
                          want.tm_mday == have.tm_mday && want.tm_hour == have.tm_hour &&
                          want.tm_min == have.tm_min && want.tm_sec == have.tm_sec;
        if (!same) {
            WriteLog(2,
                     "[CDlgDownload::CheckUpdate] FileTime (%s) (U:%d.%d.%d %d:%d:%d) != (L:%d.%d.%d %d:%d:%d)",
                     file.m_strName.c_str(), want.tm_year + 1900, want.tm_mon + 1, want.tm_mday, want.tm_hour,
                     want.tm_min, want.tm_sec, have.tm_year + 1900, have.tm_mon + 1, have.tm_mday, have.tm_hour,
                     have.tm_min, have.tm_sec);
            return 1;
        }
    }
    std::optional<VersionWords> version = CUtil::GetFileVersionNumbers(found.string());
    if (version && *version < file.m_version) {
        WriteLog(2, "[CheckUpdate] FileVersion (%s) (U:%d:%d) != (L:%d:%d)", file.m_strName.c_str(),
                 static_cast<int>(file.m_version.high), static_cast<int>(file.m_version.low),
                 static_cast<int>(version->high), static_cast<int>(version->low));
        return 1;
    }
    return 0;
}

bool ReadUpdateList(const void* data, size_t size, SetupContext& ctx, UpdateSets* sets) {
    drovan::xml::Document doc;
    if (!doc.LoadBuffer(data, size)) {
        WriteLog(1, "[CreateUpdateList] Invalid XML File (parse_file failed)");
        return false;
    }
    return ReadDocument(doc, ctx, sets);
}

bool CreateUpdateList(SetupContext& ctx, UpdateSets* sets) {
    WriteLog(2, "CDlgDownload::CreateUpdateList");
    if (ctx.postStatus) ctx.postStatus(22);
    plat::confined::Folder download = plat::confined::Folder::Open(ctx.downloadFolder);
    drovan::xml::Document doc;
    if (!download || !doc.LoadFile(ctx.downloadFolder / kListFileName)) {
        WriteLog(1, "[CreateUpdateList] Invalid XML File (parse_file failed)");
        return false;
    }
    if (!ReadDocument(doc, ctx, sets)) return false;
    download.Remove(kListFileName);
    return true;
}

}  // namespace pelmgr
