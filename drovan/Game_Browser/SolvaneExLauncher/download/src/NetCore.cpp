// NetCore: whole and resumable downloads over HTTP(S) and FTP, and the URL
// helpers they use.
#include "sxdl/NetCore.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "plat/paths.h"
#include "plat/rawfile.h"
#include "sxdl/Download.h"

namespace sxdl {

namespace fs = std::filesystem;

namespace {

constexpr size_t kPiece = 100000;  // bytes read at a time
constexpr int kOpenAttempts = 5;
constexpr size_t kUrlCopy = 259;  // the longest URL the check looks at
constexpr uint32_t kWholeFlags = plat::inet::kFlagReload | plat::inet::kFlagNoCacheWrite;

// The caller's own file: callers hand a local path they have checked (an
// outside path goes through the outside entry before it comes here), used
// as it is: resolved again, a folder the user picked outside the host
// folders would be written as its drive-C copy.
fs::path LocalFile(const std::string& path) { return plat::ResolvedPath(path); }

void MakeParent(const fs::path& file) {
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
}

std::string ObjectPathOf(const std::string& url) {
    char out[2048];
    if (GetObjectPath(url.c_str(), out, sizeof out) != 0) return {};
    return out;
}

bool IsFtp(const std::string& url) { return url.size() > 3 && (url[0] == 'f' || url[0] == 'F'); }

}  // namespace

int CheckUrl(const char* url) {
    if (!url) return rc::kBadUrl;
    const std::string copy(url, strnlen(url, kUrlCopy));
    const size_t slash = copy.find('/');
    if (slash == std::string::npos || slash + 2 >= copy.size()) return rc::kBadUrl;
    std::string head = copy.substr(0, slash + 2);
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (head != "HTTP://" && head != "HTTPS://" && head != "FTP://") return rc::kBadUrl;
    return copy[slash + 2] == '/' ? rc::kBadUrl : rc::kOk;
}

int GetObjectPath(const char* url, char* out, size_t outSize) {
    if (!url || !out || outSize == 0) return rc::kBadUrl;
    const char* at = url;
    for (int i = 0; i < 3; ++i) {
        at = std::strchr(i == 0 ? at : at + 1, '/');
        if (!at) return rc::kBadUrl;
    }
    const size_t length = std::strlen(at);
    if (length >= outSize) return rc::kBadUrl;
    std::memcpy(out, at, length + 1);
    return rc::kOk;
}

std::string EscapeForRequest(const char* url) {
    // Unreserved and reserved characters of a URL stay; "%" stays too, so
    // an address that is already escaped is not escaped twice.
    return plat::inet::EscapeUrl(url ? url : "", "-._~:/?#[]@!$&'()*+,;=");
}

int NetCore::Fail(NetStep step, const std::string& url, uint32_t system, std::string detail, int status) {
    NetFault fault{step, system, url, std::move(detail), status};
    return sink_.Fail(fault);
}

int NetCore::MoveDownloaded(const fs::path& work, const fs::path& file, const std::string& url) {
    // One retry after deleting the target.
    std::error_code ec;
    fs::rename(work, file, ec);
    if (!ec) return rc::kOk;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, ec);
    fs::remove(file, ec);
    ec.clear();
    fs::rename(work, file, ec);
    return ec ? Fail(NetStep::kMoveFailed, url, 0, file.string()) : rc::kOk;
}

int NetCore::Check(const std::string& url) {
    std::string why;
    if (!policy_ || plat::fetch::Allowed(*policy_, url, &why)) return rc::kOk;
    return Fail(NetStep::kRefused, url, plat::fetch::kRefused, why);
}

int NetCore::SendFailure(const plat::inet::Request& request, const std::string& url, NetStep fallback) {
    if (request.Error() == plat::fetch::kRefused) {
        return Fail(NetStep::kRefused, url, plat::fetch::kRefused, request.ErrorMessage());
    }
    if (request.Error() == plat::inet::err::kOperationCancelled) return rc::kCancelled;
    // The request's own reason first (a TLS failure with its cause, a
    // refused connection), then the server's last reply when there was one.
    std::string detail = request.ErrorMessage();
    if (const std::string reply = plat::inet::LastResponseInfo(); !reply.empty()) {
        detail += detail.empty() ? reply : " (" + reply + ")";
    }
    return Fail(fallback, url, request.Error(), detail);
}

void NetCore::Close() {
    session_.reset();
    endpoint_ = plat::inet::Endpoint();
    mode_ = 0;
}

void NetCore::Open(const std::string& agent) {
    Close();
    plat::inet::Session::Options options;
    options.agent = agent;
    options.access = plat::inet::Access::kPreconfigured;
    session_ = std::make_unique<plat::inet::Session>(options);
    session_->SetReceiveTimeout(10000);
    mode_ = 1;
}

int NetCore::Connect(const std::string& agent, const std::string& server, const std::string& user,
                     const std::string& password, uint16_t port, bool ftp) {
    Open(agent);
    if (server.empty()) {
        const int code = Fail(NetStep::kConnect, {}, 0, plat::inet::LastResponseInfo());
        if (!ftp) Close();
        return code;
    }
    endpoint_.scheme = ftp ? "ftp" : "http";
    endpoint_.host = server;
    endpoint_.port = port;
    endpoint_.user = user;
    endpoint_.password = password;
    mode_ = ftp ? 2 : 1;
    return rc::kOk;
}

std::unique_ptr<plat::inet::Request> NetCore::MakeRequest(const std::string& url, const char* verb) const {
    const uint32_t flags = kWholeFlags | plat::inet::kFlagKeepConnection;
    // An https address keeps its scheme on an HTTP connection (the
    // connection names only the server and the port).
    plat::inet::Endpoint endpoint = endpoint_;
    if (endpoint.scheme == "http" && url.size() > 8 && plat::EqualsNoCase(url.substr(0, 8), "https://")) {
        endpoint.scheme = "https";
    }
    std::unique_ptr<plat::inet::Request> request =
        endpoint_.host.empty()
            ? std::make_unique<plat::inet::Request>(*session_, url, verb, flags)
            : std::make_unique<plat::inet::Request>(*session_, endpoint, verb, ObjectPathOf(url), flags);
    Guard(*request);
    return request;
}

int NetCore::Transfer(plat::inet::Request& request, const plat::File& out, uint64_t total, uint64_t received,
                      const std::string& name, plat::inet::BodyBound& bound) {
    using Clock = std::chrono::steady_clock;
    std::unique_ptr<char[]> buffer(new char[kPiece]);
    sink_.Progress(name, total, received, 0);
    auto previous = Clock::now();
    while (received < total) {
        size_t count = 0;
        if (!request.Read(buffer.get(), kPiece, &count) || count == 0) {
            // What arrived stays on disk for the next attempt (resumable
            // downloads; a whole one drops it).
            if (request.Error() == plat::inet::err::kOperationCancelled) return rc::kCancelled;
            // A connection that ends before the total is a failed read,
            // never an endless loop.
            char text[700];
            std::snprintf(text, sizeof text, "FILENAME : [%s], RECEIVED/TOTAL : [%llu]/[%llu]", name.c_str(),
                          static_cast<unsigned long long>(received), static_cast<unsigned long long>(total));
            return Fail(NetStep::kRead, name, request.Error(), text);
        }
        if (!bound.Allows(received, count)) return Fail(NetStep::kBound, name, bound.Error(), bound.Why());
        if (!out.Write(buffer.get(), count)) return Fail(NetStep::kWrite, name, plat::GetLastError());
        if (sink_.Cancelled()) return rc::kCancelled;
        received += count;
        const auto now = Clock::now();
        // Two chunks within one millisecond count as one millisecond apart.
        const long long ms =
            std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(now - previous).count());
        previous = now;
        const double rate = static_cast<double>(received) / (static_cast<double>(ms) / 1000.0);
        sink_.Progress(name, total, received, rate > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rate));
    }
    return rc::kOk;
}

int NetCore::Announce(plat::inet::BodyBound& bound, uint64_t total, uint64_t stored, const std::string& url) {
    if (bound.Announce(total, stored)) return rc::kOk;
    return Fail(NetStep::kBound, url, bound.Error(), bound.Why());
}

plat::File NetCore::OpenWork(const fs::path& work, bool append) {
    plat::File file = plat::File::Open(work, plat::rawfile::kWrite,
                                       append ? plat::rawfile::kOpenAlways : plat::rawfile::kCreateAlways);
    if (file && append) {
        const int64_t size = file.Size();
        if (size < 0 || !file.Seek(static_cast<uint64_t>(size))) return plat::File();
    }
    return file;
}

int NetCore::TransferWhole(plat::inet::Request& request, const fs::path& file, uint64_t total, const std::string& url,
                           const std::string& name, const Limits& limits) {
    plat::inet::BodyBound bound(limits.declaredSize, file.string(), plat::inet::kDefaultFreeSpaceMargin,
                                limits.sizeCap);
    if (const int refused = Announce(bound, total, 0, url)) return refused;
    std::error_code ec;
    if (fs::is_directory(file, ec)) return Fail(NetStep::kCreateFile, url, 0, file.string());
    // Written aside and renamed into place whole: a failed, refused or
    // cancelled download (or a killed run) never leaves a part under the
    // name a caller reads as the file.
    plat::AtomicReplace out = plat::AtomicReplace::Begin(file);
    if (!out) return Fail(NetStep::kCreateFile, url, plat::GetLastError(), file.string());
    const int result = Transfer(request, out.file(), total, 0, name, bound);
    if (result != rc::kOk) return result;  // the working file goes with `out`
    // Not flushed to the disk first: a download is fetched again by the next
    // run, and a flush of every archive would hold it to the disk's speed.
    if (!out.Commit(false)) return Fail(NetStep::kMoveFailed, url, plat::GetLastError(), file.string());
    return rc::kOk;
}

int NetCore::DownloadWhole(const std::string& localPath, const std::string& url, const Limits& limits) {
    if (CheckUrl(url.c_str()) != 0) return Fail(NetStep::kBadUrl, url);
    const std::string address = rules_.escape ? EscapeForRequest(url.c_str()) : url;
    if (mode_ != 1) return Fail(NetStep::kWrongMode, url);
    if (const int refused = Check(address)) return refused;
    const fs::path file = LocalFile(localPath);
    MakeParent(file);

    std::unique_ptr<plat::inet::Request> request;
    bool sent = false;
    for (int attempt = 0; attempt < kOpenAttempts && !sent; ++attempt) {
        request = std::make_unique<plat::inet::Request>(*session_, address, "GET", kWholeFlags);
        Guard(*request);
        sent = request->Send();
        // Asking again changes nothing after a refusal or a cancel.
        if (!sent && (request->Error() == plat::fetch::kRefused ||
                      request->Error() == plat::inet::err::kOperationCancelled))
            break;
    }
    if (!sent) return SendFailure(*request, address, NetStep::kOpenUrl);
    if (!IsFtp(address) && request->Status() != 200) {
        return Fail(NetStep::kOpenStatus, url, request->Error(), {}, request->Status());
    }
    const std::optional<uint64_t> length = request->ContentLength();
    if (!length) return Fail(NetStep::kNoLength, url, request->Error());
    return TransferWhole(*request, file, *length, url, rules_.nameByUrl ? url : address, limits);
}

int NetCore::DownloadHttpResume(const std::string& localPath, const std::string& url) {
    if (CheckUrl(url.c_str()) != 0) return Fail(NetStep::kBadUrl, url);
    const std::string address = rules_.escape ? EscapeForRequest(url.c_str()) : url;
    if (const int refused = Check(address)) return refused;
    const fs::path file = LocalFile(localPath);
    MakeParent(file);

    // The file's time on the server names the work file, so a partial file
    // is continued only while the server's file is unchanged.
    std::optional<std::time_t> modified;
    {
        plat::inet::Session query("SDK_HTTPQUERY");
        plat::inet::Request head(query, address, "GET", kWholeFlags);
        Guard(head);
        if (head.Send()) {
            modified = head.LastModified();
        } else if (head.Error() == plat::fetch::kRefused ||
                   head.Error() == plat::inet::err::kOperationCancelled) {
            return SendFailure(head, address, NetStep::kNoLastModified);
        }
    }
    if (!modified) return Fail(NetStep::kNoLastModified, url);
    std::tm parts{};
    gmtime_r(&*modified, &parts);
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".%02d%02d%02d-%02d%02d%02d", (parts.tm_year + 1900) % 100,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    const fs::path work = file.string() + suffix;

    const std::string objectPath = ObjectPathOf(address);
    if (objectPath.empty()) return Fail(NetStep::kNoObjectPath, url);
    if (mode_ != 1) return Fail(NetStep::kWrongMode, url);

    std::error_code ec;
    const bool exists = fs::exists(work, ec);
    uint64_t offset = exists ? fs::file_size(work, ec) : 0;
    if (ec) return Fail(NetStep::kSeek, url, 0, work.string());

    std::unique_ptr<plat::inet::Request> request = MakeRequest(address, "GET");
    // Connected to a server, the address asked is that server's.
    if (request->Url() != address) {
        if (const int refused = Check(request->Url())) return refused;
    }
    bool restart = false;  // the part on disk is dropped
    if (offset > 0) {
        char range[96];
        std::snprintf(range, sizeof range, "Range: bytes=%llu-\r\nAccept: */*\r\n",
                      static_cast<unsigned long long>(offset));
        request->AddHeaders(range);
        if (!request->Send()) return SendFailure(*request, address, NetStep::kSend);
        const int status = request->Status();
        if (status == 206) {
            // Only a part that starts where the file ends may be appended.
            const std::optional<plat::inet::ContentRange> got = request->GetContentRange();
            if (!got || got->first != offset) return Fail(NetStep::kStatus, url, 0, {}, status);
        } else if (status == 200) {
            restart = true;  // the whole file: written again from byte 0
        } else if (status == 416) {
            request = MakeRequest(address, "GET");
            if (!request->Send()) return SendFailure(*request, address, NetStep::kSend);
            if (request->Status() != 200) return Fail(NetStep::kStatus, url, 0, {}, request->Status());
            restart = true;
        } else {
            return Fail(NetStep::kStatus, url, 0, {}, status);
        }
    } else {
        if (!request->Send()) return SendFailure(*request, address, NetStep::kSend);
        if (request->Status() != 200) return Fail(NetStep::kStatus, url, 0, {}, request->Status());
    }
    if (restart) offset = 0;

    plat::File out = OpenWork(work, offset > 0);
    if (!out) {
        const NetStep step = offset > 0 ? NetStep::kOpenWorkFile : restart ? NetStep::kRecreateFile : NetStep::kCreateFile;
        return Fail(step, url, 0, work.string());
    }
    const std::optional<uint64_t> length = request->ContentLength();
    if (!length) return Fail(NetStep::kQuery, url, request->Error());
    plat::inet::BodyBound bound(0, work.string());
    if (const int refused = Announce(bound, offset + *length, offset, url)) return refused;
    const int result =
        Transfer(*request, out, offset + *length, offset, rules_.nameByUrl ? url : objectPath, bound);
    out.Close();
    if (result != rc::kOk) return result;  // a cancelled part stays for the next attempt

    return MoveDownloaded(work, file, url);
}

int NetCore::DownloadFtp(const std::string& localPath, const std::string& url) {
    if (CheckUrl(url.c_str()) != 0) return Fail(NetStep::kBadUrl, url);
    if (const int refused = Check(url)) return refused;
    const fs::path file = LocalFile(localPath);
    MakeParent(file);
    const std::string objectPath = ObjectPathOf(url);
    if (objectPath.empty()) return Fail(NetStep::kNoObjectPath, url);
    if (mode_ != 2) return Fail(NetStep::kWrongMode, url);
    const std::string asked = MakeRequest(url, "RETR")->Url();
    if (asked != url) {
        if (const int refused = Check(asked)) return refused;
    }
    std::unique_ptr<plat::inet::Request> request;
    bool sent = false;
    for (int attempt = 0; attempt < kOpenAttempts && !sent; ++attempt) {
        request = MakeRequest(url, "RETR");
        sent = request->Send();
        if (!sent && request->Error() == plat::inet::err::kOperationCancelled) break;
    }
    if (!sent) return SendFailure(*request, url, NetStep::kOpenUrl);
    const std::optional<uint64_t> size = request->ContentLength();
    if (!size || *size == 0) return Fail(NetStep::kNoLength, url, request->Error());
    return TransferWhole(*request, file, *size, url, rules_.nameByUrl ? url : objectPath, Limits{});
}

int NetCore::DownloadFtpResume(const std::string& localPath, const std::string& url) {
    if (CheckUrl(url.c_str()) != 0) return Fail(NetStep::kBadUrl, url);
    if (const int refused = Check(url)) return refused;
    const fs::path file = LocalFile(localPath);
    MakeParent(file);
    const std::string objectPath = ObjectPathOf(url);
    if (objectPath.empty()) return Fail(NetStep::kNoObjectPath, url);
    if (mode_ != 2) return Fail(NetStep::kWrongMode, url);
    const fs::path work = file.string() + ".dwn";
    std::error_code ec;
    uint64_t offset = fs::exists(work, ec) ? fs::file_size(work, ec) : 0;
    if (ec) return Fail(NetStep::kSeek, url, 0, work.string());

    std::unique_ptr<plat::inet::Request> request = MakeRequest(url, "RETR");
    if (request->Url() != url) {
        if (const int refused = Check(request->Url())) return refused;
    }
    const std::optional<uint64_t> size = plat::inet::FtpGetFileSize(*session_, request->Url());
    if (!size) return Fail(NetStep::kFtpSize, url, plat::GetLastError());
    if (offset > *size) offset = 0;  // longer than the file: not a part of it
    if (offset > 0) request->SetResumeOffset(offset);
    if (!request->Send()) {
        if (request->Error() == plat::inet::err::kOperationCancelled) return rc::kCancelled;
        return Fail(offset > 0 ? NetStep::kFtpRest : NetStep::kFtpRetr, url, request->Error());
    }
    plat::File out = OpenWork(work, offset > 0);
    if (!out) return Fail(NetStep::kOpenWorkFile, url, 0, work.string());
    plat::inet::BodyBound bound(0, work.string());
    if (const int refused = Announce(bound, *size, offset, url)) return refused;
    const int result = Transfer(*request, out, *size, offset, rules_.nameByUrl ? url : objectPath, bound);
    out.Close();
    if (result != rc::kOk) return result;
    return MoveDownloaded(work, file, url);
}

}  // namespace sxdl
