#include "pelmgr/Download.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "pelmgr/SetupLog.h"
#include "pelmgr/SetupSettings.h"
#include "plat/checkedfetch.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/host.h"
#include "plat/rawfile.h"

namespace pelmgr {

namespace inet = plat::inet;

namespace {

constexpr size_t kMaxHost = 255;
constexpr size_t kMaxPath = 1024;
constexpr int kOpenTries = 3;
// Reads of 64 KiB: one progress note and one cancel check per read keep
// the dialog's byte totals, its per-file percent and the cancel as they
// were with the 4,096-byte reads of the Windows build, at a fraction of the
// messages (one per block held the download to half of what the line
// gives).
constexpr size_t kBlock = 65536;
constexpr size_t kFallbackBlock = 1024;

std::string Text(std::string_view s) { return std::string(s); }

// Why the calling thread's last download failed, in words (LastDownloadFailure).
thread_local std::string t_failure;
// Whether the calling thread's last body was held to a length the server gave.
thread_local bool t_lengthGiven = false;

// Logs a failure line at level 1 and keeps `reason` for the caller.
void Failure(std::string reason, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Failure(std::string reason, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    WriteLog(1, "%s", text);
    t_failure = std::move(reason);
}

// The host as written in the address: the URL reader lower-cases it, and
// the suffix test counts letter case. Taken from where that same reading
// put it, never cut out a second way: with no user part the host opens the
// authority, and its written text must match what the reader gave. Empty
// when the address has a user part (never in a setup address: it is what
// lets one reader see a host the other does not) or the texts disagree.
std::string WrittenHost(std::string_view url, const inet::UrlParts& parts) {
    if (!parts.user.empty() || !parts.password.empty()) return std::string();
    const size_t start = url.find("://");
    if (start == std::string_view::npos) return std::string();
    const std::string written(url.substr(start + 3, parts.host.size()));
    if (written.size() != parts.host.size()) return std::string();
    for (size_t i = 0; i < written.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(written[i])) != static_cast<unsigned char>(parts.host[i])) {
            return std::string();
        }
    }
    return written;
}

bool CheckWith(const SetupSettings& settings, std::string_view url) {
    inet::UrlParts parts;
    const uint32_t saved = plat::GetLastError();
    const bool cracked = inet::CrackUrl(url, &parts, true);
    plat::SetLastError(saved);
    if (!cracked || parts.host.size() > kMaxHost || parts.path.size() > kMaxPath) return false;
    if (parts.scheme != "https" && !(parts.scheme == "http" && settings.policy.allowPlainHttp)) return false;

    const std::string host = WrittenHost(url, parts);
    if (host.empty()) return false;
    bool suffixed = false;
    for (const std::string& suffix : settings.suffixes) {
        suffixed = suffixed || (!suffix.empty() && host.size() >= suffix.size() && host.ends_with(suffix));
    }
    if (!suffixed) return false;

    // The path the server is asked for, as libcurl sends it: the written
    // one may climb out of the folder with dot segments that libcurl drops
    // before sending, or spell them encoded, which it sends as they are.
    std::string why;
    const std::optional<std::string> path = plat::fetch::SentPath(url, &why);
    if (!path || path->size() > kMaxPath) {
        WriteLog(1, "[CheckDownloadURL] Failed, %s", path ? "the path is too long" : why.c_str());
        return false;
    }
    // From after the path's second "/" up to and including its fourth.
    size_t slash[4];
    size_t found = 0;
    for (size_t i = 0; i < path->size() && found < 4; ++i) {
        if ((*path)[i] == '/') slash[found++] = i;
    }
    std::string cut;
    if (found == 4) cut = path->substr(slash[1] + 1, slash[3] - slash[1]);
    if (found < 4 || cut != "dist/pelsetup/") {
        WriteLog(1, "[CheckDownloadURL] Failed, strUrlPath = %s", cut.c_str());
        return false;
    }
    // The shared check too: it refuses addresses whose host two URL readers
    // would take apart differently.
    return plat::fetch::Allowed(settings.policy, url);
}

std::string SchemeOf(std::string_view url) {
    size_t colon = url.find("://");
    std::string scheme(colon == std::string_view::npos ? std::string_view() : url.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

// Every redirect target passes the same check, and never leaves https.
void CheckRedirects(inet::Request& request, const SetupSettings& settings) {
    plat::fetch::Apply(request, settings.policy);
    inet::Request* self = &request;
    request.SetRedirectCheck([self, settings](const std::string& target, std::string* why) {
        if (SchemeOf(self->Url()) == "https" && SchemeOf(target) != "https") {
            if (why) *why = "redirect from https refused";
            return false;
        }
        if (!CheckWith(settings, target)) {
            if (why) *why = "redirect target refused by the setup address check";
            return false;
        }
        return true;
    });
}

// Reads the body into the file; true only for a clean end with exactly the
// declared size (when the list declares one) and the length the server gave
// (when it gave one). The body stops at once when it would pass the declared
// size, else the bound for an archive, else the length, else the free space
// its disk must keep.
bool ReadBody(inet::Request& request, const plat::File& file, const std::string& path, const SizeRule& size,
              size_t block, const DownloadHooks& hooks, const char* cancelText, const std::string& name) {
    const std::optional<uint64_t> length = request.ContentLength();
    t_lengthGiven = length.has_value();
    const uint64_t exact = size.exact;
    if (exact != 0 && length && *length != exact) {
        Failure("the server's length " + std::to_string(*length) + " is not the declared size " +
                    std::to_string(exact),
                "[DownloadFile] Content-Length %llu of %s is not the declared size %llu",
                 static_cast<unsigned long long>(*length), name.c_str(), static_cast<unsigned long long>(exact));
        return false;
    }
    if (exact == 0 && size.needLength && !length) {
        Failure("nothing could be checked: the list declares neither size nor version and the server gave no "
                "length",
                "[DownloadFile] %s: nothing could be checked (the list declares neither size nor version and the "
                 "server gave no length)",
                 name.c_str());
        return false;
    }
    inet::BodyBound bound(exact != 0 ? exact : size.most, path, inet::kDefaultFreeSpaceMargin, size.cap);
    // An archive's bound is the file's declared size and room for its
    // records: the message names both, not their sum as a declared size.
    auto refused = [&] {
        if (exact == 0 && size.most != 0 && size.declared != 0 && size.most > size.declared &&
            (!length || *length > size.most || bound.Why().rfind("the body passes", 0) == 0)) {
            Failure("the archive passes the " + std::to_string(size.declared) + " bytes declared and the room for "
                    "its records",
                    "[DownloadFile] %s: the archive passes the %llu bytes declared plus %llu KiB for the archive's "
                    "records",
                     name.c_str(), static_cast<unsigned long long>(size.declared),
                     static_cast<unsigned long long>((size.most - size.declared) / 1024));
        } else {
            Failure(bound.Why(), "[DownloadFile] %s: %s", name.c_str(), bound.Why().c_str());
        }
        return false;
    };
    if (!bound.Announce(length)) return refused();
    std::unique_ptr<char[]> buffer(new char[block]);
    uint64_t written = 0;
    for (;;) {
        size_t got = 0;
        if (!request.Read(buffer.get(), block, &got)) {
            t_failure = "the connection failed after " + std::to_string(written) + " bytes";
            return false;
        }
        if (hooks.cancelled && hooks.cancelled()) {
            Failure("the download was cancelled", "%s", cancelText);
            return false;
        }
        if (got == 0) break;
        if (!bound.Allows(written, got)) return refused();
        if (!file.Write(buffer.get(), got)) {
            const int error = static_cast<int>(plat::GetLastError());
            Failure("it cannot be written (error " + std::to_string(error) + ")",
                    "[DownloadFile] WriteFile(%s) Failed, Error Code = %d", name.c_str(), error);
            return false;
        }
        written += got;
        if (hooks.written) hooks.written(static_cast<uint32_t>(got));
    }
    // A body that ends early is not the file, whether or not the server
    // said how long it would be.
    const std::optional<uint64_t> whole = exact != 0 ? std::optional<uint64_t>(exact) : length;
    if (whole && written != *whole) {
        Failure("it ended after " + std::to_string(written) + " of " + std::to_string(*whole) + " bytes",
                "[DownloadFile] %s ended after %llu of %llu bytes", name.c_str(),
                 static_cast<unsigned long long>(written), static_cast<unsigned long long>(*whole));
        return false;
    }
    return true;
}

// The target is written under a working name beside it and takes its own
// name only once the body is whole: a run that is cut off (killed, a lost
// connection, a cancel) never leaves a part under the name a later run
// would take for a finished download. A failure also removes an older copy
// under the name, as the caller asked for a fresh one.
// The target's local path, for the free-space question of the bound.
std::string PathIn(const plat::confined::Folder& folder, std::string_view name) {
    const std::optional<std::filesystem::path> path = folder.PathOf(name);
    return path ? path->string() : std::string(name);
}

plat::AtomicReplace BeginTarget(const plat::confined::Folder& folder, std::string_view name, uint32_t mode) {
    // A copy left in place would lend the new file its permission bits.
    folder.Remove(name);
    return folder.BeginReplace(name, plat::confined::kNone, mode);
}

bool EndTarget(const plat::confined::Folder& folder, std::string_view name, plat::AtomicReplace& target, bool ok) {
    // The rename is not flushed to the disk first: a copy in the download
    // folder is not the installed file (the installation replaces that
    // durably), and after a power cut a copy that came out short is reused
    // only when it has the size the list declares. A flush of every
    // download held it to the disk's speed, half of what the line gives.
    ok = ok && target.Commit(false);
    if (!ok) {
        target.Abort();
        folder.Remove(name);
    }
    return ok;
}

}  // namespace

inet::Session MakeSetupSession() { return inet::Session(kSetupAgent, inet::Access::kPreconfigured); }

std::string LastDownloadFailure() { return t_failure; }
bool LastDownloadHeldToLength() { return t_lengthGiven; }

bool CheckDownloadURL(std::string_view url) { return CheckWith(ReadSetupSettings(), url); }
bool CheckDownloadURL(const SetupSettings& settings, std::string_view url) { return CheckWith(settings, url); }

bool DownloadFile(const inet::Session& session, const plat::confined::Folder& folder, std::string_view name,
                  std::string_view url, const DownloadHooks& hooks, uint32_t mode, const SizeRule& size) {
    t_failure.clear();
    t_lengthGiven = false;
    const SetupSettings settings = ReadSetupSettings();
    const std::string address = Text(url);
    const std::string target = Text(name);
    if (!CheckWith(settings, url)) {
        Failure("the address is refused by the setup's address check", "[DownloadFile] CheckDownloadURL(%s) Failed",
                address.c_str());
        return false;
    }
    const uint32_t flags = inet::kFlagReload | inet::kFlagNoCacheWrite;
    std::unique_ptr<inet::Request> request;
    uint32_t error = 0;
    for (int attempt = 0; attempt < kOpenTries; ++attempt) {
        auto candidate = std::make_unique<inet::Request>(session, url, "GET", flags);
        CheckRedirects(*candidate, settings);
        if (candidate->Send()) {
            request = std::move(candidate);
            break;
        }
        error = candidate->Error();
    }
    if (!request) {
        Failure("the server cannot be reached (error " + std::to_string(error) + ")",
                "[DownloadFile] InternetOpenUrl(%s) Failed (Error Code = %d)", address.c_str(),
                static_cast<int>(error));
        ReportErrorCounter(kErrOpenFailed);
        ReportErrorCounter(static_cast<int>(error));
        const bool ok = DownloadFile2(&session, folder, name, url, hooks, mode, size);
        if (!ok) ReportErrorCounter(kErrFallbackFailed);
        return ok;
    }
    if (request->Status() != 200) {
        Failure("the server answered " + std::to_string(request->Status()), "[DownloadFile] HttpQueryInfo(%s) = %d ",
                address.c_str(), request->Status());
        return false;
    }
    plat::AtomicReplace file = BeginTarget(folder, name, mode);
    if (!file) {
        const int failure = static_cast<int>(plat::GetLastError());
        Failure("it cannot be made in the download folder (error " + std::to_string(failure) + ")",
                "[DownloadFile] CreateFile(%s) Failed, Error Code = %d", target.c_str(), failure);
        return false;
    }
    const bool ok = ReadBody(*request, file.file(), PathIn(folder, name), size, kBlock, hooks,
                             "[DownloadFile] User canceled downloading", target);
    return EndTarget(folder, name, file, ok);
}

bool DownloadFile2(const inet::Session* session, const plat::confined::Folder& folder, std::string_view name,
                   std::string_view url, const DownloadHooks& hooks, uint32_t mode, const SizeRule& size) {
    if (session == nullptr) {
        WriteLog(2, "[DownloadFile2] hInet value is NULL");
        return false;
    }
    const SetupSettings settings = ReadSetupSettings();
    const std::string target = Text(name);
    if (!CheckWith(settings, url)) return false;
    plat::AtomicReplace file = BeginTarget(folder, name, mode);
    if (!file) {
        WriteLog(2, "[DownloadFile2] Fail to Open File\n");
        return false;
    }
    inet::Request request(*session, url, "GET", inet::kFlagReload | inet::kFlagNoCacheWrite | inet::kFlagKeepConnection);
    request.AddHeaders("Accept: */*");
    CheckRedirects(request, settings);
    bool ok = false;
    if (!request.Send()) {
        WriteLog(2, "[DownloadFile2] Failed in call to HttpSendRequest, Error:%d\n", static_cast<int>(request.Error()));
        t_failure = "the server cannot be reached (error " + std::to_string(request.Error()) + ")";
    } else if (request.Status() == 200) {
        ok = ReadBody(request, file.file(), PathIn(folder, name), size, kFallbackBlock, hooks,
                      "[DownloadFile2] User canceled downloading", target);
    } else if (request.Status() == 401 || request.Status() == 407) {
        // The challenge's body is read and dropped; nothing is retried.
        char drop[50];
        size_t got = 0;
        while (request.Read(drop, sizeof drop, &got) && got > 0) {
        }
    } else {
        WriteLog(2, "[DownloadFile2] Failed to retrieve a HTTP 200 status, Status Code:%d\n", request.Status());
        t_failure = "the server answered " + std::to_string(request.Status());
    }
    return EndTarget(folder, name, file, ok);
}

uint32_t ProbeContentLength(const inet::Session& session, std::string_view url) {
    const SetupSettings settings = ReadSetupSettings();
    if (!CheckWith(settings, url)) return 0;
    inet::Request request(session, url, "GET", inet::kFlagReload | inet::kFlagNoCacheWrite);
    CheckRedirects(request, settings);
    if (!request.Send() || request.Status() != 200) return 0;
    const uint64_t length = request.ContentLength().value_or(0);
    return length > UINT32_MAX ? 0 : static_cast<uint32_t>(length);
}

void ReportErrorCounter(int value) {
    const SetupSettings settings = ReadSetupSettings();
    char path[128];
    std::snprintf(path, sizeof path, "/kelvo/post.php?project=%s&subject=%s&value=%d", "ozzoautoinstaller",
                  "errorcounter", value);
    inet::Session::Options options;
    options.agent = "ozzoAutoInstaller";
    options.access = inet::Access::kDirect;
    options.timeouts.receiveMs = 3000;
    inet::Session session(options);
    inet::Request request(session, "http://" + settings.reportHost + path, "GET");
    request.Send();  // the reply is not read
}

}  // namespace pelmgr
