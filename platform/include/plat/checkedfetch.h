// checkedfetch: the one way to fetch something that will be run, loaded or
// applied (scripts that name programs, installers, patchers, libraries,
// update lists and their files). A policy names the hosts that may serve
// it; https is required unless the policy allows plain http; every redirect
// hop is checked the same way and may never go from https to http; extra
// trusted roots (a local CA) come from a PEM file besides the system store.
//
// A refusal is a failure with err::kUrlRefused (plat::inet::err::kUrlRefused,
// a number of our own) and a message that names the URL and the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/inet.h"
#include "plat/registry.h"

namespace plat::fetch {

// The error number of a refused URL or redirect hop (inet::ErrorText knows it).
inline constexpr uint32_t kRefused = plat::inet::err::kUrlRefused;

// Companion values read from the same key as the host list.
inline constexpr char kAllowPlainHttpValue[] = "AllowPlainHttp";
inline constexpr char kCaFileValue[] = "CAFile";

// The game-browser family's list.
inline constexpr char kUpdateSettingsKey[] = "Software\\PelDrovan\\Solvane";
inline constexpr char kUpdateHostsValue[] = "UpdateHosts";
inline constexpr char kDefaultUpdateHosts[] = "pelmora.com,ozzo.com";

struct Policy {
    std::vector<std::string> hosts;  // lower-case host names; a name also covers its subdomains
    bool allowPlainHttp = false;     // http:// accepted only when true
    std::string caFile;              // PEM file of extra trusted roots, besides the system store; empty: system only
    std::string listName = "allow-list";  // the setting the hosts came from, for messages
};

// Splits a host list (names separated by ',', ';' or blanks) into lower-case names.
std::vector<std::string> ParseHosts(std::string_view text);

// Reads an allow-list setting and its companions under one key: hostsValue
// (names separated by ',', ';' or blanks; default defaultHosts),
// "AllowPlainHttp" (DWORD 1 or text "1"), "CAFile" (path).
Policy ReadPolicy(plat::reg::Key root, std::string_view key, std::string_view hostsValue,
                  std::string_view defaultHosts);

// The game-browser family's list: HKCU "Software\PelDrovan\Solvane"
// "UpdateHosts", default "pelmora.com,ozzo.com".
Policy UpdatePolicy();

// Whether the host is on the policy's list (or below a name on it).
bool HostAllowed(const Policy& policy, std::string_view host);

// Whether url may be fetched: scheme https (http and ftp only with
// allowPlainHttp), host on the list. why (may be null) gets a readable
// reason on refusal, e.g. "host evil.example is not on the allow-list
// UpdateHosts" or "plain http refused (AllowPlainHttp is 0)".
bool Allowed(const Policy& policy, std::string_view url, std::string* why = nullptr);

// The path of `url` as a rule that judges paths (a folder a download must
// come from) has to read it: the path libcurl sends, by libcurl's own
// reading of the URL, which drops "." and ".." segments before it sends
// ("/a/dist/../../x" is sent as "/x"), then percent-decoded. None, with
// the reason in `why` (may be null), when libcurl would not take the URL,
// or when the decoded path still holds a NUL, a backslash (a separator to
// a server on Windows) or a segment of dots and blanks alone: "%2e%2e" is
// sent as written, and a server may read it, or ".. " trimmed, as "..".
std::optional<std::string> SentPath(std::string_view url, std::string* why = nullptr);

// Applies the policy to a request the caller drives: every redirect hop is
// checked with Allowed (and never https->http), the CA file is trusted
// besides the system store. The caller checks the first URL with Allowed.
void Apply(plat::inet::Request& request, const Policy& policy);

// plat::inet::DownloadToFile / DownloadToMemory with the policy checked on
// the first URL and every hop. A refusal fails with kRefused before any
// connection (first URL) or before the hop is followed; the message names
// the URL and the reason.
plat::inet::DownloadResult DownloadToFile(const plat::inet::Session& session, const Policy& policy,
                                          std::string_view url, const std::string& path,
                                          const plat::inet::DownloadOptions& options = {});
plat::inet::DownloadResult DownloadToMemory(const plat::inet::Session& session, const Policy& policy,
                                            std::string_view url, std::string* body, size_t maxBytes = SIZE_MAX,
                                            const plat::inet::DownloadOptions& options = {});

// The checked plat::inet::DownloadWhole: the one path of a whole download
// to a file. Under a working name beside path, renamed onto it only after a
// clean end with exactly the declared size (options.declaredSize), else the
// answer's length; the body always bounded by that size and the free space
// of its disk, and by options.sizeCap when given. On any failure or cancel
// nothing is left beside path and path keeps what it held.
plat::inet::DownloadResult DownloadWhole(const plat::inet::Session& session, const Policy& policy,
                                         std::string_view url, const std::string& path,
                                         const plat::inet::DownloadOptions& options = {});

// Downloads a list, a document or a configuration file: DownloadWhole with
// the body also stopped at plat::inet::kSmallFileCap, announced or not.
plat::inet::DownloadResult DownloadSmallFile(const plat::inet::Session& session, const Policy& policy,
                                             std::string_view url, const std::string& path,
                                             const plat::inet::DownloadOptions& options = {});

// Downloads a program to be run: DownloadWhole, then made executable for its
// owner. A cut or refused download is never run: path is untouched.
bool DownloadProgram(const plat::inet::Session& session, const Policy& policy, std::string_view url,
                     const std::string& path);

}  // namespace plat::fetch
