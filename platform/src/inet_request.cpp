// inet: sessions and requests on libcurl's multi interface. Each request
// drives its own transfer from the caller's thread: Send runs it until the
// answer's header is in, Read until body bytes land in the caller's buffer,
// so the body streams without being held in memory. Idle time-outs are kept
// here (libcurl only measures whole transfers or average speeds).
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include "inet_answer.h"
#include "inet_internal.h"
#include "plat/hoststest.h"

namespace plat::inet {

namespace {

using detail::EqualsNoCase;
using detail::Trim;
using Clock = std::chrono::steady_clock;

// Bytes a single network read may bring past the caller's buffer before the
// transfer pauses until the caller reads again.
constexpr size_t kSpillLimit = 4 << 20;
// libcurl's receive buffer: large enough for full-speed local transfers.
constexpr long kReceiveBuffer = 512 * 1024;
constexpr int kMaxRedirects = 10;
// Longest wait inside one poll, so idle time-outs are checked in time.
constexpr int kPollSliceMs = 250;

thread_local std::string t_lastResponse;

void GlobalInit() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

uint32_t MapCurlError(CURLcode code) {
    switch (code) {
    case CURLE_OK: return 0;
    case CURLE_UNSUPPORTED_PROTOCOL: return err::kUnrecognizedScheme;
    case CURLE_URL_MALFORMAT: return err::kInvalidUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return err::kNameNotResolved;
    case CURLE_COULDNT_CONNECT: return err::kCannotConnect;
    case CURLE_OPERATION_TIMEDOUT: return err::kTimeout;
    case CURLE_ABORTED_BY_CALLBACK: return err::kOperationCancelled;
    case CURLE_TOO_MANY_REDIRECTS: return err::kHttpRedirectFailed;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return err::kHttpInvalidServerResponse;
    case CURLE_LOGIN_DENIED: return err::kLoginFailure;
    case CURLE_PEER_FAILED_VERIFICATION: return err::kSecCertInvalid;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return err::kSecFailure;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return err::kConnectionReset;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return err::kConnectionAborted;
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_WEIRD_227_FORMAT:
    case CURLE_FTP_CANT_GET_HOST:
    case CURLE_FTP_COULDNT_SET_TYPE:
    case CURLE_FTP_COULDNT_RETR_FILE:
    case CURLE_FTP_PORT_FAILED:
    case CURLE_FTP_COULDNT_USE_REST:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_FTP_ACCEPT_TIMEOUT:
    case CURLE_QUOTE_ERROR:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_BAD_DOWNLOAD_RESUME: return err::kExtendedError;
    case CURLE_OUT_OF_MEMORY: return plat::err::kNotEnoughMemory;
    default: return err::kInternalError;
    }
}

bool IsFtpUrl(std::string_view url) {
    return url.size() >= 6 && EqualsNoCase(url.substr(0, 6), "ftp://");
}

}  // namespace

std::string ErrorText(uint32_t code) {
    switch (code) {
    case 0: return "The operation completed successfully";
    case err::kOutOfHandles: return "No more Internet handles could be allocated";
    case err::kTimeout: return "The operation timed out: the server sent nothing within the time-out";
    case err::kExtendedError: return "The server returned extended information (see the last response)";
    case err::kInternalError: return "An internal error occurred in the Internet service";
    case err::kInvalidUrl: return "The URL is invalid";
    case err::kUnrecognizedScheme: return "The URL scheme could not be recognized or is not supported";
    case err::kNameNotResolved: return "The server name could not be resolved";
    case err::kProtocolNotFound: return "The requested protocol could not be located";
    case err::kInvalidOption: return "A request specified an invalid option value";
    case err::kIncorrectPassword: return "The password was refused";
    case err::kLoginFailure: return "The login attempt failed";
    case err::kOperationCancelled: return "The operation was cancelled";
    case err::kIncorrectHandleType: return "The type of handle supplied is incorrect for this operation";
    case err::kIncorrectHandleState: return "The requested operation cannot be carried out in this state";
    case err::kCannotConnect: return "The attempt to connect to the server failed";
    case err::kConnectionAborted: return "The connection with the server has been terminated";
    case err::kConnectionReset: return "The connection with the server has been reset";
    case err::kSecFailure: return "A secure channel could not be established";
    case err::kSecCertInvalid: return "The server certificate is not trusted";
    case err::kHttpHeaderNotFound: return "The requested header could not be located";
    case err::kHttpInvalidServerResponse: return "The server response could not be parsed";
    case err::kHttpInvalidQueryRequest: return "The query was invalid for this request";
    case err::kHttpRedirectFailed: return "The redirection failed";
    case err::kUrlRefused: return "The URL is refused by the download policy";
    case err::kBodyTooLarge: return "The body passes the size bound of the download";
    case plat::err::kDiskFull: return "There is not enough space on the disk";
    case plat::err::kNotEnoughMemory: return "Not enough memory";
    case plat::err::kAccessDenied: return "Access is denied";
    case plat::err::kPathNotFound: return "The system cannot find the path specified";
    default: return "Internet error " + std::to_string(code);
    }
}

std::string LastResponseInfo() { return t_lastResponse; }

namespace detail {
void SetLastResponseInfo(std::string_view line) { t_lastResponse = std::string(Trim(line)); }
}  // namespace detail

// ---------------------------------------------------------------------------
// Session

struct Session::State {
    mutable std::mutex lock;
    Options options;                 // guarded by lock
    std::set<Request::Impl*> open;   // guarded by lock
};

Session::Session(Options options) : state_(std::make_shared<State>()) {
    GlobalInit();
    state_->options = std::move(options);
}

Session::Session(std::string agent, Access access) : Session(Options{std::move(agent), access, {}, {}, {}}) {}

Session::~Session() = default;
Session::Session(const Session&) = default;
Session& Session::operator=(const Session&) = default;

const std::string& Session::Agent() const { return state_->options.agent; }

Timeouts Session::GetTimeouts() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->options.timeouts;
}

void Session::SetTimeouts(Timeouts timeouts) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->options.timeouts = timeouts;
}

void Session::SetConnectTimeout(uint32_t ms) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->options.timeouts.connectMs = ms;
}

void Session::SetReceiveTimeout(uint32_t ms) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->options.timeouts.receiveMs = ms;
}

void Session::SetSendTimeout(uint32_t ms) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->options.timeouts.sendMs = ms;
}

// ---------------------------------------------------------------------------
// Request

struct Request::Impl {
    std::shared_ptr<Session::State> session;
    Session::Options options;  // copy taken at open
    std::string url;
    std::string verb;
    uint32_t flags = 0;
    bool ftp = false;
    Timeouts timeouts;
    std::string extraHeaders;
    uint64_t resumeOffset = 0;
    ProgressFn progress;
    Request::AbortCheck abortCheck;
    std::string user;
    std::string password;
    Request::RedirectCheck redirectCheck;
    std::string extraCaFile;
    std::string caProblem;  // why the extra CA file could not be used
    std::string storeProblem;  // the system's CA store is missing (this hop)

    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headerList = nullptr;
    curl_slist* resolveList = nullptr;  // test host names (plat/hoststest.h)
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // Body to send.
    std::string body;
    size_t bodySent = 0;
    std::function<size_t(char*, size_t)> bodySource;
    uint64_t bodyLength = 0;
    bool sending = false;

    // Answer.
    detail::HttpAnswer answer;  // HTTP
    int ftpStatus = 0;          // FTP: the last reply's code and text
    std::string ftpStatusText;
    bool headersDone = false;
    bool bodyStarted = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    bool sent = false;

    // Body delivery.
    char* target = nullptr;
    size_t targetSize = 0;
    size_t targetFilled = 0;
    std::string spill;
    size_t spillPos = 0;
    bool paused = false;
    uint64_t delivered = 0;

    std::atomic<bool> cancelled{false};
    bool connected = false;
    Clock::time_point lastActivity;

    uint32_t error = 0;
    std::string errorMessage;

    ~Impl() { Close(); }

    void Close() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (headerList) curl_slist_free_all(headerList);
        if (resolveList) curl_slist_free_all(resolveList);
        easy = nullptr;
        multi = nullptr;
        headerList = nullptr;
        resolveList = nullptr;
    }

    void Touch() { lastActivity = Clock::now(); }

    bool Fail(uint32_t code, std::string detail = {}) {
        error = code;
        errorMessage = ErrorText(code);
        if (!detail.empty()) errorMessage += ": " + detail;
        SetLastError(code);
        return false;
    }

    void ResetAnswer() {
        answer.Reset();
        ftpStatus = 0;
        ftpStatusText.clear();
        headersDone = bodyStarted = done = false;
        result = CURLE_OK;
        spill.clear();
        spillPos = 0;
        paused = false;
        delivered = 0;
        connected = false;
        errorBuffer[0] = 0;
        caProblem.clear();
        storeProblem.clear();
    }

    // --- libcurl callbacks (run inside curl_multi_perform on the caller's thread)

    static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        std::string_view line(data, size * count);
        self->Touch();
        self->connected = true;
        self->HandleHeaderLine(line);
        return size * count;
    }

    void HandleHeaderLine(std::string_view line) {
        if (ftp) {
            // FTP replies: "213 1024", "150 Opening..."
            std::string_view text = Trim(line);
            if (text.size() >= 3) {
                int code = 0;
                std::from_chars(text.data(), text.data() + 3, code);
                if (code >= 100) {
                    ftpStatus = code;
                    ftpStatusText = std::string(text.size() > 4 ? text.substr(4) : std::string_view{});
                    detail::SetLastResponseInfo(text);
                }
            }
            return;
        }
        if (!answer.AddLine(line)) return;
        headersDone = true;
        if (!(flags & kFlagNoCookies)) StoreCookies();
    }

    int Status() const { return ftp ? ftpStatus : answer.Status(); }

    void StoreCookies() {
        char* effective = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
        std::string where = effective ? effective : url;
        for (const std::string& h : answer.Lines()) {
            size_t colon = h.find(':');
            if (colon == std::string::npos || !EqualsNoCase(h.substr(0, colon), "set-cookie")) continue;
            SetCookie(where, Trim(std::string_view(h).substr(colon + 1)));
        }
    }

    static size_t OnWrite(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        size_t n = size * count;
        size_t pending = self->spill.size() - self->spillPos;
        // Bytes already waiting in the spill go first: new ones join them.
        size_t room = (self->target && pending == 0) ? self->targetSize - self->targetFilled : 0;
        if (room == 0 && pending >= kSpillLimit) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;  // the same bytes come again after unpausing
        }
        self->Touch();
        self->connected = true;
        self->bodyStarted = true;
        if (!self->ftp) self->headersDone = true;
        size_t direct = std::min(room, n);
        if (direct > 0) {
            std::memcpy(self->target + self->targetFilled, data, direct);
            self->targetFilled += direct;
        }
        if (direct < n) {
            if (self->spillPos > 0 && self->spillPos == self->spill.size()) {
                self->spill.clear();
                self->spillPos = 0;
            }
            self->spill.append(data + direct, n - direct);
        }
        return n;
    }

    static size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        size_t room = size * count;
        self->Touch();
        if (self->bodySource) return self->bodySource(buffer, room);
        size_t n = std::min(room, self->body.size() - self->bodySent);
        std::memcpy(buffer, self->body.data() + self->bodySent, n);
        self->bodySent += n;
        return n;
    }

    static int OnConnected(void* user, char*, char*, int, int) {
        auto* self = static_cast<Impl*>(user);
        self->connected = true;
        self->Touch();
        return CURL_PREREQFUNC_OK;
    }

    static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
        auto* self = static_cast<Impl*>(user);
        static_assert(sizeof(curl_off_t) == 8);
        if (self->sending && static_cast<uint64_t>(ulnow) >= self->bodyLength) self->sending = false;
        return self->cancelled.load() ? 1 : 0;
    }

    // Adds the extra CA file's certificates to the store libcurl set up
    // from the system's roots, so both are trusted.
    static CURLcode OnSslContext(CURL*, void* sslContext, void* user) {
        auto* self = static_cast<Impl*>(user);
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
        BIO* bio = BIO_new_file(self->extraCaFile.c_str(), "r");
        if (!bio || !store) {
            if (bio) BIO_free(bio);
            self->caProblem = "cannot read the CA file " + self->extraCaFile;
            return CURLE_SSL_CACERT_BADFILE;
        }
        int added = 0;
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            // A certificate the store already holds is no failure.
            X509_STORE_add_cert(store, cert);
            X509_free(cert);
            ++added;
        }
        ERR_clear_error();  // the end of the file reads as an error
        BIO_free(bio);
        if (added == 0) {
            self->caProblem = "no certificate in the CA file " + self->extraCaFile;
            return CURLE_SSL_CACERT_BADFILE;
        }
        return CURLE_OK;
    }

    // libcurl loads its default CA bundle and folder (the system's store)
    // before the context callback adds the extra roots, and fails outright
    // when they are missing, as on a machine without a store. A missing or
    // empty store is taken as one without roots instead: the CA file, when
    // there is one, stands in for the bundle (the callback adds it as usual),
    // and a failure to verify says that the store is missing.
    void UseSystemStoreWhenPresent() {
        char* bundle = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle != nullptr &&
            !UsableFile(bundle)) {
            storeProblem = std::string("the system's CA bundle ") + bundle + " is missing or empty";
            curl_easy_setopt(easy, CURLOPT_CAINFO, extraCaFile.empty() ? nullptr : extraCaFile.c_str());
            if (!extraCaFile.empty() && !UsableFile(extraCaFile.c_str())) {
                caProblem = "cannot read the CA file " + extraCaFile;
            }
        }
        char* folder = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &folder) == CURLE_OK && folder != nullptr) {
            struct stat st {};
            if (::stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        }
    }

    // A regular file we may read, with something in it.
    static bool UsableFile(const char* path) {
        struct stat st {};
        return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && ::access(path, R_OK) == 0;
    }

    // --- transfer set-up

    bool Prepare() {
        ResetAnswer();
        if (!easy) easy = curl_easy_init();
        if (!multi) multi = curl_multi_init();
        if (!easy || !multi) return Fail(err::kOutOfHandles);
        curl_easy_reset(easy);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        if (resolveList) curl_slist_free_all(resolveList);
        resolveList = nullptr;
        for (const auto& entry : hoststest::ResolveEntries(url)) resolveList = curl_slist_append(resolveList, entry.c_str());
        if (resolveList) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolveList);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::OnWrite);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Impl::OnConnected);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
        if (timeouts.connectMs != 0) {
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connectMs));
        }
        if (!options.agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.agent.c_str());
        switch (options.access) {
        case Access::kPreconfigured: break;  // libcurl reads the proxy variables itself
        case Access::kDirect: curl_easy_setopt(easy, CURLOPT_PROXY, ""); break;
        case Access::kNamedProxy:
            curl_easy_setopt(easy, CURLOPT_PROXY, options.proxy.c_str());
            curl_easy_setopt(easy, CURLOPT_NOPROXY, options.proxyBypass.c_str());
            break;
        }
        if (EqualsNoCase(std::string_view(url).substr(0, 8), "https://")) UseSystemStoreWhenPresent();
        if (!extraCaFile.empty()) {
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Impl::OnSslContext);
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
        }
        if (flags & kFlagIgnoreCertErrors) {
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        if (!user.empty() || !password.empty()) {
            curl_easy_setopt(easy, CURLOPT_USERNAME, user.c_str());
            curl_easy_setopt(easy, CURLOPT_PASSWORD, password.c_str());
        }
        if (ftp) {
            if (verb == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
            if (resumeOffset > 0) {
                curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(resumeOffset));
            }
        } else {
            PrepareHttp();
        }
        return true;
    }

    void PrepareHttp() {
        if (headerList) curl_slist_free_all(headerList);
        headerList = nullptr;
        // Redirects are followed here, not by libcurl, so each hop gets the
        // cookies of its own host.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        bool hasBody = bodySource || !body.empty() || verb == "POST";
        if (verb == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (hasBody) {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLength));
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Impl::OnRead);
            curl_easy_setopt(easy, CURLOPT_READDATA, this);
            if (verb != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
            headerList = curl_slist_append(headerList, "Expect:");
        } else if (verb != "GET") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
        }
        if (resumeOffset > 0) {
            headerList = curl_slist_append(headerList, ("Range: bytes=" + std::to_string(resumeOffset) + "-").c_str());
        }
        if (flags & kFlagReload) headerList = curl_slist_append(headerList, "Cache-Control: no-cache");
        std::string_view lines = extraHeaders;
        while (!lines.empty()) {
            size_t end = lines.find('\n');
            std::string line(Trim(lines.substr(0, end)));
            lines = end == std::string_view::npos ? std::string_view{} : lines.substr(end + 1);
            if (line.empty()) continue;
            if (line.back() == ':') line += ' ';  // "Name:" removes a default header
            if (line.size() >= 2 && line.substr(line.size() - 2) == ": ") line.pop_back();
            headerList = curl_slist_append(headerList, line.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
        if (!(flags & kFlagNoCookies)) {
            std::string cookies = detail::CookieHeaderFor(url);
            if (!cookies.empty()) curl_easy_setopt(easy, CURLOPT_COOKIE, cookies.c_str());
        }
    }

    // Runs the transfer until ready() holds, it ends, fails or stalls.
    template <typename Ready>
    bool Drive(Ready ready) {
        Touch();
        while (true) {
            if (abortCheck && abortCheck()) cancelled.store(true);
            if (cancelled.load()) return Fail(err::kOperationCancelled);
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) return Fail(err::kInternalError, curl_multi_strerror(mc));
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg == CURLMSG_DONE) {
                    done = true;
                    result = msg->data.result;
                }
            }
            if (cancelled.load()) return Fail(err::kOperationCancelled);
            if (ready()) return true;
            if (done) {
                if (result == CURLE_OK) return true;
                std::string detail = errorBuffer[0] ? errorBuffer : curl_easy_strerror(result);
                if (!caProblem.empty()) detail = caProblem + " (" + detail + ")";
                if (!storeProblem.empty() && caProblem.empty() &&
                    (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE)) {
                    detail += " (" + storeProblem + ")";
                }
                if (ftp && !t_lastResponse.empty()) detail += " (" + t_lastResponse + ")";
                return Fail(MapCurlError(result), detail);
            }
            int waitMs = kPollSliceMs;
            uint32_t idleLimit = sending ? timeouts.sendMs : timeouts.receiveMs;
            if (connected && idleLimit != 0) {
                auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastActivity);
                if (idle.count() >= idleLimit) {
                    return Fail(err::kTimeout, "no data for " + std::to_string(idleLimit) + " ms from " + url);
                }
                waitMs = static_cast<int>(std::min<int64_t>(waitMs, idleLimit - idle.count() + 1));
            }
            curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
        }
    }

    bool RunSend() {
        for (int hop = 0;; ++hop) {
            if (!Prepare()) return false;
            sending = bodyLength > 0;
            bodySent = 0;
            CURLMcode mc = curl_multi_add_handle(multi, easy);
            if (mc != CURLM_OK) return Fail(err::kInternalError, curl_multi_strerror(mc));
            bool ok = Drive([this] { return ftp ? bodyStarted : headersDone; });
            sending = false;
            if (!ok) return false;
            if (!ftp && !headersDone) return Fail(err::kHttpInvalidServerResponse, "no answer header");
            if (!ftp && answer.Status() == 0) {
                return Fail(err::kHttpInvalidServerResponse,
                            answer.Lines().empty() ? "no status line"
                                                   : "no status code in \"" + answer.Lines().front() + "\"");
            }
            const int status = Status();
            if (ftp || (flags & kFlagNoAutoRedirect) || status < 300 || status >= 400) break;
            char* next = nullptr;
            curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
            if (!next) break;
            if (hop + 1 >= kMaxRedirects) return Fail(err::kHttpRedirectFailed, "too many redirects");
            std::string target = next;
            if (!(EqualsNoCase(target.substr(0, 7), "http://") || EqualsNoCase(target.substr(0, 8), "https://"))) {
                return Fail(err::kHttpRedirectFailed, "redirect to " + target);
            }
            if (redirectCheck) {
                std::string why;
                if (!redirectCheck(target, &why)) {
                    return Fail(err::kUrlRefused, "redirect from " + url + " to " + target + " refused" +
                                                      (why.empty() ? std::string() : ": " + why));
                }
            }
            curl_multi_remove_handle(multi, easy);
            url = target;
            if (status == 303 || ((status == 301 || status == 302) && verb == "POST")) {
                verb = "GET";
                body.clear();
                bodySource = nullptr;
                bodyLength = 0;
            }
        }
        sent = true;
        return true;
    }

    void Cancel() {
        cancelled.store(true);
        if (multi) curl_multi_wakeup(multi);
    }
};

Request::Request(const Session& session, std::string_view url, std::string_view verb, uint32_t flags)
    : impl_(std::make_unique<Impl>()) {
    GlobalInit();
    impl_->session = session.state();
    {
        std::lock_guard<std::mutex> guard(impl_->session->lock);
        impl_->options = impl_->session->options;
        impl_->session->open.insert(impl_.get());
    }
    impl_->timeouts = impl_->options.timeouts;
    impl_->url = std::string(url);
    impl_->verb = verb.empty() ? "GET" : std::string(verb);
    impl_->flags = flags;
    impl_->ftp = IsFtpUrl(url);
    // The multi handle exists from the start so Cancel can always wake it.
    impl_->multi = curl_multi_init();
}

Request::Request(const Session& session, const Endpoint& endpoint, std::string_view verb,
                 std::string_view objectPath, uint32_t flags)
    : Request(session,
              [&] {
                  UrlParts parts;
                  parts.scheme = detail::ToLowerAscii(endpoint.scheme);
                  parts.host = endpoint.host;
                  parts.port = endpoint.port;
                  size_t extra = objectPath.find_first_of("?#");
                  parts.path = std::string(objectPath.substr(0, extra));
                  if (parts.path.empty() || parts.path.front() != '/') parts.path = std::string(1, '/') + parts.path;
                  if (extra != std::string_view::npos) parts.extra = std::string(objectPath.substr(extra));
                  return CreateUrl(parts);
              }(),
              verb, flags) {
    impl_->user = endpoint.user;
    impl_->password = endpoint.password;
}

Request::~Request() {
    std::lock_guard<std::mutex> guard(impl_->session->lock);
    impl_->session->open.erase(impl_.get());
}

void Session::CancelAll() {
    std::lock_guard<std::mutex> guard(state_->lock);
    for (Request::Impl* request : state_->open) request->Cancel();
}

const std::string& Request::Url() const { return impl_->url; }

void Request::AddHeaders(std::string_view lines) {
    if (!impl_->extraHeaders.empty()) impl_->extraHeaders += "\r\n";
    impl_->extraHeaders += lines;
}

void Request::SetResumeOffset(uint64_t offset) { impl_->resumeOffset = offset; }
void Request::SetProgress(ProgressFn progress) { impl_->progress = std::move(progress); }
void Request::SetAbortCheck(AbortCheck check) { impl_->abortCheck = std::move(check); }
void Request::SetTimeouts(Timeouts timeouts) { impl_->timeouts = timeouts; }
void Request::SetRedirectCheck(RedirectCheck check) { impl_->redirectCheck = std::move(check); }
void Request::SetExtraCaFile(std::string path) { impl_->extraCaFile = std::move(path); }

bool Request::Send(std::string_view body) {
    if (impl_->sent) return impl_->Fail(err::kIncorrectHandleState, "request already sent");
    impl_->body = std::string(body);
    impl_->bodyLength = body.size();
    impl_->bodySource = nullptr;
    return impl_->RunSend();
}

bool Request::SendStream(uint64_t length, std::function<size_t(char*, size_t)> source) {
    if (impl_->sent) return impl_->Fail(err::kIncorrectHandleState, "request already sent");
    impl_->body.clear();
    impl_->bodyLength = length;
    impl_->bodySource = std::move(source);
    return impl_->RunSend();
}

bool Request::Read(void* buffer, size_t size, size_t* count) {
    Impl& r = *impl_;
    *count = 0;
    if (!r.sent) return r.Fail(err::kIncorrectHandleState, "request not sent");
    if (r.error != 0) return r.Fail(r.error);
    if (size == 0) return true;
    if (r.spill.size() == r.spillPos && !r.done) {
        // Unpausing may hand over bytes at once: the target is ready first.
        r.target = static_cast<char*>(buffer);
        r.targetSize = size;
        r.targetFilled = 0;
        if (r.paused) {
            r.paused = false;
            curl_easy_pause(r.easy, CURLPAUSE_CONT);
        }
        bool ok = r.Drive([&r] { return r.targetFilled > 0 || r.spill.size() > r.spillPos; });
        *count = r.targetFilled;
        r.target = nullptr;
        r.targetSize = r.targetFilled = 0;
        if (!ok) return false;
    }
    size_t pending = r.spill.size() - r.spillPos;
    if (*count == 0 && pending > 0) {
        size_t n = std::min(pending, size);
        std::memcpy(buffer, r.spill.data() + r.spillPos, n);
        r.spillPos += n;
        *count = n;
    } else if (*count == 0 && r.done && r.result != CURLE_OK) {
        return r.Fail(MapCurlError(r.result), r.errorBuffer);
    }
    r.delivered += *count;
    if (r.progress && *count > 0) {
        uint32_t saved = GetLastError();  // a missing length is no failure here
        uint64_t total = ContentLength().value_or(0);
        SetLastError(saved);
        if (!r.progress(r.delivered, total)) {
            r.cancelled.store(true);
            return r.Fail(err::kOperationCancelled);
        }
    }
    return true;
}

bool Request::ReadAll(std::string* text, size_t maxBytes) {
    char buffer[64 * 1024];
    while (true) {
        size_t n = 0;
        if (!Read(buffer, sizeof(buffer), &n)) return false;
        if (n == 0) return true;
        if (text->size() + n > maxBytes) {
            text->append(buffer, maxBytes - text->size());
            return impl_->Fail(plat::err::kInsufficientBuffer, "body larger than " + std::to_string(maxBytes));
        }
        text->append(buffer, n);
    }
}

void Request::Cancel() { impl_->Cancel(); }

int Request::Status() const { return impl_->Status(); }
std::string Request::StatusText() const { return impl_->ftp ? impl_->ftpStatusText : impl_->answer.StatusText(); }
std::string Request::RawHeaders() const { return impl_->answer.RawHeaders(); }

std::optional<std::string> Request::Header(std::string_view name, size_t index) const {
    return impl_->answer.Header(name, index);
}

std::optional<uint64_t> Request::ContentLength() const {
    if (impl_->ftp) {
        curl_off_t length = -1;
        if (impl_->easy && curl_easy_getinfo(impl_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length >= 0) {
            return static_cast<uint64_t>(length);
        }
        SetLastError(err::kHttpHeaderNotFound);
        return std::nullopt;
    }
    return impl_->answer.ContentLength();
}

std::optional<std::time_t> Request::LastModified() const { return impl_->answer.LastModified(); }
std::optional<ContentRange> Request::GetContentRange() const { return impl_->answer.GetContentRange(); }

std::string Request::EffectiveUrl() const { return impl_->url; }

uint32_t Request::Error() const { return impl_->error; }
std::string Request::ErrorMessage() const { return impl_->errorMessage; }

std::optional<uint64_t> FtpGetFileSize(const Session& session, std::string_view url) {
    if (!IsFtpUrl(url)) {
        SetLastError(err::kIncorrectHandleType);
        return std::nullopt;
    }
    Request request(session, url, "HEAD");
    if (!request.Send()) return std::nullopt;
    return request.ContentLength();
}

}  // namespace plat::inet
