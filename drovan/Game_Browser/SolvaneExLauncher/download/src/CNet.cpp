// CNet: whole and resumable downloads over HTTP(S) and FTP.
#include "CNet.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "klpatch/PatchCommon.h"
#include "plat/paths.h"

namespace sxdl {

namespace fs = std::filesystem;

namespace {

constexpr size_t kPiece = 100000;  // bytes read at a time
constexpr int kOpenAttempts = 5;
constexpr size_t kUrlCopy = 259;  // the longest URL the check looks at

const char kNot200[] = "HTTP REQUEST SUCCESS BUT RESULT(STATUS) CODE IS NOT HTTP_STATUS_OK(200)";
const char kRecreate416[] =
    "CREATE FILE FAIL TO DOWNLOAD FROM FRONT OF FILE BECAUSE OF HTTP REQUEST RESULT(STATUS) CODE 416";

int Fail(int code, uint32_t systemCode = 0, const std::string& text = {}) {
    klpatch::RecordPatchError(code, static_cast<int32_t>(systemCode), "%s", text.c_str());
    return code;
}

std::string ServerResponse() {
    const std::string info = plat::inet::LastResponseInfo();
    if (info.empty()) return "InternetGetLastResponseInfo() FAIL";
    return "ERROR CODE : [0], ERROR MSG : [" + info + "]";
}

fs::path LocalFile(const char* path) { return plat::ResolvePath(path ? path : ""); }

void MakeParent(const fs::path& file) {
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
}

// Moves the finished work file onto the target; one retry after deleting
// the target.
int MoveDownloaded(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return rc::kOk;
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, ec);
    fs::remove(to, ec);
    fs::rename(from, to, ec);
    return ec ? Fail(rc::kMoveFailed) : rc::kOk;
}

std::string ObjectPathOf(const std::string& url) {
    char out[2048];
    if (GetObjectPath(url.c_str(), out, sizeof out) != 0) return {};
    return out;
}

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

bool CNet::Permitted(const std::string& url) const {
    std::string why;
    if (!policy_ || plat::fetch::Allowed(*policy_, url, &why)) return true;
    Fail(rc::kBadUrl, plat::fetch::kRefused, "URL REFUSED : [" + url + "], " + why);
    return false;
}

void CNet::GetUploadStatus(const char*, int64_t* uploaded, int32_t* rate) {
    if (uploaded) *uploaded = 0;
    if (rate) *rate = 0;
}

void CNet::CloseAll() {
    session_.reset();
    endpoint_ = plat::inet::Endpoint();
    mode_ = 0;
}

int CNet::Connect(const char* agent) {
    if (mode_ != 0) CloseAll();
    plat::inet::Session::Options options;
    options.agent = agent ? agent : "";
    options.access = plat::inet::Access::kPreconfigured;
    session_ = std::make_unique<plat::inet::Session>(options);
    session_->SetReceiveTimeout(10000);
    mode_ = 1;
    return rc::kOk;
}

int CNet::Open(const char* agent, const char* server, const char* user, const char* password, uint16_t port,
               bool ftp) {
    Connect(agent);
    if (!server || !*server) {
        const int code = Fail(rc::kConnect, 0, ServerResponse());
        if (!ftp) CloseAll();
        return code;
    }
    endpoint_.scheme = ftp ? "ftp" : "http";
    endpoint_.host = server;
    endpoint_.port = port;
    endpoint_.user = user ? user : "";
    endpoint_.password = password ? password : "";
    mode_ = ftp ? 2 : 1;
    return rc::kOk;
}

std::unique_ptr<plat::inet::Request> CNet::MakeRequest(const std::string& url, const char* verb) const {
    const uint32_t flags = plat::inet::kFlagReload | plat::inet::kFlagNoCacheWrite | plat::inet::kFlagKeepConnection;
    std::unique_ptr<plat::inet::Request> request =
        endpoint_.host.empty()
            ? std::make_unique<plat::inet::Request>(*session_, url, verb, flags)
            : std::make_unique<plat::inet::Request>(*session_, endpoint_, verb, ObjectPathOf(url), flags);
    Guard(*request);
    return request;
}

void CNet::Progress(const std::string& name, uint64_t total, uint64_t done, int32_t rate) {
    if (progress_) progress_(total, done);
    const int percent = DownloadPercent(total, done);
    if (percent != lastPercent_) {
        lastPercent_ = percent;
        if (percent_) percent_(percent);
    }
    if (detail_) detail_(name.c_str(), total, done, rate);
}

int CNet::Transfer(plat::inet::Request& request, std::ofstream& out, uint64_t total, uint64_t received,
                   const std::string& name) {
    using Clock = std::chrono::steady_clock;
    std::unique_ptr<char[]> buffer(new char[kPiece]);
    Progress(name, total, received, 0);
    auto previous = Clock::now();
    while (received < total) {
        size_t count = 0;
        if (!request.Read(buffer.get(), kPiece, &count) || count == 0) {
            // A connection that ends before the total is a failed read,
            // never an endless loop.
            char text[700];
            std::snprintf(text, sizeof text, "FILENAME : [%s], RECEIVED/TOTAL : [%llu]/[%llu]", name.c_str(),
                          static_cast<unsigned long long>(received), static_cast<unsigned long long>(total));
            return Fail(rc::kRead, request.Error(), text);
        }
        out.write(buffer.get(), static_cast<std::streamsize>(count));
        if (!out) return Fail(rc::kWrite, 0, "FAIL TO WRITE RECEIVED DATA ON FILE");
        if (cancel_ && cancel_() == 1) {
            out.flush();
            return rc::kCancelled;
        }
        received += count;
        const auto now = Clock::now();
        // Two chunks within one millisecond count as one millisecond apart.
        const long long ms =
            std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(now - previous).count());
        previous = now;
        const double rate = static_cast<double>(received) / (static_cast<double>(ms) / 1000.0);
        Progress(name, total, received, rate > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rate));
    }
    out.flush();
    if (!out) return Fail(rc::kWrite, 0, "FAIL TO WRITE RECEIVED DATA ON FILE");
    return rc::kOk;
}

int CNet::Download(const char* localPath, const char* url, int) {
    if (CheckUrl(url) != 0) return Fail(rc::kBadUrl);
    const std::string escaped = EscapeForRequest(url);
    if (!Permitted(escaped)) return rc::kBadUrl;
    const fs::path file = LocalFile(localPath);
    MakeParent(file);
    lastPercent_ = 0;
    if (mode_ != 1) return Fail(rc::kWrongMode);

    std::unique_ptr<plat::inet::Request> request;
    bool sent = false;
    for (int attempt = 0; attempt < kOpenAttempts && !sent; ++attempt) {
        request = std::make_unique<plat::inet::Request>(*session_, escaped, "GET",
                                                        plat::inet::kFlagReload | plat::inet::kFlagNoCacheWrite);
        Guard(*request);
        sent = request->Send();
    }
    if (!sent) return Fail(rc::kOpenUrl, 0, ServerResponse());
    const bool ftp = escaped.size() > 3 && (escaped[0] == 'f' || escaped[0] == 'F');
    if (!ftp && request->Status() != 200) return Fail(rc::kOpenUrl, request->Error());
    const std::optional<uint64_t> length = request->ContentLength();
    if (!length) return Fail(rc::kNoLength);

    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return Fail(rc::kCreateFile);
    return Transfer(*request, out, *length, 0, escaped);
}

int CNet::DownloadHttp(const char* localPath, const char* url, int) {
    if (CheckUrl(url) != 0) return Fail(rc::kBadUrl);
    const std::string escaped = EscapeForRequest(url);
    if (!Permitted(escaped)) return rc::kBadUrl;
    const fs::path file = LocalFile(localPath);
    MakeParent(file);

    // The file's time on the server names the work file, so a partial file
    // is continued only while the server's file is unchanged.
    std::optional<std::time_t> modified;
    {
        plat::inet::Session query("SDK_HTTPQUERY");
        plat::inet::Request head(query, escaped, "GET", plat::inet::kFlagReload | plat::inet::kFlagNoCacheWrite);
        Guard(head);
        if (head.Send()) modified = head.LastModified();
    }
    if (!modified) return Fail(rc::kNoLastModified);
    std::tm parts{};
    gmtime_r(&*modified, &parts);
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".%02d%02d%02d-%02d%02d%02d", (parts.tm_year + 1900) % 100,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    const fs::path work = file.string() + suffix;

    const std::string objectPath = ObjectPathOf(escaped);
    if (objectPath.empty()) return Fail(rc::kBadUrl);
    lastPercent_ = 0;
    if (mode_ != 1) return Fail(rc::kWrongMode);

    std::error_code ec;
    const bool exists = fs::exists(work, ec);
    uint64_t offset = exists ? fs::file_size(work, ec) : 0;
    if (ec) return Fail(rc::kSeek);

    std::unique_ptr<plat::inet::Request> request = MakeRequest(escaped, "GET");
    bool fromZero = offset == 0;
    if (offset > 0) {
        char range[96];
        std::snprintf(range, sizeof range, "Range: bytes=%llu-\r\nAccept: */*\r\n",
                      static_cast<unsigned long long>(offset));
        request->AddHeaders(range);
        if (!request->Send()) return Fail(rc::kSend, request->Error());
        const int status = request->Status();
        if (status == 206) {
            // Only a part that starts where the file ends may be appended.
            const std::optional<plat::inet::ContentRange> got = request->GetContentRange();
            if (!got || got->first != offset) return Fail(rc::kSend, 0, kNot200);
        } else if (status == 200) {
            fromZero = true;  // the whole file: written again from byte 0
        } else if (status == 416) {
            request = MakeRequest(escaped, "GET");
            if (!request->Send()) return Fail(rc::kSend, request->Error());
            if (request->Status() != 200) return Fail(rc::kSend, 0, kNot200);
            fromZero = true;
            std::ofstream fresh(work, std::ios::binary | std::ios::trunc);
            if (!fresh) return Fail(rc::kCreateFile, 0, kRecreate416);
        } else {
            return Fail(rc::kSend, 0, kNot200);
        }
    } else {
        if (!request->Send()) return Fail(rc::kSend, request->Error());
        if (request->Status() != 200) return Fail(rc::kSend, 0, kNot200);
    }
    if (fromZero) offset = 0;

    std::ofstream out(work, std::ios::binary | (fromZero ? std::ios::trunc : std::ios::app));
    if (!out) return Fail(fromZero ? rc::kCreateFile : rc::kOpenWorkFile);
    const std::optional<uint64_t> length = request->ContentLength();
    if (!length) return Fail(rc::kQuery, request->Error());
    const int result = Transfer(*request, out, offset + *length, offset, objectPath);
    out.close();
    if (result != rc::kOk) return result;  // a cancelled part stays for the next attempt
    return MoveDownloaded(work, file);
}

int CNet::DownloadFtp(const char* localPath, const char* url, int) {
    if (CheckUrl(url) != 0) return Fail(rc::kBadUrl);
    const std::string address = url;
    if (!Permitted(address)) return rc::kBadUrl;
    const fs::path file = LocalFile(localPath);
    MakeParent(file);
    if (ObjectPathOf(address).empty()) return Fail(rc::kBadUrl);
    lastPercent_ = 0;
    if (mode_ != 2) return Fail(rc::kWrongMode);
    std::unique_ptr<plat::inet::Request> request;
    bool sent = false;
    for (int attempt = 0; attempt < kOpenAttempts && !sent; ++attempt) {
        request = MakeRequest(address, "RETR");
        sent = request->Send();
    }
    if (!sent) return Fail(rc::kOpenUrl, request->Error());
    const std::optional<uint64_t> size = request->ContentLength();
    if (!size || *size == 0) return Fail(rc::kNoLength);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return Fail(rc::kCreateFile);
    return Transfer(*request, out, *size, 0, ObjectPathOf(address));
}

int CNet::DownloadFtpResume(const char* localPath, const char* url, int) {
    if (CheckUrl(url) != 0) return Fail(rc::kBadUrl);
    const std::string address = url;
    if (!Permitted(address)) return rc::kBadUrl;
    const fs::path file = LocalFile(localPath);
    MakeParent(file);
    const std::string objectPath = ObjectPathOf(address);
    if (objectPath.empty()) return Fail(rc::kBadUrl);
    lastPercent_ = 0;
    if (mode_ != 2) return Fail(rc::kWrongMode);
    const fs::path work = file.string() + ".dwn";
    std::error_code ec;
    uint64_t offset = fs::exists(work, ec) ? fs::file_size(work, ec) : 0;
    if (ec) return Fail(rc::kSeek);

    std::unique_ptr<plat::inet::Request> request = MakeRequest(address, "RETR");
    const std::optional<uint64_t> size = plat::inet::FtpGetFileSize(*session_, request->Url());
    if (!size) return Fail(rc::kFtpCommand);
    if (offset > *size) offset = 0;  // longer than the file: not a part of it
    if (offset > 0) request->SetResumeOffset(offset);
    if (!request->Send()) {
        return Fail(rc::kFtpCommand, request->Error(), offset > 0 ? "FTP COMMAND [REST] FAIL" : "FTP COMMAND [RETR] FAIL");
    }
    std::ofstream out(work, std::ios::binary | (offset > 0 ? std::ios::app : std::ios::trunc));
    if (!out) return Fail(rc::kOpenWorkFile);
    const int result = Transfer(*request, out, *size, offset, objectPath);
    out.close();
    if (result != rc::kOk) return result;
    return MoveDownloaded(work, file);
}

}  // namespace sxdl
