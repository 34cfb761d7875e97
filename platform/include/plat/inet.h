// inet: HTTP(S) and FTP requests and downloads, URL helpers and the cookie
// store shared by every program of the portal (and by the web view).
//
// Failures are results: functions answer false / an empty optional and put a
// Windows-style Internet error number (plat::inet::err) into plat::SetLastError,
// so callers written against the Windows Internet functions compare the same
// numbers. ErrorText() gives a readable text for each.
//
// Threads: a Session may be shared by threads; a Request belongs to one thread
// at a time, except Cancel(), which any thread may call at any time.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/host.h"

namespace plat {
class AtomicReplace;
}

namespace plat::inet {

// Internet error numbers, kept with their Windows values.
namespace err {
inline constexpr uint32_t kOutOfHandles = 12001;
inline constexpr uint32_t kTimeout = 12002;               // nothing arrived within the time-out
inline constexpr uint32_t kExtendedError = 12003;         // see LastResponseInfo()
inline constexpr uint32_t kInternalError = 12004;
inline constexpr uint32_t kInvalidUrl = 12005;
inline constexpr uint32_t kUnrecognizedScheme = 12006;
inline constexpr uint32_t kNameNotResolved = 12007;
inline constexpr uint32_t kProtocolNotFound = 12008;
inline constexpr uint32_t kInvalidOption = 12009;
inline constexpr uint32_t kIncorrectPassword = 12014;
inline constexpr uint32_t kLoginFailure = 12015;
inline constexpr uint32_t kOperationCancelled = 12017;
inline constexpr uint32_t kIncorrectHandleType = 12018;
inline constexpr uint32_t kIncorrectHandleState = 12019;
inline constexpr uint32_t kCannotConnect = 12029;
inline constexpr uint32_t kConnectionAborted = 12030;
inline constexpr uint32_t kConnectionReset = 12031;
inline constexpr uint32_t kSecFailure = 12157;            // TLS channel error
inline constexpr uint32_t kSecCertInvalid = 12045;        // certificate authority invalid
inline constexpr uint32_t kFtpTransferInProgress = 12110;
inline constexpr uint32_t kHttpHeaderNotFound = 12150;
inline constexpr uint32_t kHttpInvalidServerResponse = 12152;
inline constexpr uint32_t kHttpInvalidQueryRequest = 12154;
inline constexpr uint32_t kHttpRedirectFailed = 12156;
// Our own number (bit 29 marks numbers no Windows function uses): a URL, or
// a redirect hop, refused by the caller's check (see Request::SetRedirectCheck
// and plat/checkedfetch.h). The message carries the reason.
inline constexpr uint32_t kUrlRefused = 0x20000101;
// Our own number: a body that would pass its size bound (BodyBound), stopped
// before those bytes were stored. A bound of free disk space fails with
// plat::err::kDiskFull instead.
inline constexpr uint32_t kBodyTooLarge = 0x20000102;
}  // namespace err

// Readable text for an Internet error number (or a plat::err value).
std::string ErrorText(uint32_t code);

// ---------------------------------------------------------------------------
// Sessions

enum class Access {
    kPreconfigured,  // the system's proxy settings: http_proxy/https_proxy/ftp_proxy/no_proxy
    kDirect,         // never a proxy
    kNamedProxy,     // Session::Options::proxy, minus proxyBypass
};

// Time-outs in milliseconds; 0 means "no limit". Receive and send are idle
// limits: the time allowed without any byte moving while the request waits
// for the server (receive) or pushes a body to it (send).
struct Timeouts {
    uint32_t connectMs = 60000;
    uint32_t receiveMs = 60000;
    uint32_t sendMs = 60000;
};

// A set of requests with one agent text, proxy choice and time-outs (what an
// Internet handle is to the Windows functions). Copies share the state.
class Session {
public:
    struct Options {
        std::string agent;
        Access access = Access::kPreconfigured;
        std::string proxy;        // kNamedProxy: "host:port" or a proxy URL
        std::string proxyBypass;  // kNamedProxy: comma-separated host list
        Timeouts timeouts;
    };

    explicit Session(Options options);
    explicit Session(std::string agent, Access access = Access::kPreconfigured);
    ~Session();
    Session(const Session&);
    Session& operator=(const Session&);

    const std::string& Agent() const;
    Timeouts GetTimeouts() const;
    void SetTimeouts(Timeouts timeouts);  // applies to requests opened afterwards
    void SetConnectTimeout(uint32_t ms);
    void SetReceiveTimeout(uint32_t ms);
    void SetSendTimeout(uint32_t ms);

    // Cancels every request of this session that is open now (as closing
    // the Internet handle does); requests opened later are not affected.
    // Any thread.
    void CancelAll();

    struct State;
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// Requests

// Request behaviour switches, combined with |.
enum RequestFlags : uint32_t {
    kFlagNone = 0,
    kFlagReload = 0x1,           // always from the server (there is no cache; kept for callers)
    kFlagNoCacheWrite = 0x2,     // there is no cache; kept for callers
    kFlagKeepConnection = 0x4,   // accepted; connections are reused within a request
    kFlagNoAutoRedirect = 0x8,   // hand 3xx answers to the caller instead of following them
    kFlagNoCookies = 0x10,       // neither send nor store cookies
    kFlagNoAuth = 0x20,          // accepted; no automatic authentication is done
    kFlagIgnoreCertErrors = 0x40 // accept any TLS certificate (test servers only)
};

// Where a request goes when it is not given as a whole URL (what a
// connection handle is to the Windows functions).
struct Endpoint {
    std::string scheme = "http";  // "http", "https" or "ftp"
    std::string host;
    uint16_t port = 0;            // 0: the scheme's default
    std::string user;
    std::string password;
};

// The Content-Range of a 206 answer: "bytes first-last/total" (total -1 when "*").
struct ContentRange {
    uint64_t first = 0;
    uint64_t last = 0;
    int64_t total = -1;
};

// Progress: bytes of the body received so far and the expected total
// (0 when unknown). Return false to cancel.
using ProgressFn = std::function<bool(uint64_t done, uint64_t total)>;

// One HTTP exchange or one FTP retrieval. Open, add headers or a body, Send,
// query the answer, Read the body. Reading streams: nothing is buffered
// beyond what one network read brings.
class Request {
public:
    // Whole URL (http, https, ftp). Verb is ignored for FTP.
    Request(const Session& session, std::string_view url, std::string_view verb = "GET",
            uint32_t flags = kFlagNone);
    // Endpoint plus object path ("/dir/file?query").
    Request(const Session& session, const Endpoint& endpoint, std::string_view verb,
            std::string_view objectPath, uint32_t flags = kFlagNone);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    const std::string& Url() const;

    // Extra header lines, "Name: value", one or several separated by CRLF.
    // A header with an empty value removes a default one (e.g. "Accept:").
    void AddHeaders(std::string_view lines);
    // Asks for the body from offset on: "Range: bytes=<offset>-" over HTTP,
    // REST <offset> before RETR over FTP.
    void SetResumeOffset(uint64_t offset);
    void SetProgress(ProgressFn progress);
    // Per-request time-outs (defaults: the session's).
    void SetTimeouts(Timeouts timeouts);
    // Called with the target of every redirect before it is followed (the
    // request's Url() is still the hop that answered). false stops Send with
    // err::kUrlRefused and the reason put in why.
    using RedirectCheck = std::function<bool(const std::string& url, std::string* why)>;
    void SetRedirectCheck(RedirectCheck check);
    // A PEM file of certificates trusted as roots besides the system's store
    // (for every hop). A file that cannot be read fails Send with kSecFailure.
    void SetExtraCaFile(std::string path);

    // Sends the request (with an optional body) and waits for the answer's
    // header. True when an answer arrived, whatever its status.
    bool Send(std::string_view body = {});
    // Sends a body read from a callback (for large uploads): fill up to
    // size bytes, return the count, 0 at the end.
    bool SendStream(uint64_t length, std::function<size_t(char* buffer, size_t size)> source);

    // Reads body bytes into the buffer; count 0 with true means the end.
    // False on failure (time-out, connection dropped, cancelled).
    bool Read(void* buffer, size_t size, size_t* count);
    // Reads the rest of the body (at most maxBytes) into text.
    bool ReadAll(std::string* text, size_t maxBytes = SIZE_MAX);

    // Cancels a Send or Read in progress (or the next one). Any thread.
    void Cancel();
    // Asked on the calling thread at least every 250 ms while Send or Read
    // waits, also while the server sends nothing; true cancels the request
    // as Cancel does (err::kOperationCancelled).
    using AbortCheck = std::function<bool()>;
    void SetAbortCheck(AbortCheck check);

    // The answer. Valid after a successful Send.
    int Status() const;                 // HTTP status, or the FTP reply code
    std::string StatusText() const;     // "OK", "Not Found"...
    std::string RawHeaders() const;     // the final answer's header block, CRLF lines
    // Value of the first header of that name (case-insensitive), or none
    // (last error kHttpHeaderNotFound). index picks a later one.
    std::optional<std::string> Header(std::string_view name, size_t index = 0) const;
    std::optional<uint64_t> ContentLength() const;   // also the FTP size when known
    std::optional<std::time_t> LastModified() const;
    std::optional<ContentRange> GetContentRange() const;
    std::string EffectiveUrl() const;   // after redirects

    // Failure detail of the last Send/Read (empty when none).
    uint32_t Error() const;
    std::string ErrorMessage() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The server's last protocol reply text seen on this thread (FTP replies
// such as "213 1048576", or the HTTP status line), for error reports.
std::string LastResponseInfo();

// FTP SIZE of a file: none on failure (last error set).
std::optional<uint64_t> FtpGetFileSize(const Session& session, std::string_view url);

// ---------------------------------------------------------------------------
// Size bounds

// What a download with no known size leaves free on its disk: room for the
// update that unpacks it and for the rest of the system.
inline constexpr uint64_t kDefaultFreeSpaceMargin = 256ull << 20;

// The most an update list, a patch list or a configuration file may hold:
// far above the largest real one (a few MiB), far below a disk. Archives and
// packages have no such cap; their bound is their declared size or length.
inline constexpr uint64_t kSmallFileCap = 64ull << 20;

// The bound of one download body, which every download of something fetched
// from outside keeps:
// - a declared size (what a list says the file holds) bounds it;
// - without one, the answer's length (Content-Length, or the FTP size);
// - with neither, the body may grow only while the disk that holds its file
//   keeps freeSpaceMargin bytes free;
// - a size cap (kSmallFileCap for lists and configuration files; 0 none)
//   bounds it whatever else is known.
// A body that would pass its bound is stopped before those bytes are stored,
// so at most one read arrives beyond it and none is written; one whose known
// size does not fit in the free space of its disk is refused before the
// first byte.
class BodyBound {
public:
    // file: where the body is stored (its folder is asked for free space).
    BodyBound(uint64_t declaredSize, std::string file, uint64_t freeSpaceMargin = kDefaultFreeSpaceMargin,
              uint64_t sizeCap = 0);

    // The answer's length, when it has one (`stored` of it already on the
    // disk). False when it passes the cap or the declared size, or when what
    // is still to come (by the length, else the declared size) is more than
    // the disk has free: the download stops before the first byte.
    bool Announce(std::optional<uint64_t> length, uint64_t stored = 0);
    // Whether `more` bytes may be stored after the `stored` bytes already
    // there. False with Error() and Why() set when they would pass the bound.
    bool Allows(uint64_t stored, uint64_t more);

    // The byte bound in force (none while only the free space bounds it).
    std::optional<uint64_t> Limit() const;
    // err::kBodyTooLarge or plat::err::kDiskFull; 0 while nothing was refused.
    uint32_t Error() const { return error_; }
    // A readable reason, e.g. "the body passes the 140 bytes declared for it".
    const std::string& Why() const { return why_; }

private:
    bool Refuse(uint32_t error, std::string why);

    uint64_t declared_;
    uint64_t cap_;
    std::optional<uint64_t> announced_;
    std::string folder_;
    uint64_t margin_;
    // Bytes that may still be stored before the free space is asked again.
    uint64_t headroom_ = 0;
    uint32_t error_ = 0;
    std::string why_;
};

// ---------------------------------------------------------------------------
// Downloads

struct DownloadOptions {
    uint32_t flags = kFlagReload | kFlagNoCacheWrite;
    // Continue a file that is already partly on disk (HTTP Range, FTP REST).
    // A server that answers a range request with the whole file (200), with
    // 416, or with a range that starts elsewhere makes the download start
    // over from byte 0.
    bool resume = false;
    std::string extraHeaders;
    ProgressFn progress;  // done/total of the whole file, including a resumed part
    // Where the transfer can be cancelled from another thread (optional).
    std::function<void(Request&)> onRequestOpen;
    // The size bound of BodyBound, kept when `bounded` is set (for anything
    // fetched from outside): declaredSize (0: none declared), else the
    // answer's length, else freeSpaceMargin bytes left free. A refusal fails
    // with err::kBodyTooLarge or plat::err::kDiskFull and the reason.
    bool bounded = false;
    uint64_t declaredSize = 0;
    uint64_t freeSpaceMargin = kDefaultFreeSpaceMargin;
    uint64_t sizeCap = 0;  // kSmallFileCap for a list or configuration file
    // ReceiveWhole: a body is whole only with exactly declaredSize bytes;
    // false where a list's size is only the most its file may hold.
    bool exactDeclaredSize = true;
};

struct DownloadResult {
    bool ok = false;
    uint32_t error = 0;        // Internet error number, or plat::err for file errors
    int status = 0;            // last HTTP status / FTP reply code
    uint64_t resumedFrom = 0;  // bytes kept from a partial file
    uint64_t bytes = 0;        // bytes in the file at the end
    bool restarted = false;    // a resume was refused and the file started over
    std::string message;
};

// Downloads the URL into a file. Without resume the file is replaced. The
// HTTP status must be 200 (206 when resuming); anything else fails with
// status set. On failure the bytes already written stay, so a later resume
// can continue them.
DownloadResult DownloadToFile(const Session& session, std::string_view url,
                              const std::string& path, const DownloadOptions& options = {});

// The one way a whole body reaches a file: reads the body of `request`
// (sent, its answer judged by the caller) into `out`, a replacement begun
// for `path`, and renames it onto path only after a clean end with exactly
// the declared size (unless options.exactDeclaredSize is false), else the
// answer's length. The body is always bounded
// (BodyBound with options.declaredSize, freeSpaceMargin and sizeCap,
// whatever options.bounded says): a known size past the bound, other than
// the declared one, or past the free space is refused before the first
// byte. On any failure, or a cancel (options.progress answering false,
// err::kOperationCancelled), the working file goes and path keeps what it
// held. options.progress gets done/total; the request's other options are
// the caller's.
DownloadResult ReceiveWhole(Request& request, AtomicReplace& out, const std::string& path,
                            const DownloadOptions& options = {});

// Downloads the URL whole through ReceiveWhole: written under a working
// name beside path (plat::AtomicReplace) and renamed onto it only when
// whole. The HTTP status must be 200. options.resume is not used.
DownloadResult DownloadWhole(const Session& session, std::string_view url, const std::string& path,
                             const DownloadOptions& options = {});

// Downloads the URL into memory (status must be 200), at most maxBytes.
DownloadResult DownloadToMemory(const Session& session, std::string_view url, std::string* body,
                                size_t maxBytes = SIZE_MAX, const DownloadOptions& options = {});

// The system's simple URL download: a fresh session with a default agent,
// through DownloadWhole.
bool UrlDownloadToFile(std::string_view url, const std::string& path);

// multipart/form-data body (file uploads such as crash dumps).
class MultipartBody {
public:
    MultipartBody();
    void AddField(std::string_view name, std::string_view value);
    void AddFile(std::string_view name, std::string_view fileName, std::string_view contentType,
                 std::string_view data);
    // "Content-Type: multipart/form-data; boundary=..." for AddHeaders.
    std::string ContentTypeHeader() const;
    // The finished body.
    std::string Finish() const;

private:
    std::string boundary_;
    std::string parts_;
};

// ---------------------------------------------------------------------------
// URLs

struct UrlParts {
    std::string scheme;    // lower case
    std::string user;
    std::string password;
    std::string host;
    uint16_t port = 0;     // the scheme's default when not given
    std::string path;      // from the first "/" after the host ("/" when empty)
    std::string extra;     // "?query#fragment" part
};

// Splits a URL. False (kInvalidUrl / kUnrecognizedScheme) when it is not an
// absolute URL with a host. decode: undo %XX in user, password and path.
bool CrackUrl(std::string_view url, UrlParts* parts, bool decode = false);
// Joins parts back into a URL (default ports left out).
std::string CreateUrl(const UrlParts& parts);
uint16_t DefaultPort(std::string_view scheme);

// Canonicalisation switches (Windows values).
enum CanonFlags : uint32_t {
    kCanonDefault = 0,
    kCanonEscapeSpacesOnly = 0x04000000,
    kCanonBrowserMode = 0x02000000,     // leave what follows # or ? alone
    kCanonDecode = 0x10000000,          // %XX to bytes first
    kCanonNoEncode = 0x20000000,        // do not encode unsafe characters
    kCanonNoMeta = 0x00004000,          // keep "." and ".." segments
    kCanonEncodePercent = 0x00001000,   // "%" itself becomes %25
};
// Puts a URL in canonical form: unsafe characters (space, controls, bytes
// above 127, "<>\"{}|\\^`") percent-encoded, "." and ".." segments resolved,
// scheme and host lower-cased. None when the URL does not crack.
std::optional<std::string> CanonicalizeUrl(std::string_view url, uint32_t flags = kCanonDefault);

// Percent-encodes every byte outside letters, digits and keep; "%" stays as
// it is unless encodePercent.
std::string EscapeUrl(std::string_view text, std::string_view keep = "!'()*-./:_~",
                      bool encodePercent = false);
// A text made fit to stand in a URL's query: every byte a query may not hold
// raw is percent-encoded (controls, blank, '"', '#', '<', '>', '\\', '^', '`',
// '{', '|', '}', bytes above 127, and a '%' that starts no %XX escape);
// everything else, the query's own "&", "=", "?" and "/" and the escapes
// already in it, stays as it is. Callers that must refuse control bytes
// check for them first.
std::string EscapeQuery(std::string_view text);
// Undoes %XX escapes (invalid escapes are kept as they are).
std::string UnescapeUrl(std::string_view text);

// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT" and the older forms).
std::optional<std::time_t> ParseHttpTime(std::string_view text);
std::string FormatHttpTime(std::time_t when);

// ---------------------------------------------------------------------------
// Cookie store
//
// One store for every process of the user: persistent cookies live in the
// cookie jar "cookies.txt" under the state root (PELMORA_ROOT), in the
// Netscape cookie-file format the web view reads; the jar is locked while it
// is written and read fresh for every request. Session cookies (no expiry)
// stay in the process that set them. Requests send the matching cookies and
// store the ones the server sets, unless kFlagNoCookies.

// Cookies that apply to the URL as "a=1; b=2": longer paths first, then the
// stored cookies before this process's session cookies, each in the order
// they were set. None,
// with last error plat::err::kNoMoreItems, when there are none. With a name,
// only that cookie's "name=value".
std::optional<std::string> GetCookie(std::string_view url, std::string_view name = {});

// Stores a cookie for the URL from a Set-Cookie-style line
// "name=value; expires=...; domain=...; path=...; secure; httponly"
// (max-age is understood too). With a separate name, data is the value part
// and its attributes. An expiry in the past deletes the cookie. False when
// the URL does not crack or the domain does not cover the URL's host.
bool SetCookie(std::string_view url, std::string_view data, std::string_view name = {});

// Forgets this process's session cookies (as a new process starts with none).
void ClearSessionCookies();

// Path of the cookie jar under the current state root.
std::string CookieJarPath();

// Every cookie that is not expired, the jar's and this process's session
// cookies (expiry 0), as Netscape cookie-file lines (domain, include
// subdomains, path, secure, expiry, name, value; "#HttpOnly_" prefix), one
// per line: what a web view takes over into its own store.
std::string CookieStoreLines();

}  // namespace plat::inet
