// CNet: plain HTTP(S) and FTP downloads over the platform's inet service.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include "CNet.h"
#include "klcore/KLLog.h"
#include "klcore/KLSettings.h"
#include "klpatch/PatchCommon.h"
#include "plat/paths.h"

namespace kl {

namespace fs = std::filesystem;

namespace {

constexpr size_t kPiece = 100000;  // bytes read at a time
constexpr int kOpenAttempts = 5;

int Fail(int code, uint32_t systemCode, const std::string& text) {
    klpatch::RecordPatchError(code, static_cast<int32_t>(systemCode), "%s", text.c_str());
    return code;
}

// Up to two characters after the first "/" must be a known scheme, and the
// next character must not be another "/".
bool UrlSchemeOk(const std::string& url) {
    const size_t slash = url.find('/');
    if (slash == std::string::npos || slash + 2 > url.size()) return false;
    const std::string head = klpatch::ToUpper(url.substr(0, slash + 2));
    if (head != "HTTP://" && head != "HTTPS://" && head != "FTP://") return false;
    return slash + 2 < url.size() && url[slash + 2] != '/';
}

// The URL from its third "/" on; empty when it has fewer.
std::string ObjectPath(const std::string& url) {
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        at = url.find('/', i == 0 ? 0 : at + 1);
        if (at == std::string::npos) return {};
    }
    return url.substr(at);
}

fs::path LocalFile(const std::string& path) { return plat::ResolvePath(path); }

void MakeParent(const fs::path& file) {
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
}

std::string ResponseText() {
    const std::string info = plat::inet::LastResponseInfo();
    return info.empty() ? std::string("InternetGetLastResponseInfo() FAIL") : info;
}

// Moves the work file onto the target; one retry after deleting the target.
int MoveWorkFile(const fs::path& work, const fs::path& target) {
    std::error_code ec;
    fs::rename(work, target, ec);
    if (!ec) return dl::kOk;
    fs::remove(target, ec);
    fs::rename(work, target, ec);
    if (ec) return Fail(dl::kMoveFailed, 0, "MOVE FILE FAIL : " + target.string());
    return dl::kOk;
}

}  // namespace

CNet::CNet() = default;
CNet::~CNet() { CloseAll(); }

void CNet::CloseAll() {
    session_.reset();
    endpoint_ = plat::inet::Endpoint();
    mode_ = 0;
}

bool CNet::Trusted(const std::string& url, int* code) const {
    std::string why;
    if (plat::fetch::Allowed(policy_, url, &why)) return true;
    WriteLog("[ERROR] Refused download of %s: %s", url.c_str(), why.c_str());
    *code = Fail(dl::kUntrusted, plat::fetch::kRefused, "UNTRUSTED URL : " + url + " (" + why + ")");
    return false;
}

int CNet::SendFailure(const plat::inet::Request& request, const std::string& url, int fallback,
                      const std::string& text) const {
    if (request.Error() == plat::fetch::kRefused) {
        WriteLog("[ERROR] Refused download of %s: %s", url.c_str(), request.ErrorMessage().c_str());
        return Fail(dl::kUntrusted, plat::fetch::kRefused, "UNTRUSTED REDIRECT : " + request.ErrorMessage());
    }
    return Fail(fallback, request.Error(), text);
}

int CNet::Open(const std::string& agent) {
    CloseAll();
    policy_ = ScriptPolicy();
    plat::inet::Session::Options options;
    options.agent = agent;
    options.access = plat::inet::Access::kPreconfigured;
    session_ = std::make_unique<plat::inet::Session>(options);
    session_->SetReceiveTimeout(10000);
    mode_ = 1;
    return dl::kOk;
}

int CNet::Connect(const std::string& agent, const std::string& server, const std::string& user,
                  const std::string& password, uint16_t port, bool ftp) {
    Open(agent);
    if (server.empty()) {
        CloseAll();
        return Fail(dl::kConnect, 0, "ERROR CODE : [0], ERROR MSG : [no server]");
    }
    endpoint_.scheme = ftp ? "ftp" : "http";
    endpoint_.host = server;
    endpoint_.port = port;
    endpoint_.user = user;
    endpoint_.password = password;
    mode_ = ftp ? 2 : 1;
    return dl::kOk;
}

std::unique_ptr<plat::inet::Request> CNet::MakeRequest(const std::string& url, const std::string& verb) const {
    const uint32_t flags = plat::inet::kFlagReload | plat::inet::kFlagNoCacheWrite | plat::inet::kFlagKeepConnection;
    std::unique_ptr<plat::inet::Request> request =
        endpoint_.host.empty() ? std::make_unique<plat::inet::Request>(*session_, url, verb, flags)
                               : std::make_unique<plat::inet::Request>(*session_, endpoint_, verb, ObjectPath(url), flags);
    plat::fetch::Apply(*request, policy_);
    return request;
}

void CNet::Report(uint64_t total, uint64_t received) {
    if (byteProgress_) byteProgress_(total, received);
    const int percent = DownloadPercent(total, received);
    if (percent != lastPercent_) {
        lastPercent_ = percent;
        if (percentProgress_) percentProgress_(percent);
    }
}

int CNet::Transfer(plat::inet::Request& request, std::ofstream& out, uint64_t total, uint64_t received,
                   const std::string& url) {
    std::unique_ptr<char[]> buffer(new char[kPiece]);
    for (;;) {
        Report(total, received);
        if (received >= total) break;
        size_t count = 0;
        if (!request.Read(buffer.get(), kPiece, &count) || count == 0) {
            // A connection that ends early is a failed read, never an
            // endless loop.
            char text[600];
            std::snprintf(text, sizeof text, "FILENAME : [%s], RECEIVED/TOTAL : [%llu]/[%llu]", url.c_str(),
                          static_cast<unsigned long long>(received), static_cast<unsigned long long>(total));
            return Fail(dl::kRead, request.Error(), text);
        }
        out.write(buffer.get(), static_cast<std::streamsize>(count));
        if (!out) return Fail(dl::kWrite, 0, "FAIL TO WRITE RECEIVED DATA ON FILE");
        if (cancel_ && cancel_() == 1) {
            out.flush();
            return dl::kCancelled;
        }
        received += count;
    }
    out.flush();
    if (!out) return Fail(dl::kWrite, 0, "FAIL TO WRITE RECEIVED DATA ON FILE");
    return dl::kOk;
}

int CNet::DownloadUrl(const std::string& localPath, const std::string& url, int) {
    if (!UrlSchemeOk(url)) return Fail(dl::kBadUrl, 0, "INVALID URL : " + url);
    const fs::path file = LocalFile(localPath);
    MakeParent(file);
    lastPercent_ = -1;
    if (mode_ != 1) return Fail(dl::kWrongMode, 0, "NOT HTTP MODE");
    int refused = 0;
    if (!Trusted(url, &refused)) return refused;

    std::unique_ptr<plat::inet::Request> request;
    bool sent = false;
    for (int attempt = 0; attempt < kOpenAttempts && !sent; ++attempt) {
        request = std::make_unique<plat::inet::Request>(*session_, url, "GET",
                                                        plat::inet::kFlagReload | plat::inet::kFlagNoCacheWrite);
        plat::fetch::Apply(*request, policy_);
        sent = request->Send();
        if (!sent && request->Error() == plat::fetch::kRefused) break;  // asking again changes nothing
    }
    if (!sent) return SendFailure(*request, url, dl::kOpenUrl, ResponseText());
    const bool ftp = klpatch::ToUpper(url.substr(0, 4)) == "FTP:";
    if (!ftp && request->Status() != 200) {
        return Fail(dl::kOpenUrl, 0, "HTTP STATUS " + std::to_string(request->Status()) + " : " + url);
    }
    const std::optional<uint64_t> length = request->ContentLength();
    if (!length) return Fail(dl::kNoLength, request->Error(), "NO CONTENT LENGTH : " + url);

    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return Fail(dl::kCreateFile, 0, "CREATE FILE FAIL : " + file.string());
    return Transfer(*request, out, *length, 0, url);
}

int CNet::DownloadHttpResume(const std::string& localPath, const std::string& url, int) {
    if (!UrlSchemeOk(url)) return Fail(dl::kBadUrl, 0, "INVALID URL : " + url);
    const fs::path file = LocalFile(localPath);
    MakeParent(file);
    lastPercent_ = -1;
    int refused = 0;
    if (!Trusted(url, &refused)) return refused;

    // The file's time on the server names the work file, so a new version
    // on the server starts a new one.
    std::optional<std::time_t> modified;
    {
        plat::inet::Session query("SDK_HTTPQUERY");
        plat::inet::Request head(query, url, "GET", plat::inet::kFlagReload | plat::inet::kFlagNoCacheWrite);
        plat::fetch::Apply(head, policy_);
        if (head.Send()) {
            modified = head.LastModified();
        } else if (head.Error() == plat::fetch::kRefused) {
            return SendFailure(head, url, dl::kNoLastModified, {});
        }
    }
    if (!modified) return Fail(dl::kNoLastModified, 0, "NO LAST-MODIFIED : " + url);
    std::tm parts{};
    gmtime_r(&*modified, &parts);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%02d%02d%02d-%02d%02d%02d", (parts.tm_year + 1900) % 100,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    const fs::path work = file.string() + suffix;

    if (ObjectPath(url).empty()) return Fail(dl::kBadUrl, 0, "NO OBJECT PATH : " + url);
    if (mode_ != 1) return Fail(dl::kWrongMode, 0, "NOT HTTP MODE");

    std::error_code ec;
    uint64_t start = fs::exists(work, ec) ? fs::file_size(work, ec) : 0;
    if (ec) start = 0;
    std::unique_ptr<plat::inet::Request> request = MakeRequest(url, "GET");
    if (start > 0) {
        char range[96];
        std::snprintf(range, sizeof range, "Range: bytes=%llu-\r\nAccept: */*\r\n",
                      static_cast<unsigned long long>(start));
        request->AddHeaders(range);
    }
    if (!request->Send()) return SendFailure(*request, url, dl::kSend, ResponseText());
    int status = request->Status();
    if (start > 0 && status == 416) {
        request = MakeRequest(url, "GET");
        start = 0;
        if (!request->Send()) return SendFailure(*request, url, dl::kSend, ResponseText());
        status = request->Status();
    }
    if (start > 0 && status == 200) {
        // The server sent the whole file instead of the range: start over
        // rather than append it to the part already here.
        start = 0;
    }
    if ((start > 0 && status != 206) || (start == 0 && status != 200)) {
        return Fail(dl::kSend, 0, "HTTP REQUEST SUCCESS BUT RESULT(STATUS) CODE IS NOT HTTP_STATUS_OK(200)");
    }
    std::ofstream out;
    if (start > 0) {
        out.open(work, std::ios::binary | std::ios::app);
        if (!out) return Fail(dl::kOpenWorkFile, 0, "OPEN WORK FILE FAIL : " + work.string());
    } else {
        out.open(work, std::ios::binary | std::ios::trunc);
        if (!out) {
            return Fail(dl::kCreateFile, 0,
                        "CREATE FILE FAIL TO DOWNLOAD FROM FRONT OF FILE BECAUSE OF HTTP REQUEST RESULT(STATUS) CODE "
                        "416");
        }
    }
    const std::optional<uint64_t> length = request->ContentLength();
    if (!length) return Fail(dl::kQuery, request->Error(), "NO CONTENT LENGTH : " + url);
    const int rc = Transfer(*request, out, start + *length, start, url);
    out.close();
    if (rc != dl::kOk) return rc;
    return MoveWorkFile(work, file);
}

int CNet::DownloadFtp(const std::string& localPath, const std::string& url, int) {
    if (!UrlSchemeOk(url)) return Fail(dl::kBadUrl, 0, "INVALID URL : " + url);
    const fs::path file = LocalFile(localPath);
    MakeParent(file);
    lastPercent_ = -1;
    if (ObjectPath(url).empty()) return Fail(dl::kBadUrl, 0, "NO OBJECT PATH : " + url);
    if (mode_ != 2) return Fail(dl::kWrongMode, 0, "NOT FTP MODE");
    int refused = 0;
    if (!Trusted(MakeRequest(url, "RETR")->Url(), &refused)) return refused;
    std::unique_ptr<plat::inet::Request> request;
    bool sent = false;
    for (int attempt = 0; attempt < kOpenAttempts && !sent; ++attempt) {
        request = MakeRequest(url, "RETR");
        sent = request->Send();
    }
    if (!sent) return Fail(dl::kOpenUrl, request->Error(), ResponseText());
    const std::optional<uint64_t> size = request->ContentLength();
    if (!size || *size == 0) return Fail(dl::kNoLength, request->Error(), "NO FILE SIZE : " + url);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return Fail(dl::kCreateFile, 0, "CREATE FILE FAIL : " + file.string());
    return Transfer(*request, out, *size, 0, url);
}

int CNet::DownloadFtpResume(const std::string& localPath, const std::string& url, int) {
    if (!UrlSchemeOk(url)) return Fail(dl::kBadUrl, 0, "INVALID URL : " + url);
    const fs::path file = LocalFile(localPath);
    MakeParent(file);
    lastPercent_ = -1;
    if (ObjectPath(url).empty()) return Fail(dl::kBadUrl, 0, "NO OBJECT PATH : " + url);
    if (mode_ != 2) return Fail(dl::kWrongMode, 0, "NOT FTP MODE");
    const fs::path work = file.string() + ".dwn";
    std::error_code ec;
    uint64_t start = fs::exists(work, ec) ? fs::file_size(work, ec) : 0;
    if (ec) start = 0;

    std::unique_ptr<plat::inet::Request> request = MakeRequest(url, "RETR");
    const std::string address = request->Url();
    int refused = 0;
    if (!Trusted(address, &refused)) return refused;
    const std::optional<uint64_t> size = plat::inet::FtpGetFileSize(*session_, address);
    if (!size) return Fail(dl::kFtpCommand, plat::GetLastError(), "FTP COMMAND [SIZE] FAIL");
    if (start > *size) start = 0;  // a work file longer than the file is not a part of it
    if (start > 0) request->SetResumeOffset(start);
    if (!request->Send()) {
        return Fail(dl::kFtpCommand, request->Error(), start > 0 ? "FTP COMMAND [REST] FAIL" : "FTP COMMAND [RETR] FAIL");
    }
    std::ofstream out(work, std::ios::binary | (start > 0 ? std::ios::app : std::ios::trunc));
    if (!out) return Fail(start > 0 ? dl::kOpenWorkFile : dl::kCreateFile, 0, "OPEN WORK FILE FAIL : " + work.string());
    const int rc = Transfer(*request, out, *size, start, url);
    out.close();
    if (rc != dl::kOk) return rc;
    return MoveWorkFile(work, file);
}

}  // namespace kl
