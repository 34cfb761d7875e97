#include "ozzopatch/PatchUtil.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "klpatch/PatchCommon.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/fileattr.h"
#include "plat/host.h"
#include "plat/localtime.h"
#include "plat/timezone.h"

namespace ozzo {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;  // 1601 to 1970
// The Windows build read 4096 bytes at a time; the per-call cost, not the
// CRC, then ruled. How the file is read cannot be seen from outside.
constexpr size_t kCrcBlock = 1 << 20;
constexpr size_t kMaxFolderText = 259;

// The helpers below take host paths: local paths, or Windows paths the
// program derives itself; a caller holding an outside path resolves it on
// the drives first (ResolveOutsidePath) and passes the local result.
std::string Local(const std::string& path) { return plat::ResolvePath(path).string(); }

void AddHidden(const std::string& path) {
    uint32_t attributes = plat::GetFileAttributes(path);
    if (attributes == plat::kInvalidAttributes) return;
    // Folders of a file system without extended attributes stay visible.
    plat::SetFileAttributes(path, (attributes & plat::kAttrReadOnly) | plat::kAttrHidden);
}

std::mutex& GlobalsLock() {
    static std::mutex lock;
    return lock;
}

struct Globals {
    std::string installRoot;
    std::string logPath;
    std::string agent = "OZZO DROVAN";
    std::function<bool()> keepGoing;
};
Globals& G() {
    static Globals g;
    return g;
}

}  // namespace

// ---- time values ------------------------------------------------------------

TimeValue MakeTimeValue(int year, int month, int day, int hour, int minute, int second, int dst) {
    if (year < 1900) return 0;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = dst;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return 0;
    return static_cast<TimeValue>(t);
}

int TimeValueToSystemTime(TimeValue value, SystemTime* out) {
    std::tm tm{};
    if (!plat::LocalTime(value, &tm)) return 0;
    out->wYear = static_cast<uint16_t>(tm.tm_year + 1900);
    out->wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
    out->wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
    out->wDay = static_cast<uint16_t>(tm.tm_mday);
    out->wHour = static_cast<uint16_t>(tm.tm_hour);
    out->wMinute = static_cast<uint16_t>(tm.tm_min);
    out->wSecond = static_cast<uint16_t>(tm.tm_sec);
    out->wMilliseconds = 0;
    return 1;
}

TimeValue SystemTimeToTimeValue(const SystemTime& st, int dst) {
    if (st.wYear < 1900) return 0;
    return MakeTimeValue(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, dst);
}

TimeValue FileTimeToLocalTime(uint64_t fileTime, int dst) {
    // On Windows the conversion to local file time used the bias in force
    // now; here the bias of the file's own date applies.
    const int64_t seconds = (static_cast<int64_t>(fileTime) - kUnixEpochIn100ns) / 10000000;
    SystemTime st;
    if (!TimeValueToSystemTime(static_cast<TimeValue>(seconds), &st)) return 0;
    return SystemTimeToTimeValue(st, dst);
}

int LocalTimeToFileTime(TimeValue value, uint64_t* fileTime) {
    SystemTime st;
    if (!TimeValueToSystemTime(value, &st)) return 0;
    TimeValue back = SystemTimeToTimeValue(st, -1);
    if (back == 0 && value != 0) return 0;
    *fileTime = static_cast<uint64_t>(static_cast<int64_t>(value) * 10000000 + kUnixEpochIn100ns);
    return 1;
}

SystemTime ShiftSystemTime(const SystemTime& st, int minutes) {
    // Calendar arithmetic as on file times: no time zone involved.
    std::tm tm{};
    tm.tm_year = st.wYear - 1900;
    tm.tm_mon = st.wMonth - 1;
    tm.tm_mday = st.wDay;
    tm.tm_hour = st.wHour;
    tm.tm_min = st.wMinute;
    tm.tm_sec = st.wSecond;
    int64_t seconds = static_cast<int64_t>(timegm(&tm)) + static_cast<int64_t>(minutes) * 60;
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm out{};
    gmtime_r(&t, &out);
    SystemTime r;
    r.wYear = static_cast<uint16_t>(out.tm_year + 1900);
    r.wMonth = static_cast<uint16_t>(out.tm_mon + 1);
    r.wDayOfWeek = static_cast<uint16_t>(out.tm_wday);
    r.wDay = static_cast<uint16_t>(out.tm_mday);
    r.wHour = static_cast<uint16_t>(out.tm_hour);
    r.wMinute = static_cast<uint16_t>(out.tm_min);
    r.wSecond = static_cast<uint16_t>(out.tm_sec);
    r.wMilliseconds = st.wMilliseconds;
    return r;
}

bool CompareSystemTimeToMinute(const SystemTime& a, const SystemTime& b) {
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
           a.wMinute == b.wMinute;
}

const TimeZoneBias& GetTimeZoneBias() {
    static const TimeZoneBias bias = [] {
        TimeZoneBias b;
        plat::TimeZoneInfo tz = plat::CurrentTimeZone();
        b.activeShift = tz.bias - tz.currentBias;
        b.daylightShift = std::abs(tz.daylightBias);
        b.autoAdjustOff = false;
        return b;
    }();
    return bias;
}

const char* OSNameOfId(int id) {
    static const char* const kNames[] = {
        "Unknown",
        "Windows 95",
        "Windows 95 OSR2",
        "Windows 98",
        "Windows 98 SE",
        "Windows ME",
        "Windows NT",
        "Windows NT 3.51",
        "Windows NT 4.0 Workstation",
        "Windows NT 4.0 Server",
        "Windows NT 4.0 Enterprise Server",
        "Windows 2000",
        "Windows 2000 Professional",
        "Windows 2000 Server",
        "Windows 2000 Datacenter Server",
        "Windows 2000 Advanced Server",
        "Windows XP",
        "Windows XP Home",
        "Windows XP Professional",
        "Windows 2003 Server",
        "Windows 2003 Enterprise Server",
        "Windows 2003 Datacenter Server",
        "Windows 2003 WebEdition Server",
    };
    if (id < 0 || id >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return "Unknown";
    return kNames[id];
}

const OSInfo& GetOSInfo() {
    static const OSInfo info = [] {
        OSInfo o;
        o.id = 16;
        o.name = OSNameOfId(o.id);
        o.extended = true;
        return o;
    }();
    return info;
}

int ApplyTimeZoneBias(bool listDaylight, TimeValue* value, const TimeZoneBias& bias, int osId) {
    if (osId <= 4 || !bias.Usable()) return 0;
    SystemTime st;
    if (!TimeValueToSystemTime(*value, &st)) return 0;
    if (listDaylight) {
        if (bias.activeShift != 0) return 1;
        st = ShiftSystemTime(st, -bias.daylightShift);
    } else {
        if (bias.activeShift == 0) return 1;
        st = ShiftSystemTime(st, bias.daylightShift);
    }
    *value = SystemTimeToTimeValue(st, -1);
    return 1;
}

int ApplyTimeZoneBias(bool listDaylight, TimeValue* value) {
    return ApplyTimeZoneBias(listDaylight, value, GetTimeZoneBias(), GetOSInfo().id);
}

int SetFileTimeFromEntry(const std::string& path, TimeValue value) {
    const std::string local = Local(path);
    plat::SetFileAttributes(local, plat::kAttrNormal);
    plat::File file = plat::File::Open(local, plat::rawfile::kWrite, plat::rawfile::kOpenExisting);
    if (!file) return 0;
    uint64_t fileTime = 0;
    if (!LocalTimeToFileTime(value, &fileTime)) return 0;
    const plat::FileTimeNs t = plat::FromWindowsFileTime(fileTime);
    return file.SetTimes(&t, &t) ? 1 : 0;
}

// ---- folders and files --------------------------------------------------------

std::string GetSpecialFolderPath(plat::SpecialFolder which) {
    const std::string folder = plat::Folder(which).string();
    std::error_code ec;
    if (!folder.empty() && fs::is_directory(folder, ec)) return folder;
    for (const char* name : {"HOME", "TMP"}) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return "/tmp";
}

namespace {

// Makes a folder of the data root; on failure `why` names it and the cause.
bool MakeDataFolder(const std::string& folder, std::string* why) {
    if (CreateDirectoryTree(folder)) return true;
    if (why != nullptr) {
        const fs::path local = plat::ResolvePath(folder);
        std::error_code ec;
        fs::create_directories(local, ec);
        std::string cause = ec ? ec.message() : std::string("it is not a folder");
        // A file where a folder should be is named.
        for (fs::path up = local; up.has_relative_path(); up = up.parent_path()) {
            std::error_code probe;
            if (fs::exists(up, probe) && !fs::is_directory(up, probe)) {
                cause = up.string() + " is a file, not a folder";
                break;
            }
        }
        *why = "cannot make the folder " + local.string() + ": " + cause;
    }
    return false;
}

}  // namespace

std::string GetDataRoot(std::string* why) {
    std::string appData = GetSpecialFolderPath(plat::SpecialFolder::kAppData);
    if (appData.empty()) appData = plat::ResolvePath("C:\\").string();
    const std::string root = (fs::path(appData) / "ozzogame").string();
    if (!MakeDataFolder(root, why)) return {};
    AddHidden(root);
    return root;
}

namespace {
std::string DataFolder(const char* name, std::string* why) {
    const std::string root = GetDataRoot(why);
    if (root.empty()) return {};
    const std::string folder = (fs::path(root) / name).string();
    if (!MakeDataFolder(folder, why)) return {};
    AddHidden(folder);
    return folder;
}
}  // namespace

std::string GetQivFolder(std::string* why) { return DataFolder("QIV", why); }
std::string GetHashCacheFolder(std::string* why) { return DataFolder("Cache", why); }

uint32_t CreateDirectoryTree(const std::string& path) {
    std::string text = path;
    while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.pop_back();
    if (text.empty()) return 0;
    const fs::path local = plat::ResolvePath(text);
    if (local.empty()) return 0;
    std::error_code ec;
    if (!fs::is_directory(local, ec)) fs::create_directories(local, ec);
    if (!fs::is_directory(local, ec)) return 0;
    uint32_t attributes = plat::GetFileAttributes(local.string());
    return attributes == plat::kInvalidAttributes ? plat::kAttrDirectory : attributes;
}

bool DeleteFileForce(const std::string& path) {
    const std::string local = Local(path);
    plat::SetFileAttributes(local, plat::kAttrNormal);
    std::error_code ec;
    return fs::remove(local, ec);
}

int GetFileKind(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return 0;
    std::string ext(name.substr(dot + 1));
    if (ext.size() > 31) return 0;
    ToLowerInPlace(&ext);
    if (ext == "exe") return 1;
    if (ext == "dll") return 2;
    return 0;
}

bool FileExists(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(plat::ResolvePath(path), ec);
}

bool FolderExists(const std::string& path) {
    std::error_code ec;
    const fs::path local = plat::ResolvePath(path);
    return !local.empty() && fs::is_directory(local, ec);
}

bool PostMessageIfWindow(plat::Hwnd window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (!plat::IsWindow(window)) return false;
    return plat::PostMessage(window, message, wParam, lParam);
}

bool IsValidGameCode(std::string_view code) {
    constexpr size_t kMaxGameCode = 31;
    if (code.empty() || code.size() > kMaxGameCode) return false;
    for (unsigned char c : code) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

std::string LogSafe(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    }
    return out;
}

void ToLowerInPlace(std::string* text) {
    for (char& c : *text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

uint32_t ParseNumber32(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10u + static_cast<uint32_t>(text[i] - '0');
    return negative ? 0u - value : value;
}

void ReplaceChar(std::string* text, char from, char to) {
    for (char& c : *text)
        if (c == from) c = to;
}

void TrimLeft(std::string* text, char ch) {
    size_t n = 0;
    while (n < text->size() && (*text)[n] == ch) ++n;
    text->erase(0, n);
}

void TrimRight(std::string* text, char ch) {
    while (!text->empty() && text->back() == ch) text->pop_back();
}

plat::zip::Error UnzipArchive(const std::string& archive, std::string_view entry,
                              const plat::confined::Folder& target) {
    plat::zip::Error error = plat::zip::Error::kNone;
    auto reader = plat::zip::Reader::Open(Local(archive), &error);
    if (!reader) reader = plat::zip::Reader::Open(Local(archive + ".zip"), &error);
    if (!reader) return error;
    const plat::zip::Entry* member = reader->Find(entry);
    if (!member) return plat::zip::Error::kNotFound;
    plat::zip::ExtractOptions options;
    options.withPaths = true;
    options.overwrite = true;
    options.setTimes = false;
    return reader->Extract(*member, target, options);
}

// ---- entry path joins -----------------------------------------------------------

void SetInstallRoot(std::string_view folder) {
    std::lock_guard<std::mutex> hold(GlobalsLock());
    G().installRoot = std::string(folder.substr(0, kMaxFolderText));
}

std::string GetInstallRoot() {
    std::lock_guard<std::mutex> hold(GlobalsLock());
    return G().installRoot;
}

bool IsAbsoluteFolderText(std::string_view folder) { return folder.find(":\\") != std::string_view::npos; }

std::string BuildEntryFolder(std::string_view root, std::string_view folder) {
    if (folder.empty()) return std::string(root);
    if (IsAbsoluteFolderText(folder)) return std::string(folder);
    if (folder.front() == '\\') return std::string(root) + std::string(folder);
    return std::string(root) + "\\" + std::string(folder);
}

std::string BuildEntryPath(std::string_view root, std::string_view folder, std::string_view name) {
    if (folder.empty() || folder == "\\") return std::string(root) + "\\" + std::string(name);
    if (IsAbsoluteFolderText(folder)) return std::string(folder) + "\\" + std::string(name);
    if (folder.front() == '\\') return std::string(root) + std::string(folder) + "\\" + std::string(name);
    return std::string(root) + "\\" + std::string(folder) + "\\" + std::string(name);
}

// ---- digests ----------------------------------------------------------------------

uint32_t CalcFileCrc32(const std::string& path, uint32_t* value) {
    *value = 0;
    plat::File file = plat::File::Open(Local(path), plat::rawfile::kRead, plat::rawfile::kOpenExisting);
    if (!file) {
        uint32_t code = plat::GetLastError();
        return code ? code : plat::err::kFileNotFound;
    }
    uLong crc = crc32(0L, Z_NULL, 0);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kCrcBlock]);
    for (;;) {
        size_t got = 0;
        if (!file.Read(buffer.get(), kCrcBlock, &got)) {
            uint32_t code = plat::GetLastError();
            return code ? code : 30u /* ERROR_READ_FAULT */;
        }
        if (got == 0) break;
        crc = crc32(crc, buffer.get(), static_cast<uInt>(got));
    }
    *value = static_cast<uint32_t>(crc);
    return 0;
}

uint32_t CalcFileChecksum(const std::string& path) {
    return static_cast<uint32_t>(klpatch::GetFileChecksum(Local(path)));
}

// ---- worker thread ------------------------------------------------------------------

CWorkerThread::~CWorkerThread() {
    if (thread_.joinable()) thread_.join();
}

bool CWorkerThread::Start(CWorkUnit* unit) {
    WriteLog("[CWorkerThread::Start]Start");
    if (thread_.joinable()) {
        WriteLog("[CWorkerThread::Start]Failure to create thread");
        return false;
    }
    try {
        thread_ = std::thread([this, unit] { result_ = WorkerThread(unit); });
    } catch (...) {
        WriteLog("[CWorkerThread::Start]Failure to create thread");
        return false;
    }
    WriteLog("[CWorkerThread::Start]Succeeded to create thread");
    return true;
}

int CWorkerThread::Wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
}

int CWorkerThread::WorkerThread(CWorkUnit* unit) {
    WriteLog("[CWorkerThread::WorkerThread]Start");
    if (!unit) {
        WriteLog("[CWorkerThread::WorkerThread]Failure to get PUnit");
        return 0;
    }
    int ret = unit->Run();
    unit->End();
    WriteLog("[CWorkerThread::WorkerThread]End bRet = %d", ret);
    return ret == 1 ? 1 : 0;
}

// ---- log ------------------------------------------------------------------------------

void LogFile::Open(const std::string& path, bool truncate) {
    std::lock_guard<std::mutex> hold(GlobalsLock());
    G().logPath = path.substr(0, 259);
    if (truncate && !G().logPath.empty()) {
        std::error_code ec;
        fs::create_directories(fs::path(G().logPath).parent_path(), ec);
        plat::File::Open(G().logPath, plat::rawfile::kWrite, plat::rawfile::kCreateAlways);
    }
}

std::string LogFile::Path() {
    std::lock_guard<std::mutex> hold(GlobalsLock());
    return G().logPath;
}

void WriteLog(const char* format, ...) {
    char message[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    std::tm tm{};
    plat::LocalTime(static_cast<int64_t>(std::time(nullptr)), &tm);
    char line[4096];
    int n = std::snprintf(line, sizeof(line), "[%02d:%02d:%02d] %s\n", tm.tm_hour, tm.tm_min, tm.tm_sec, message);
    if (n < 0) return;
    size_t length = std::min(static_cast<size_t>(n), sizeof(line) - 1);
    // One lock for the path and the append keeps lines of two threads whole.
    std::lock_guard<std::mutex> hold(GlobalsLock());
    if (G().logPath.empty()) return;
    plat::File file = plat::File::Open(G().logPath, plat::rawfile::kWrite, plat::rawfile::kOpenAlways);
    if (!file) return;
    int64_t end = file.Size();
    if (end < 0) return;
    file.WriteAt(static_cast<uint64_t>(end), line, length);
}

std::string ProgramLogPath(std::string_view name) {
    return (plat::TempDir() / "drovan" / std::string(name)).string();
}

// ---- internet ---------------------------------------------------------------------------

void SetProgramAgent(std::string agent) {
    std::lock_guard<std::mutex> hold(GlobalsLock());
    G().agent = std::move(agent);
}

std::string ProgramAgent() {
    std::lock_guard<std::mutex> hold(GlobalsLock());
    return G().agent;
}

void SetKeepGoingCheck(std::function<bool()> check) {
    std::lock_guard<std::mutex> hold(GlobalsLock());
    G().keepGoing = std::move(check);
}

bool KeepGoing() {
    std::function<bool()> check;
    {
        std::lock_guard<std::mutex> hold(GlobalsLock());
        check = G().keepGoing;
    }
    return !check || check();
}

plat::fetch::Policy UpdatePolicy() { return plat::fetch::UpdatePolicy(); }

std::unique_ptr<plat::inet::Session> OpenInternetSession() {
    return std::make_unique<plat::inet::Session>(ProgramAgent(), plat::inet::Access::kDirect);
}

namespace Util {

int DownloadFile(const plat::inet::Session& session, const plat::fetch::Policy& policy,
                 const plat::confined::Folder& folder, std::string_view name, const std::string& url,
                 DownloadProgress* receiver, uint64_t declaredSize, uint64_t sizeCap) {
    const std::string shown = folder.path().string() + "/" + std::string(name);
    std::string canonical = plat::inet::CanonicalizeUrl(url).value_or(url);
    WriteLog("[Util::DownloadFile] [ %s ]->[ %s ]", canonical.c_str(), shown.c_str());
    std::string why;
    if (!plat::fetch::Allowed(policy, canonical, &why)) {
        WriteLog("[Util::DownloadFile] refused [%s]: %s", canonical.c_str(), why.c_str());
        return 0;
    }
    std::unique_ptr<plat::inet::Request> request;
    std::string failure;  // the last try's reason: a TLS failure is named as one
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto r = std::make_unique<plat::inet::Request>(session, canonical, "GET",
                                                       plat::inet::kFlagReload | plat::inet::kFlagNoCacheWrite);
        plat::fetch::Apply(*r, policy);
        if (r->Send()) {
            request = std::move(r);
            break;
        }
        failure = r->ErrorMessage();
        // A refused redirect will not change on a second try.
        if (r->Error() == plat::fetch::kRefused) {
            WriteLog("[Util::DownloadFile] refused: %s", r->ErrorMessage().c_str());
            return 0;
        }
    }
    if (!request) {
        WriteLog("[Util::DownloadFile] InternetOpenUrl() failed GetLastError = %u", plat::GetLastError());
        WriteLog("[Util::DownloadFile] %s", failure.c_str());
        WriteLog("[Util::DownloadFile] %s", plat::inet::LastResponseInfo().c_str());
        return 0;
    }
    if (request->Status() != 200) {
        WriteLog("[Util::DownloadFile] HttpQueryInfo() failed [FnRet : %u]", static_cast<unsigned>(request->Status()));
        return 0;
    }
    // On Windows the body was taken whatever its size (an endless one
    // filled the disk) and written under the file's own name (a cut one was
    // left there). Here it is written aside, bounded by the declared size,
    // else the length, and takes the name only when whole; a failed or
    // stopped one leaves nothing, and an older copy stays as it was.
    plat::AtomicReplace out = folder.BeginReplace(name);
    if (!out) {
        WriteLog("[Util::DownloadFile] Failure to createfile [%s]", shown.c_str());
        return 0;
    }
    plat::inet::DownloadOptions options;
    // The list's archive size is the most it may hold, as it always was here.
    options.declaredSize = declaredSize;
    options.exactDeclaredSize = false;
    options.sizeCap = sizeCap;
    uint64_t reported = 0;
    bool stopped = false;
    options.progress = [&](uint64_t done, uint64_t) {
        if (done == 0) return true;
        if (receiver) receiver->OnDownloadProgress(static_cast<uint32_t>(done - reported));
        reported = done;
        stopped = !KeepGoing();
        return !stopped;
    };
    const plat::inet::DownloadResult result = plat::inet::ReceiveWhole(*request, out, shown, options);
    if (stopped) {
        WriteLog("[Util::DownloadFile] Can't find drovan launcher -> break");
    } else if (!result.ok) {
        WriteLog("[Util::DownloadFile] Failed [%s]: %s", canonical.c_str(), result.message.c_str());
    }
    return result.ok ? 1 : 0;
}

int DownloadFile(const plat::inet::Session& session, const plat::fetch::Policy& policy, const std::string& path,
                 const std::string& url, DownloadProgress* receiver, uint64_t declaredSize, uint64_t sizeCap) {
    const fs::path local = plat::ResolvePath(path);
    if (local.empty() || !local.has_filename()) return 0;
    plat::confined::Folder folder = plat::confined::Folder::Open(local.parent_path(), true);
    if (!folder) {
        WriteLog("[Util::DownloadFile] Failure to createfile [%s]", path.c_str());
        return 0;
    }
    return DownloadFile(session, policy, folder, local.filename().string(), url, receiver, declaredSize, sizeCap);
}

}  // namespace Util

}  // namespace ozzo
