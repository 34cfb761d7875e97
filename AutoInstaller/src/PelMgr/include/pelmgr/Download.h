// Download: the setup manager's download routines, its address check and
// the error-counter report.
//
// Every download passes CheckDownloadURL first, and every redirect target
// passes it too (as well as the shared allow-list of plat/checkedfetch.h):
// an https address (http only with "AllowPlainHttp" 1), a host ending in one
// of the configured domain suffixes (letter case counts), a path whose
// second and third segments are "dist" and "pelsetup", judged on the path
// libcurl sends (plat::fetch::SentPath: its dot segments dropped; encoded
// ones, backslashes and segments of dots and blanks refused).
//
// A download is complete only when the body ended cleanly with exactly the
// size the list declares, else, when the server gave a length, with that
// many bytes; otherwise the target is deleted and the download fails (on
// Windows a missing length or a short fallback read counted as complete,
// and a declared size was not looked at). Until it is complete the body lives
// under a working name (".<name>.~tmp<random>", see plat::AtomicReplace), so
// a download cut off by a killed run is never found under its own name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "plat/confined.h"
#include "plat/inet.h"

namespace pelmgr {

inline constexpr char kSetupAgent[] = "Pelmora Setup";

// Error-counter codes.
inline constexpr int kErrNoArgument = 1200;
inline constexpr int kErrBadArgument = 1201;
inline constexpr int kErrListDownload = 1202;
inline constexpr int kErrOpenFailed = 1203;  // followed by a report of the error code
inline constexpr int kErrFallbackFailed = 1204;
inline constexpr int kErrListRead = 1205;

// What a download tells its caller and asks it, all optional: `written`
// after every block written (the dialog's 1126 with word 3), `cancelled`
// after every read (the dialog's cancel event), `starting` before a file of
// a set is fetched, with its probed content length and its address (the
// dialog's 1126 with words 2 and 1).
struct DownloadHooks {
    std::function<void(uint32_t bytes)> written;
    std::function<bool()> cancelled;
    std::function<void(uint32_t size, const std::string& address)> starting;
};

// What the list says of a download's size (all 0: nothing). The body is
// bounded by `exact`, else `most`, else the server's length, else by the
// free space it must leave on its disk, and always by `cap` when given
// (plat::inet::BodyBound).
struct SizeRule {
    uint64_t exact = 0;  // the body is whole only with exactly this many bytes
    uint64_t most = 0;   // it may not pass this many (an archive of a declared file)
    uint64_t declared = 0;  // with `most`: the file's declared size it grew from (for the message)
    uint64_t cap = 0;    // plat::inet::kSmallFileCap for the update list itself
    // Without `exact`, the body is whole only with the length the server
    // gave: the list declares nothing else a cut body could be told by.
    bool needLength = false;
};

struct SetupSettings;
bool CheckDownloadURL(std::string_view url);
// The same with settings already read.
bool CheckDownloadURL(const SetupSettings& settings, std::string_view url);

// Downloads `url` into the file `name` beneath `folder` (a fresh copy); a
// new file gets `mode` (0755 for programs that will be run). The body is
// written under a working name and takes `name` only after a clean end that
// keeps `size` (above) and the length the server gave; a body that passes
// its bound stops at once. On failure nothing is left under `name`, nor
// under the working name.
bool DownloadFile(const plat::inet::Session& session, const plat::confined::Folder& folder, std::string_view name,
                  std::string_view url, const DownloadHooks& hooks = {}, uint32_t mode = 0644,
                  const SizeRule& size = {});
// Why the calling thread's last DownloadFile failed, in words ("the server
// answered 404", "it ended after 6000 of 9000 bytes"); "" when it did not.
std::string LastDownloadFailure();
// Whether the calling thread's last successful DownloadFile was held to a
// length the server gave (and so is whole by that length).
bool LastDownloadHeldToLength();

// The fallback, called by DownloadFile after three failed opens.
bool DownloadFile2(const plat::inet::Session* session, const plat::confined::Folder& folder, std::string_view name,
                   std::string_view url, const DownloadHooks& hooks = {}, uint32_t mode = 0644,
                   const SizeRule& size = {});

// The content length of `url` (0 when unknown, refused or not 200).
uint32_t ProbeContentLength(const plat::inet::Session& session, std::string_view url);

// One GET to the report service's "/kelvo/post.php" with the value.
void ReportErrorCounter(int value);

// The session the setup manager's downloads use.
plat::inet::Session MakeSetupSession();

}  // namespace pelmgr
