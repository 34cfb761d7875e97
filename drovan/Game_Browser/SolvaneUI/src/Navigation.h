// What a navigation or a finished load means to the UI: command addresses
// for the launch service, pages that may use window.external, and the
// outcomes of a load.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "plat/checkedfetch.h"

namespace solvaneui {

// An address that begins with "xLauncher" or "ExLauncher", without regard
// to case: a command for the launch service, never loaded.
bool IsCommandAddress(std::string_view url);

// Whether a top-level document at `url` may use window.external and send
// commands: a built-in page, or a page whose address passes the game
// browser's host list (UpdateHosts; https unless AllowPlainHttp is 1).
// On Windows every page could.
bool PageAllowed(const plat::fetch::Policy& policy, std::string_view url);

enum class Navigation {
    kLoad,            // an ordinary address: load it
    kCommand,         // hand the whole address to the launch service, do not load
    kDroppedCommand,  // a command from a frame or page that may not send one: cancel, log
};
// `topFrame` is true only for navigations known to come from the view's
// top-level document; `documentAllowed` is PageAllowed of that document.
Navigation ClassifyNavigation(std::string_view url, bool topFrame, bool documentAllowed);

enum class LoadOutcome {
    kNone,
    kUnreachable,  // the built-in page for unreachable pages (message 1131)
    kServerError,  // the page is marked as a server error (message 1132)
};
// A load that failed: a network failure other than a cancel is unreachable.
LoadOutcome ClassifyLoadFailure(bool networkError, bool cancelled);
// A load that finished with the main resource's HTTP status: 400 to 505 is
// a server error; 0 (not HTTP) and everything else nothing.
LoadOutcome ClassifyStatus(int httpStatus);

// The marker a server's error page carries to stay visible, searched in the
// first kMarkerWindow bytes of the page.
inline constexpr char kKeepPageMarker[] = "<!--SHOW_HTML_AS_IS_DIVUVEZ-->";
inline constexpr size_t kMarkerWindow = 79999;
bool HasKeepPageMarker(std::string_view page);

// The address a browser loads for a text: addresses of more than four
// characters that do not begin with "http", "res:", "abou" (exact case) or
// the built-in scheme name a file beneath `pageFolder` (on Windows, of the
// current folder) as a file address, its names escaped ("%" too) and its
// query or fragment kept as written. Empty when the text leads
// out of that folder (by "..", a rooted path, a drive or a link), names
// the folder itself, or holds what no file name may (a ':', a wildcard):
// nothing is loaded.
std::string ResolveAddress(std::string_view address, const std::filesystem::path& pageFolder);

// The folder local pages come from: the program's own.
std::filesystem::path PageFolder();

}  // namespace solvaneui
