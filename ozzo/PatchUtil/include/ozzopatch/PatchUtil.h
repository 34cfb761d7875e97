// The shared patch utility library of the update-list patch system: time
// values and their conversions, the update-list daylight correction, the
// per-user data folders, folder and file helpers, entry path joins, the two
// file digests, a worker thread for one work unit, the checked HTTP download
// with a keep-going check, and the timestamped log line.
//
// Every program that links it supplies three things of its own: the agent
// text of its sessions (SetProgramAgent), its log file (LogFile::Open) and the
// keep-going check a download asks between blocks (SetKeepGoingCheck).
//
// Paths: texts that come from update lists and the registry are Windows-style
// ("C:\Games\G\data\a.dat"); the entry joins build them that way, and the
// file helpers accept them as well as local paths (plat::ResolvePath). The
// per-user data folders are handed out as local paths.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "plat/checkedfetch.h"
#include "plat/confined.h"
#include "plat/inet.h"
#include "plat/paths.h"
#include "plat/window.h"
#include "plat/zip.h"

namespace ozzo {

// ---- time values -----------------------------------------------------------
// Seconds since 1970-01-01 00:00:00 UTC in 32 bits; 0 stands for "no time".
using TimeValue = int32_t;

// The Windows SYSTEMTIME layout.
struct SystemTime {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;  // 1-12
    uint16_t wDayOfWeek = 0;
    uint16_t wDay = 0;
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;
};

// Local calendar fields to a time value (dst -1: unknown); 0 for a year
// below 1900 or a failed conversion.
TimeValue MakeTimeValue(int year, int month, int day, int hour, int minute, int second, int dst = -1);
// Local breakdown; 0 when it fails, else 1.
int TimeValueToSystemTime(TimeValue value, SystemTime* out);
TimeValue SystemTimeToTimeValue(const SystemTime& st, int dst = -1);
// A UTC file time (100 ns units since 1601) to a local time value.
TimeValue FileTimeToLocalTime(uint64_t fileTime, int dst = -1);
// A time value to a UTC file time; 1 on success, 0 otherwise.
int LocalTimeToFileTime(TimeValue value, uint64_t* fileTime);
// The record moved by a signed number of minutes.
SystemTime ShiftSystemTime(const SystemTime& st, int minutes);
// Year, month, day, hour and minute equal (seconds and day of week ignored).
bool CompareSystemTimeToMinute(const SystemTime& a, const SystemTime& b);

// The machine's daylight-saving facts in the Windows registry's terms.
struct TimeZoneBias {
    int32_t activeShift = 0;    // Bias - ActiveTimeBias: non-zero while daylight time is in force
    int32_t daylightShift = 0;  // |DaylightBias|
    bool autoAdjustOff = false;
    bool Usable() const { return daylightShift != 0 && !autoAdjustOff; }
};
// Made on first use from the platform's time-zone facts (tzdata).
const TimeZoneBias& GetTimeZoneBias();

// The Windows version the programs report. The Windows build detected it;
// here it is fixed at id 16, "Windows XP", so the daylight correction runs.
struct OSInfo {
    int id = 0;
    std::string name;
    std::string servicePack;
    bool extended = false;
};
const OSInfo& GetOSInfo();
// Name of a version id ("Unknown" for 0, 23 and anything outside 1-22).
const char* OSNameOfId(int id);

// Daylight correction of an update-list time (listDaylight: the list's
// times were taken in daylight time): 1 when it ran (changed or not), 0 when
// it did not run (old Windows version or an unusable bias).
int ApplyTimeZoneBias(bool listDaylight, TimeValue* value);
// Variant with explicit facts, for tests and callers that carry their own.
int ApplyTimeZoneBias(bool listDaylight, TimeValue* value, const TimeZoneBias& bias, int osId);

// Clears the file's attributes and sets its access and write times; 1 or 0.
int SetFileTimeFromEntry(const std::string& path, TimeValue value);

// ---- folders and files -----------------------------------------------------
// A well-known folder (local path), created when missing; when it cannot be
// had, $HOME, else $TMP, else "/tmp".
std::string GetSpecialFolderPath(plat::SpecialFolder which);
// The per-user data root "<application data>\ozzogame" and its "QIV" and
// "Cache" folders (local paths), made hidden when missing; empty on failure,
// with the folder and the reason in `why` when given.
std::string GetDataRoot(std::string* why = nullptr);
std::string GetQivFolder(std::string* why = nullptr);
std::string GetHashCacheFolder(std::string* why = nullptr);

// Makes a folder and its missing parents (a trailing separator is ignored):
// the folder's attributes when it exists afterwards, 0 when it does not or
// the path is empty.
uint32_t CreateDirectoryTree(const std::string& path);
// Clears read-only and hidden, then deletes; true when the file is gone by it.
bool DeleteFileForce(const std::string& path);
// 1 for ".exe", 2 for ".dll" (any case), 0 otherwise or for an extension
// longer than 31 characters.
int GetFileKind(std::string_view name);
bool FileExists(const std::string& path);
bool FolderExists(const std::string& path);
// Posts only when the window still exists; the post result, or false.
bool PostMessageIfWindow(plat::Hwnd window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Whether a game code ("k22e" of a game string) may be joined into file
// names (the temporary, cache, update-list and download folders and the
// names on the servers): 1 to 31 letters, digits or "_", the rule of game
// ids. Anything else is refused before it names a file.
bool IsValidGameCode(std::string_view code);
// A text from outside made fit for one log line: bytes outside printable
// ASCII become '?'.
std::string LogSafe(std::string_view text);

void ToLowerInPlace(std::string* text);
// A decimal number of the lists and the cache: digits accumulate modulo
// 2^32 up to the first other character, an optional leading '-' negates, so
// "4294967295" and "-1" read alike.
uint32_t ParseNumber32(std::string_view text);
void ReplaceChar(std::string* text, char from, char to);
void TrimLeft(std::string* text, char ch);
void TrimRight(std::string* text, char ch);

// Extracts the one member `entry` of the archive (tried as named, then with
// ".zip" added) with its stored folders beneath `target`, over an existing
// file. Names go through plat::confined and the member is written to a
// temporary that replaces the old file only after its CRC matched, so a
// failure keeps the old file. On Windows the member went to the current
// folder, relative to whatever that was.
plat::zip::Error UnzipArchive(const std::string& archive, std::string_view entry,
                              const plat::confined::Folder& target);

// ---- entry path joins --------------------------------------------------------
// The install root the entry joins read (one per process; set by the front
// end's root-folder step), Windows-style, at most 259 characters.
void SetInstallRoot(std::string_view folder);
std::string GetInstallRoot();
// True when a folder text names an absolute place (holds ":\").
bool IsAbsoluteFolderText(std::string_view folder);
// The entry's folder: the root for an empty folder text, the text itself
// when absolute, root + text when it starts with '\', else root\text.
std::string BuildEntryFolder(std::string_view root, std::string_view folder);
// The entry's file: root\name for "" and "\", folder\name when absolute,
// else root\folder\name (a folder with a leading '\' joins without adding one).
std::string BuildEntryPath(std::string_view root, std::string_view folder, std::string_view name);
inline std::string BuildEntryFolder(std::string_view folder) { return BuildEntryFolder(GetInstallRoot(), folder); }
inline std::string BuildEntryPath(std::string_view folder, std::string_view name) {
    return BuildEntryPath(GetInstallRoot(), folder, name);
}

// ---- digests -----------------------------------------------------------------
// CRC-32 (zlib's) of the file, read in large blocks: 0 with the value, or
// the system error code (2 for a missing file) with the value 0.
uint32_t CalcFileCrc32(const std::string& path, uint32_t* value);
// The byte sum of the file (each byte unsigned into a wrapping 32-bit sum)
// through a mapped view; 0 when the file cannot be mapped (also when empty).
uint32_t CalcFileChecksum(const std::string& path);

// ---- worker thread -------------------------------------------------------------
class CWorkUnit {
public:
    virtual ~CWorkUnit() = default;
    virtual int Run() = 0;  // 1 means success
    virtual void End() = 0;
};

// Runs one unit on a thread of its own: Run, then End. The holder waits for
// it (Wait) before it goes; the destructor waits too.
class CWorkerThread {
public:
    CWorkerThread() = default;
    ~CWorkerThread();
    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;
    bool Start(CWorkUnit* unit);
    // Waits without limit; the thread routine's result (1 when Run gave 1).
    int Wait();
    // The thread routine (public for tests): 0 without a unit.
    static int WorkerThread(CWorkUnit* unit);

private:
    std::thread thread_;
    int result_ = 0;
};

// ---- log -------------------------------------------------------------------------
// The process-wide log file. An empty path writes nothing. Lines are
// "[hh:mm:ss] message" and each is written whole even from several threads.
class LogFile {
public:
    static void Open(const std::string& path, bool truncate);
    static std::string Path();
};
void WriteLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "<temp folder>/drovan/<name>": where the programs keep their logs.
std::string ProgramLogPath(std::string_view name);

// ---- internet ---------------------------------------------------------------------
void SetProgramAgent(std::string agent);
std::string ProgramAgent();
// Asked after every downloaded block; false stops the download.
void SetKeepGoingCheck(std::function<bool()> check);
bool KeepGoing();

// The update-list family's allow-list: HKCU "Software\PelDrovan\Solvane"
// "UpdateHosts" (https only unless "AllowPlainHttp" is 1).
plat::fetch::Policy UpdatePolicy();

// A session with the program's agent and no proxy.
std::unique_ptr<plat::inet::Session> OpenInternetSession();

// Told the byte count of every block written.
class DownloadProgress {
public:
    virtual ~DownloadProgress() = default;
    virtual void OnDownloadProgress(uint32_t bytes) = 0;
};

namespace Util {
// Downloads url (checked against the policy, every redirect too) into the
// file `name` beneath `folder`: 1 on success, 0 on failure. An answer other
// than 200 keeps an existing file; once the answer is 200 the old file is
// deleted and the body written; a failed read, a body shorter than its
// announced length, a failed write or a stop from the keep-going check
// removes the new file and gives 0. The body is bounded (plat::inet::
// BodyBound): by declaredSize (what the update list declares; 0 none), else
// by its announced length, else by the free space it must leave, and always
// by sizeCap when given (plat::inet::kSmallFileCap for a list or
// configuration file; 0 none); a body that would pass the bound stops
// before those bytes are written, is removed and gives 0, with the reason
// in the log.
int DownloadFile(const plat::inet::Session& session, const plat::fetch::Policy& policy,
                 const plat::confined::Folder& folder, std::string_view name, const std::string& url,
                 DownloadProgress* receiver, uint64_t declaredSize = 0, uint64_t sizeCap = 0);
// The same into a path whose folder is trusted (the per-user folders, temp).
int DownloadFile(const plat::inet::Session& session, const plat::fetch::Policy& policy, const std::string& path,
                 const std::string& url, DownloadProgress* receiver, uint64_t declaredSize = 0,
                 uint64_t sizeCap = 0);
}  // namespace Util

}  // namespace ozzo
