// Patch engine's small services: the process-wide error record, time stamps,
// file helpers and the byte-sum checksum.
//
// Stamps are 64-bit calendar times in seconds, converted to and from date
// fields in local time. The stamp whose local time reads "20000101-010101"
// means "no time": it is never set on a file nor compared.
//
// File times handed around here are Windows FILETIMEs (100 ns since 1601),
// the form TPAK entry records keep.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "plat/file.h"

namespace klpatch {

// ---- error record ----------------------------------------------------------
// One per process. The message buffer has 256 bytes; longer messages are cut.
struct PatchErrorRecord {
    int32_t code = 0;
    int32_t systemCode = 0;
    char message[256] = {};
};
void RecordPatchError(int32_t code, int32_t systemCode, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void RecordPatchCode(int32_t code);  // no system code, no text
PatchErrorRecord GetPatchErrorRecord();
void ClearPatchErrorRecord();

// Refusals (zip members, list lines and paths that are passed over) are
// recorded and also logged as "[WARNING] <text>" through the handler the
// launcher installs (its log file); without one they are only recorded.
using LogFn = std::function<void(const std::string& line)>;
void SetPatchLogHandler(LogFn fn);
void RecordPatchRefusal(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A warning for the same log that changes no error record (a list that
// states more lines than it holds, a package nothing could check).
void LogPatchWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Modal notices of the list readers ("DRO File Open Error" and the like).
// The launcher installs its message box here; without one they are only
// recorded in the error record.
using NoticeFn = std::function<void(const std::string& text, const std::string& caption)>;
void SetPatchNoticeHandler(NoticeFn fn);
void ShowPatchNotice(const std::string& text, const std::string& caption);

// ---- stamps ----------------------------------------------------------------
std::string FormatStampText(int64_t stamp);   // "%04d%02d%02d-%02d%02d%02d" in local time
bool IsUnsetStamp(int64_t stamp);             // reads "20000101-010101"
int64_t StampFromLocalFields(int year, int month, int day, int hour, int minute, int second);
int64_t UnsetStamp();                         // 2000-01-01 01:01:01 local

// ---- path texts ------------------------------------------------------------
// Texts use '\' like the lists do; ToLocalPath turns them into this
// machine's form.
std::string ToLocalPath(std::string_view text);
void GetParentFolder(std::string_view path, std::string* out);
void FileNameOf(std::string_view path, std::string* out);
int SubstituteChar(std::string* text, char from, char to);
void FileExtensionOf(std::string_view name, std::string* out);
int FileKindOf(std::string_view name);  // 1 exe, 2 dll, else 0
bool EqualsNoCase(std::string_view a, std::string_view b);
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);

// True when `name` (separated by '\' or '/') stays beneath the folder it is
// joined to: no absolute form, drive, ".." or control characters. `why` gets
// a short reason on refusal.
bool IsConfinedName(std::string_view name, std::string* why = nullptr);

// ---- files -----------------------------------------------------------------
void ForceDeleteFile(const std::string& path);
int CreateFolderPath(const std::string& path);  // non-zero when the folder exists afterwards
bool FileExists(const std::string& path);
bool SetFileTimeFromStamp(const std::string& path, int64_t stamp);
bool IsSameFileTimeToMinute(uint64_t fileTime, int64_t stamp);
int GetFileWriteTime(const std::string& path, uint64_t* fileTime);   // 0, -2, -7
int SetFileWriteTime(const std::string& path, uint64_t fileTime);    // 0, -2, -17
bool DeleteFolderTree(const std::string& path);
int64_t FileSizeOf(const std::string& path);  // -1 when missing

// ---- checksum --------------------------------------------------------------
// A read-only mapped file, viewed whole or window by window.
class cMemoryMapFile {
public:
    // `firstWindow` 0 maps the whole file when possible.
    explicit cMemoryMapFile(size_t firstWindow = 0) : window_(firstWindow) {}
    virtual ~cMemoryMapFile() { Close(); }
    int Open(const std::string& path, uint32_t flags = 0x1);  // 1 or 0
    void Close();
    const uint8_t* view() const { return view_.data(); }
    size_t viewSize() const { return view_.size(); }
    // Releases the current view and maps the next; false when none follows.
    bool NextView();
    bool failed() const { return failed_; }  // a later view could not be made

private:
    plat::File file_;
    plat::MappedView view_;
    uint64_t size_ = 0;
    uint64_t next_ = 0;
    size_t window_;
    bool failed_ = false;
};

// Sum of all bytes (0..255) into a wrapping 32-bit integer; 0 for a missing
// or empty file.
int32_t GetFileChecksum(const std::string& path, size_t firstWindow = 0);

}  // namespace klpatch
