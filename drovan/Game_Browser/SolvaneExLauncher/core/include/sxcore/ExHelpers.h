// Helpers of the launch service: document and file fetches, one zip entry,
// file versions, game-string and launch-argument values, the game string of
// a "pelmora://" launch argument, registry strings by root name, the byte-
// order mark of KL2 texts and a field splitter.
//
// Fetched documents (KL2) and files (module archives) are run or loaded
// later, so both fetches go through the shared checked fetch with the game
// browser's host list (HKCU "Software\PelDrovan\Solvane" "UpdateHosts",
// https unless "AllowPlainHttp" is 1); a refused URL or redirect hop is
// logged with its reason.
//
// Texts longer than the buffers of the Windows build are refused, never
// cut: a cut path, key or URL silently names something else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "klcore/CommonModules.h"
#include "klcore/KLUtil.h"
#include "plat/registry.h"
#include "plat/zip.h"

namespace sx {

// Results of the HTTP helpers; any other non-zero value is the error number
// of the failure (an Internet error number, or kRefused for a URL the host
// list refuses).
inline constexpr int kErrHttpStatus = -12147;    // the server answered with a status other than 200
inline constexpr int kErrCreateFile = -31403;    // the local file was not created
inline constexpr int kErrOpenInternet = -12523;  // no Internet session
inline constexpr int kErrOpenUrl = -12622;       // the URL did not open (also: refused)
// The single failure of ExtractZipEntryTo.
inline constexpr int kErrZipEntry = -22;

// Size of the Windows build's document buffer: a fetched document holds at
// most one byte less.
inline constexpr size_t kDocumentBufferSize = 8192;
// Path-sized buffers (text plus terminator).
inline constexpr size_t kPathBufferSize = 260;
// Longest coded value GetArgumentValueBase64 looks at.
inline constexpr size_t kMaxCodedValue = 1024;
// Longest game string (text without terminator) of the 8192-byte buffers.
inline constexpr size_t kMaxGameString = kDocumentBufferSize - 1;

// The body of the URL as text. One session serves every call of the
// process. Pieces of up to 8192 bytes are appended until the bytes read so
// far would reach 8192 (that piece is dropped, so *out holds at most 8191
// bytes); a zero byte ends the text. A read that fails part-way gives its
// error number and an empty *out (never a cut document presented as whole).
// 0, kErrHttpStatus, or an error number.
int DownloadToBuffer(const char* url, std::string* out);

// The body of the URL into the file (a Windows-style or local path), made
// anew before the fetch; its last component is opened without following a
// link. 0; kErrCreateFile; kErrOpenInternet; kErrOpenUrl (the file stays
// empty); kErrHttpStatus (the empty file stays); a read or write that fails
// part-way gives its error number and deletes the partly written file.
int DownloadToFile(const char* localPath, const char* url);

// Writes the archive's entry into the folder (null: the current folder)
// under its stored name, which must be a plain file name: a name with a
// folder part, "..", an absolute name or a drive is refused, and nothing is
// ever written outside the folder (links are not followed). The file gets
// the entry's date and time. The current folder of the process is never
// changed. 0 or kErrZipEntry.
int ExtractZipEntryTo(const char* folder, plat::zip::Reader& archive, const plat::zip::Entry& entry);

// 0 equal, 10 the file is newer, 20 older; -10 no file version, -20 the
// version is not four numbers separated by "." or ",".
inline int CompareFileVersion(const char* path, const char* version) {
    return kl::CompareFileVersion(path != nullptr ? path : "", version != nullptr ? version : "");
}

// The value of the first "key:" item of the game string (key without regard
// to case, only where an item starts: "k22e" is not found in "k122e"),
// from the next "=" to the next "&" or the end. 1 found, 0 not (also when
// the value passes 259 characters).
int GetGameStringValue(const char* key, const char* gameString, std::string* out);

// The base64 value of the first "key=" item of a launch argument (same
// matching as above), decoded leniently (characters outside the alphabet,
// "=" included, are skipped) and taken as text up to a zero byte. 0 when
// the key is missing, its coded value passes 1024 characters or the decoded
// text passes 259.
int GetArgumentValueBase64(const char* key, const char* argument, std::string* out);

// The game string's head for a converted launch argument. The endpoint is a
// placeholder: nothing connects to it.
inline constexpr char kLaunchGameStringHead[] = "pelmora://://metp://127.0.0.1:10000//go/go;";

// The game string of a "pelmora://" launch argument: the head, then for
// every "key=value" pair behind the first "?" the item "key:length=value&"
// ("ag" also as "k10e"); the last character becomes a line feed. 1; 0 when
// a key passes 259 characters, a value 2047, or the whole 8191.
int ConvertLaunchArgument(const char* argument, std::string* out);
// Why ConvertLaunchArgument refuses `argument`, for its log line.
std::string LaunchArgumentFault(std::string_view argument);

// "HKEY_CLASSES_ROOT"/"HKCR", "HKEY_CURRENT_USER"/"HKCU",
// "HKEY_LOCAL_MACHINE"/"HKLM", "HKEY_USERS" without regard to case.
std::optional<plat::reg::Key> RootKeyFromName(const char* name);

inline constexpr int kRegistryRead = 8;
inline constexpr int kErrRegistryKey = -11431;    // key not opened (also: unknown root)
inline constexpr int kErrRegistryValue = -11529;  // value not read (also: longer than 259)
// A string value under the named root; *out is empty on failure.
int ReadRegistryString(const char* subKey, const char* rootName, std::string* out, const char* valueName);

// KL2 text with the UTF-8 byte-order mark: the text behind it (ANSI text is
// UTF-8 here). A text without the mark is returned as it is.
std::string Utf8ToAnsi(std::string_view text);
bool HasUtf8Bom(std::string_view text);

// Splits a text at any of the separator characters; empty fields never
// appear.
using Tokenizer = kl::TextTokenizer;

// Logs "Possible Problem = " and the text of the last error number.
void LogLastError();

}  // namespace sx
