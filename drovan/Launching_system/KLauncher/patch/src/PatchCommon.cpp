#include "klpatch/PatchCommon.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "plat/confined.h"
#include "plat/host.h"
#include "plat/localtime.h"
#include "plat/rawfile.h"

namespace klpatch {

namespace {
std::mutex gRecordLock;
PatchErrorRecord gRecord;
std::mutex gNoticeLock;
NoticeFn gNotice;
std::mutex gLogLock;
LogFn gLog;

void LogWarningLine(const char* text) {
    LogFn fn;
    {
        std::lock_guard<std::mutex> lock(gLogLock);
        fn = gLog;
    }
    if (fn) fn(std::string("[WARNING] ") + text);
}

}  // namespace

void SetPatchLogHandler(LogFn fn) {
    std::lock_guard<std::mutex> lock(gLogLock);
    gLog = std::move(fn);
}

void RecordPatchRefusal(int32_t code, const char* format, ...) {
    // The log line is not cut to the record's 256 bytes: it names the whole
    // refused text.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    RecordPatchError(code, 0, "%s", text);
    LogWarningLine(text);
}

void LogPatchWarning(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    LogWarningLine(text);
}

void RecordPatchError(int32_t code, int32_t systemCode, const char* format, ...) {
    std::lock_guard<std::mutex> lock(gRecordLock);
    gRecord.code = code;
    gRecord.systemCode = systemCode;
    gRecord.message[0] = '\0';
    if (format) {
        va_list args;
        va_start(args, format);
        // vsnprintf cuts long messages (long paths) to the buffer.
        vsnprintf(gRecord.message, sizeof gRecord.message, format, args);
        va_end(args);
    }
}

void RecordPatchCode(int32_t code) { RecordPatchError(code, 0, nullptr); }

PatchErrorRecord GetPatchErrorRecord() {
    std::lock_guard<std::mutex> lock(gRecordLock);
    return gRecord;
}

void ClearPatchErrorRecord() {
    std::lock_guard<std::mutex> lock(gRecordLock);
    gRecord = PatchErrorRecord{};
}

void SetPatchNoticeHandler(NoticeFn fn) {
    std::lock_guard<std::mutex> lock(gNoticeLock);
    gNotice = std::move(fn);
}

void ShowPatchNotice(const std::string& text, const std::string& caption) {
    NoticeFn fn;
    {
        std::lock_guard<std::mutex> lock(gNoticeLock);
        fn = gNotice;
    }
    if (fn) fn(text, caption);
}

std::string FormatStampText(int64_t stamp) {
    std::tm tm{};
    if (!plat::LocalTime(stamp, &tm)) return {};
    char buf[64];
    snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

bool IsUnsetStamp(int64_t stamp) { return FormatStampText(stamp) == "20000101-010101"; }

int64_t StampFromLocalFields(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;  // the system decides daylight saving
    return static_cast<int64_t>(std::mktime(&tm));
}

int64_t UnsetStamp() { return StampFromLocalFields(2000, 1, 1, 1, 1, 1); }

std::string ToLocalPath(std::string_view text) {
    std::string s(text);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

void GetParentFolder(std::string_view path, std::string* out) {
    size_t cut = path.rfind('\\');
    if (cut == std::string_view::npos) cut = path.rfind('/');
    *out = std::string(cut == std::string_view::npos ? path : path.substr(0, cut));
}

void FileNameOf(std::string_view path, std::string* out) {
    size_t cut = path.rfind('/');
    if (cut == std::string_view::npos) cut = path.rfind('\\');
    *out = std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

int SubstituteChar(std::string* text, char from, char to) {
    if (text->find(from) == std::string::npos) return 0;
    for (char& c : *text)
        if (c == from) c = to;
    return static_cast<int>(text->size());
}

void FileExtensionOf(std::string_view name, std::string* out) {
    size_t dot = name.rfind('.');
    *out = dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return plat::EqualsNoCase(a, b); }

std::string ToUpper(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return r;
}

std::string ToLower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return r;
}

int FileKindOf(std::string_view name) {
    std::string ext;
    FileExtensionOf(name, &ext);
    // The Windows build kept the extension in 32 bytes; longer ones are neither.
    if (ext.size() >= 32) return 0;
    if (EqualsNoCase(ext, "exe")) return 1;
    if (EqualsNoCase(ext, "dll")) return 2;
    return 0;
}

bool IsConfinedName(std::string_view name, std::string* why) {
    std::vector<std::string> parts;
    auto e = plat::confined::SplitName(name, &parts);
    if (e == plat::confined::NameError::kNone) return true;
    if (why) {
        switch (e) {
        case plat::confined::NameError::kEmpty: *why = "empty name"; break;
        case plat::confined::NameError::kAbsolute: *why = "absolute name"; break;
        case plat::confined::NameError::kDrive: *why = "drive or stream name"; break;
        case plat::confined::NameError::kParent: *why = "\"..\" in name"; break;
        case plat::confined::NameError::kEmptyComponent: *why = "doubled separator"; break;
        case plat::confined::NameError::kBadCharacter: *why = "control character"; break;
        case plat::confined::NameError::kTooLong: *why = "name too long"; break;
        default: *why = "refused name"; break;
        }
    }
    return false;
}

void ForceDeleteFile(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p(ToLocalPath(path));
    // Attributes "normal": make it writable first, as a read-only file
    // would not go otherwise on Windows.
    std::filesystem::permissions(p, std::filesystem::perms::owner_write, std::filesystem::perm_options::add, ec);
    std::filesystem::remove(p, ec);
}

int CreateFolderPath(const std::string& pathText) {
    std::string path = ToLocalPath(pathText);
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) return 0;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return 1;
    std::filesystem::create_directories(path, ec);
    return std::filesystem::is_directory(path, ec) ? 1 : 0;
}

bool FileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(ToLocalPath(path), ec);
}

int64_t FileSizeOf(const std::string& path) {
    std::error_code ec;
    auto st = std::filesystem::status(ToLocalPath(path), ec);
    if (ec || !std::filesystem::is_regular_file(st)) return -1;
    auto n = std::filesystem::file_size(ToLocalPath(path), ec);
    return ec ? -1 : static_cast<int64_t>(n);
}

bool SetFileTimeFromStamp(const std::string& path, int64_t stamp) {
    if (IsUnsetStamp(stamp)) return false;
    plat::File f = plat::File::Open(ToLocalPath(path), plat::rawfile::kWrite, plat::rawfile::kOpenExisting);
    if (!f) return false;
    plat::FileTimeNs t = stamp * 1000000000LL;
    return f.SetTimes(&t, &t);
}

bool IsSameFileTimeToMinute(uint64_t fileTime, int64_t stamp) {
    int64_t seconds = plat::FromWindowsFileTime(fileTime) / 1000000000LL;
    std::tm a{}, b{};
    if (!plat::LocalTime(seconds, &a) || !plat::LocalTime(stamp, &b)) return false;
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
           a.tm_min == b.tm_min;
}

int GetFileWriteTime(const std::string& path, uint64_t* fileTime) {
    plat::File f = plat::File::Open(ToLocalPath(path), plat::rawfile::kRead, plat::rawfile::kOpenExisting);
    if (!f) return -2;
    plat::FileTimes t;
    if (!f.GetTimes(&t)) return -7;
    *fileTime = plat::ToWindowsFileTime(t.write);
    return 0;
}

int SetFileWriteTime(const std::string& path, uint64_t fileTime) {
    plat::File f = plat::File::Open(ToLocalPath(path), plat::rawfile::kWrite, plat::rawfile::kOpenExisting);
    if (!f) return -2;
    plat::FileTimeNs t = plat::FromWindowsFileTime(fileTime);
    return f.SetTimes(nullptr, &t) ? 0 : -17;
}

bool DeleteFolderTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(ToLocalPath(path), ec);
    return !ec;
}

int cMemoryMapFile::Open(const std::string& path, uint32_t flags) {
    Close();
    uint32_t access = plat::rawfile::kRead;
    if (flags & 0x110) access |= plat::rawfile::kWrite;
    file_ = plat::File::Open(ToLocalPath(path), plat::rawfile::kRead, plat::rawfile::kOpenExisting);
    if (!file_) return 0;
    int64_t size = file_.Size();
    if (size <= 0) {  // an empty file cannot be mapped
        Close();
        return 0;
    }
    size_ = static_cast<uint64_t>(size);
    if (window_ == 0 || window_ >= size_) {
        view_ = plat::MappedView::Map(file_, 0, 0, plat::MappedView::kReadOnly);
        if (view_) {
            next_ = size_;
            return 1;
        }
        // Too large for one view: start with the allocation granularity
        // times 8192, halved until it fits the file.
        window_ = plat::MappedView::Granularity() * 8192;
        while (window_ > size_) window_ /= 2;
    }
    for (;;) {
        view_ = plat::MappedView::Map(file_, 0, window_, plat::MappedView::kReadOnly);
        if (view_) break;
        if (window_ < (2u << 20)) {
            Close();
            return 0;
        }
        window_ /= 2;
    }
    next_ = view_.size();
    return 1;
}

void cMemoryMapFile::Close() {
    view_.Unmap();
    file_ = plat::File();
    size_ = next_ = 0;
    failed_ = false;
}

bool cMemoryMapFile::NextView() {
    view_.Unmap();
    if (next_ >= size_) return false;
    size_t len = static_cast<size_t>(std::min<uint64_t>(window_, size_ - next_));
    view_ = plat::MappedView::Map(file_, next_, len, plat::MappedView::kReadOnly);
    if (!view_) {
        failed_ = true;
        return false;
    }
    next_ += len;
    return true;
}

int32_t GetFileChecksum(const std::string& path, size_t firstWindow) {
    uint32_t sum = 0;
    if (firstWindow == 0) {
        // Reading in 1 MiB blocks beats faulting a mapped view in page by
        // page (several times faster on large files); the sum is the same.
        plat::File f = plat::File::Open(ToLocalPath(path), plat::rawfile::kRead, plat::rawfile::kOpenExisting);
        if (!f) return 0;
        std::vector<uint8_t> buf(1 << 20);
        uint64_t at = 0;
        for (;;) {
            size_t got = 0;
            if (!f.ReadAt(at, buf.data(), buf.size(), &got)) return 0;
            if (got == 0) break;
            const uint8_t* p = buf.data();
            for (size_t i = 0; i < got; ++i) sum += p[i];
            at += got;
        }
        return static_cast<int32_t>(sum);
    }
    cMemoryMapFile map(firstWindow);
    if (!map.Open(path, 0x1)) return 0;
    for (;;) {
        const uint8_t* p = map.view();
        size_t n = map.viewSize();
        for (size_t i = 0; i < n; ++i) sum += p[i];
        if (!map.NextView()) break;
    }
    if (map.failed()) return 0;
    return static_cast<int32_t>(sum);
}

}  // namespace klpatch
