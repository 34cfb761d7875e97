// inet: whole-file downloads (with resume), downloads to memory, the simple
// URL download and multipart bodies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "fdio.h"
#include "inet_internal.h"
#include "plat/errors.h"
#include "plat/file.h"

namespace plat::inet {

namespace {

// Bytes moved per read when writing a file: large, so local transfers are
// not held back by per-call costs.
constexpr size_t kFileChunk = 1 << 20;

uint32_t FileError(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR: return plat::err::kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return plat::err::kAccessDenied;
    case ENOMEM: return plat::err::kNotEnoughMemory;
    default: return plat::err::kGenFailure;
    }
}

class File {
public:
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Open(const std::string& path, bool truncate) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
        return fd_ >= 0;
    }
    bool Seek(uint64_t offset) { return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0; }
    bool Write(const char* data, size_t size) { return plat::detail::WriteAll(fd_, data, size); }

private:
    int fd_ = -1;
};

std::optional<uint64_t> FileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

DownloadResult Failed(DownloadResult result, uint32_t code, std::string message) {
    result.ok = false;
    result.error = code;
    result.message = ErrorText(code) + (message.empty() ? "" : ": " + message);
    SetLastError(code);
    return result;
}

DownloadResult RequestFailed(DownloadResult result, const Request& request) {
    result.ok = false;
    result.error = request.Error();
    result.message = request.ErrorMessage();
    SetLastError(result.error);
    return result;
}

bool IsFtp(std::string_view url) { return url.size() >= 6 && detail::EqualsNoCase(url.substr(0, 6), "ftp://"); }

// How an answer to a request for bytes from offset on may be used.
enum class RangeAnswer { kContinue, kWholeFile, kComplete, kStartOver, kRefused };

RangeAnswer ClassifyRangeAnswer(const Request& request, uint64_t offset) {
    int status = request.Status();
    if (status == 200) return RangeAnswer::kWholeFile;    // the server ignored the range
    if (status == 416) {
        // "bytes */<size>": a file of exactly that size is already whole;
        // otherwise the partial file is longer than the server's.
        uint32_t saved = GetLastError();
        auto size = request.Header("Content-Range");
        SetLastError(saved);
        bool whole = size && *size == "bytes */" + std::to_string(offset);
        return whole ? RangeAnswer::kComplete : RangeAnswer::kStartOver;
    }
    if (status != 206) return RangeAnswer::kRefused;
    auto range = request.GetContentRange();
    if (!range || range->first != offset) return RangeAnswer::kStartOver;
    return RangeAnswer::kContinue;
}

std::string Mib(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// The free space is asked again after at most this much, however much there
// was: other programs write to the same disk.
constexpr uint64_t kMaxHeadroom = 64ull << 20;

}  // namespace

// ---------------------------------------------------------------------------
// BodyBound

BodyBound::BodyBound(uint64_t declaredSize, std::string file, uint64_t freeSpaceMargin, uint64_t sizeCap)
    : declared_(declaredSize), cap_(sizeCap), margin_(freeSpaceMargin) {
    const std::filesystem::path parent = std::filesystem::path(file).parent_path();
    folder_ = parent.empty() ? std::string(".") : parent.string();
}

bool BodyBound::Refuse(uint32_t error, std::string why) {
    error_ = error;
    why_ = std::move(why);
    return false;
}

std::optional<uint64_t> BodyBound::Limit() const {
    std::optional<uint64_t> limit = declared_ > 0 ? std::optional<uint64_t>(declared_) : announced_;
    if (cap_ > 0 && (!limit || *limit > cap_)) limit = cap_;
    return limit;
}

bool BodyBound::Announce(std::optional<uint64_t> length, uint64_t stored) {
    if (length) {
        announced_ = length;
        if (cap_ > 0 && *length > cap_) {
            return Refuse(err::kBodyTooLarge, "the server announces " + std::to_string(*length) +
                                                  " bytes, more than the " + std::to_string(cap_) +
                                                  " bytes a list or configuration file may hold");
        }
        if (declared_ > 0 && *length > declared_) {
            return Refuse(err::kBodyTooLarge, "the server announces " + std::to_string(*length) +
                                                  " bytes, more than the " + std::to_string(declared_) +
                                                  " bytes declared for the file");
        }
    }
    // A size that cannot fit would only fill the disk before failing.
    const uint64_t whole = length ? *length : declared_;
    if (whole > stored) {
        const std::optional<DiskSpace> space = GetDiskSpace(folder_);
        if (space && whole - stored > space->available) {
            return Refuse(plat::err::kDiskFull, std::to_string(whole - stored) + " bytes to come, more than the " +
                                                    std::to_string(space->available) + " bytes free on the disk of " +
                                                    folder_);
        }
    }
    return true;
}

bool BodyBound::Allows(uint64_t stored, uint64_t more) {
    if (const std::optional<uint64_t> limit = Limit()) {
        if (stored + more <= *limit) return true;
        const char* whose = cap_ > 0 && *limit == cap_ && (declared_ == 0 || declared_ > cap_) &&
                                    (!announced_ || *announced_ > cap_)
                                ? "a list or configuration file may hold"
                            : declared_ > 0 ? "declared for the file"
                                            : "the server announced";
        return Refuse(err::kBodyTooLarge, "the body passes the " + std::to_string(*limit) + " bytes " + whose);
    }
    if (more <= headroom_) {
        headroom_ -= more;
        return true;
    }
    const std::optional<DiskSpace> space = GetDiskSpace(folder_);
    if (!space) {
        return Refuse(plat::err::kDiskFull, "a body of unknown size, and the free space of " + folder_ +
                                                " cannot be read");
    }
    if (space->available < margin_ || space->available - margin_ < more) {
        return Refuse(plat::err::kDiskFull, "a body of unknown size stopped after " + std::to_string(stored) +
                                                " bytes: more would leave less than " + Mib(margin_) +
                                                " free on the disk of " + folder_);
    }
    headroom_ = std::min((space->available - margin_ - more) / 2, kMaxHeadroom);
    return true;
}

DownloadResult DownloadToFile(const Session& session, std::string_view url, const std::string& path,
                              const DownloadOptions& options) {
    DownloadResult result;
    bool ftp = IsFtp(url);
    uint64_t offset = options.resume ? FileSize(path).value_or(0) : 0;

    for (int attempt = 0; attempt < 2; ++attempt) {
        Request request(session, url, "GET", options.flags);
        if (!options.extraHeaders.empty()) request.AddHeaders(options.extraHeaders);
        if (offset > 0) request.SetResumeOffset(offset);
        if (options.onRequestOpen) options.onRequestOpen(request);
        if (!request.Send()) {
            // A server that cannot resume an FTP file (REST refused) gets one whole retry.
            if (ftp && offset > 0 && request.Error() == err::kExtendedError && attempt == 0) {
                offset = 0;
                result.restarted = true;
                continue;
            }
            return RequestFailed(result, request);
        }
        result.status = request.Status();
        bool truncate = offset == 0;
        if (!ftp && offset > 0) {
            switch (ClassifyRangeAnswer(request, offset)) {
            case RangeAnswer::kContinue: break;
            case RangeAnswer::kWholeFile:
                // The answer carries the file from byte 0: keep reading it.
                offset = 0;
                truncate = true;
                result.restarted = true;
                break;
            case RangeAnswer::kComplete:
                result.resumedFrom = result.bytes = offset;
                result.ok = true;
                return result;
            case RangeAnswer::kStartOver:
                offset = 0;
                result.restarted = true;
                continue;
            case RangeAnswer::kRefused:
                return Failed(result, err::kHttpInvalidServerResponse,
                              "status " + std::to_string(result.status) + " for " + std::string(url));
            }
        } else if (!ftp && result.status != 200) {
            return Failed(result, err::kHttpInvalidServerResponse,
                          "status " + std::to_string(result.status) + " for " + std::string(url));
        }

        File file;
        if (!file.Open(path, truncate) || !file.Seek(offset)) {
            return Failed(result, FileError(errno), path);
        }
        result.resumedFrom = offset;
        uint32_t saved = GetLastError();
        const std::optional<uint64_t> length = request.ContentLength();
        SetLastError(saved);
        uint64_t total = length.value_or(0);
        if (total > 0) total += offset;
        BodyBound bound(options.declaredSize, path, options.freeSpaceMargin, options.sizeCap);
        if (options.bounded &&
            !bound.Announce(length ? std::optional<uint64_t>(offset + *length) : std::nullopt, offset)) {
            request.Cancel();
            return Failed(result, bound.Error(), bound.Why() + ": " + std::string(url));
        }
        std::unique_ptr<char[]> buffer(new char[kFileChunk]);
        uint64_t written = offset;
        if (options.progress && !options.progress(written, total)) {
            request.Cancel();
            return Failed(result, err::kOperationCancelled, {});
        }
        while (true) {
            size_t n = 0;
            if (!request.Read(buffer.get(), kFileChunk, &n)) {
                result.bytes = written;
                return RequestFailed(result, request);
            }
            if (n == 0) break;
            if (options.bounded && !bound.Allows(written, n)) {
                request.Cancel();
                result.bytes = written;
                return Failed(result, bound.Error(), bound.Why() + ": " + std::string(url));
            }
            if (!file.Write(buffer.get(), n)) {
                result.bytes = written;
                return Failed(result, FileError(errno), path);
            }
            written += n;
            if (options.progress && !options.progress(written, total)) {
                result.bytes = written;
                return Failed(result, err::kOperationCancelled, {});
            }
        }
        if (ftp) result.status = request.Status();
        result.bytes = written;
        result.ok = true;
        return result;
    }
    return Failed(result, err::kHttpInvalidServerResponse, "the server refused to resume " + std::string(url));
}

namespace {

// Sends a GET whose body is wanted: false, with *result failed, when no
// answer came or an HTTP answer is not 200.
bool SendForBody(Request& request, std::string_view url, const DownloadOptions& options, DownloadResult* result) {
    if (!options.extraHeaders.empty()) request.AddHeaders(options.extraHeaders);
    if (options.onRequestOpen) options.onRequestOpen(request);
    if (!request.Send()) {
        *result = RequestFailed(*result, request);
        return false;
    }
    result->status = request.Status();
    if (!IsFtp(url) && result->status != 200) {
        *result = Failed(*result, err::kHttpInvalidServerResponse,
                         "status " + std::to_string(result->status) + " for " + std::string(url));
        return false;
    }
    return true;
}

}  // namespace

DownloadResult ReceiveWhole(Request& request, AtomicReplace& out, const std::string& path,
                            const DownloadOptions& options) {
    DownloadResult result;
    result.status = request.Status();
    const std::string url = request.Url();
    // Every failure drops the working file: path keeps what it held.
    auto fail = [&](uint32_t code, std::string message) {
        request.Cancel();
        out.Abort();
        return Failed(result, code, std::move(message));
    };
    if (!out) return fail(GetLastError() != 0 ? GetLastError() : plat::err::kGenFailure, path);
    const uint32_t saved = GetLastError();
    const std::optional<uint64_t> length = request.ContentLength();
    SetLastError(saved);
    BodyBound bound(options.declaredSize, path, options.freeSpaceMargin, options.sizeCap);
    if (!bound.Announce(length)) return fail(bound.Error(), bound.Why() + ": " + url);
    const bool exact = options.exactDeclaredSize && options.declaredSize > 0;
    if (exact && length && *length != options.declaredSize) {
        return fail(err::kHttpInvalidServerResponse, "the server announces " + std::to_string(*length) +
                                                         " bytes, not the " + std::to_string(options.declaredSize) +
                                                         " declared for the file: " + url);
    }
    const uint64_t whole = exact ? options.declaredSize : length.value_or(0);
    std::unique_ptr<char[]> buffer(new char[kFileChunk]);
    uint64_t written = 0;
    if (options.progress && !options.progress(0, whole)) return fail(err::kOperationCancelled, {});
    for (;;) {
        size_t n = 0;
        if (!request.Read(buffer.get(), kFileChunk, &n)) {
            result.bytes = written;
            const uint32_t code = request.Error() != 0 ? request.Error() : err::kConnectionAborted;
            return fail(code, request.ErrorMessage());
        }
        if (n == 0) break;
        if (!bound.Allows(written, n)) return fail(bound.Error(), bound.Why() + ": " + url);
        if (!out.file().Write(buffer.get(), n)) return fail(GetLastError(), path);
        written += n;
        result.bytes = written;
        if (options.progress && !options.progress(written, whole)) return fail(err::kOperationCancelled, {});
    }
    // A body that ends early is not the file, whether or not the server
    // said how long it would be.
    if (whole > 0 && written != whole) {
        return fail(err::kConnectionAborted, "the body ended after " + std::to_string(written) + " of " +
                                                 std::to_string(whole) + " bytes: " + url);
    }
    // Not flushed first: a download is fetched again by a later run, and a
    // flush of every archive would hold it to the disk's speed.
    if (!out.Commit(false)) {
        const uint32_t code = GetLastError() != 0 ? GetLastError() : plat::err::kGenFailure;
        out.Abort();
        return Failed(result, code, "cannot move the download onto " + path);
    }
    result.ok = true;
    return result;
}

DownloadResult DownloadWhole(const Session& session, std::string_view url, const std::string& path,
                             const DownloadOptions& options) {
    DownloadResult result;
    Request request(session, url, "GET", options.flags);
    if (!SendForBody(request, url, options, &result)) return result;
    AtomicReplace out = AtomicReplace::Begin(path);
    if (!out) return Failed(result, GetLastError() != 0 ? GetLastError() : plat::err::kGenFailure, path);
    return ReceiveWhole(request, out, path, options);
}

DownloadResult DownloadToMemory(const Session& session, std::string_view url, std::string* body, size_t maxBytes,
                                const DownloadOptions& options) {
    DownloadResult result;
    body->clear();
    Request request(session, url, "GET", options.flags);
    if (options.progress) request.SetProgress(options.progress);
    if (!SendForBody(request, url, options, &result)) return result;
    bool ok = request.ReadAll(body, maxBytes);
    result.bytes = body->size();
    if (!ok) return RequestFailed(result, request);
    result.ok = true;
    return result;
}

bool UrlDownloadToFile(std::string_view url, const std::string& path) {
    Session session("Pelmora");
    return DownloadWhole(session, url, path).ok;
}

// ---------------------------------------------------------------------------
// MultipartBody

namespace {

// Quotes a name for a Content-Disposition parameter; line breaks and quotes
// cannot travel in it.
std::string QuoteParam(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') {
            out += "%22";
        } else if (c == '\r') {
            out += "%0D";
        } else if (c == '\n') {
            out += "%0A";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

MultipartBody::MultipartBody() {
    std::random_device random;
    char hex[33];
    for (int i = 0; i < 4; ++i) std::snprintf(hex + i * 8, 9, "%08x", random());
    boundary_ = std::string("----PelmoraFormBoundary") + hex;
}

void MultipartBody::AddField(std::string_view name, std::string_view value) {
    parts_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=" + QuoteParam(name) + "\r\n\r\n";
    parts_ += value;
    parts_ += "\r\n";
}

void MultipartBody::AddFile(std::string_view name, std::string_view fileName, std::string_view contentType,
                            std::string_view data) {
    std::string type(contentType.empty() ? "application/octet-stream" : contentType);
    type.erase(std::remove_if(type.begin(), type.end(), [](char c) { return c == '\r' || c == '\n'; }), type.end());
    parts_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=" + QuoteParam(name) +
              "; filename=" + QuoteParam(fileName) + "\r\nContent-Type: " + type + "\r\n\r\n";
    parts_ += data;
    parts_ += "\r\n";
}

std::string MultipartBody::ContentTypeHeader() const {
    return "Content-Type: multipart/form-data; boundary=" + boundary_;
}

std::string MultipartBody::Finish() const { return parts_ + "--" + boundary_ + "--\r\n"; }

}  // namespace plat::inet
