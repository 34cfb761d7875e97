// CNet: the interface's view of the shared transfer core: its callbacks,
// percent rule, result codes and recorded texts.
#include "CNet.h"

#include "klpatch/PatchCommon.h"
#include "plat/errors.h"

namespace sxdl {

namespace {

std::string Str(const char* text) { return text ? text : ""; }

std::string ServerResponse(const std::string& info) {
    if (info.empty()) return "InternetGetLastResponseInfo() FAIL";
    return "ERROR CODE : [0], ERROR MSG : [" + info + "]";
}

}  // namespace

int CNet::Fail(const NetFault& fault) {
    int code = 0;
    uint32_t system = fault.system;
    std::string text;
    switch (fault.step) {
        case NetStep::kBadUrl:
        case NetStep::kNoObjectPath: code = rc::kBadUrl; system = 0; break;
        case NetStep::kRefused:
            code = rc::kBadUrl;
            text = "URL REFUSED : [" + fault.url + "], " + fault.detail;
            break;
        case NetStep::kWrongMode: code = rc::kWrongMode; break;
        case NetStep::kConnect: code = rc::kConnect; text = ServerResponse(fault.detail); break;
        case NetStep::kOpenUrl: code = rc::kOpenUrl; system = 0; text = ServerResponse(fault.detail); break;
        case NetStep::kOpenStatus:
            // The status is the whole cause of a refused request ("404").
            code = rc::kOpenUrl;
            text = "HTTP STATUS " + std::to_string(fault.status) + " : [" + fault.url + "]";
            break;
        case NetStep::kNoLength:
            code = rc::kNoLength;
            system = 0;
            text = "NO CONTENT LENGTH OR FTP SIZE : [" + fault.url + "]";
            break;
        case NetStep::kCreateFile: code = rc::kCreateFile; break;
        case NetStep::kRecreateFile:
            code = rc::kCreateFile;
            text = "CREATE FILE FAIL TO DOWNLOAD FROM FRONT OF FILE BECAUSE OF HTTP REQUEST RESULT(STATUS) CODE 416";
            break;
        case NetStep::kOpenWorkFile: code = rc::kOpenWorkFile; break;
        case NetStep::kSeek: code = rc::kSeek; break;
        case NetStep::kRead: code = rc::kRead; text = fault.detail; break;
        case NetStep::kWrite: code = rc::kWrite; text = "FAIL TO WRITE RECEIVED DATA ON FILE"; break;
        case NetStep::kSend: code = rc::kSend; break;
        case NetStep::kStatus:
            code = rc::kSend;
            text = "HTTP REQUEST SUCCESS BUT RESULT(STATUS) CODE IS NOT HTTP_STATUS_OK(200)";
            break;
        case NetStep::kQuery: code = rc::kQuery; break;
        case NetStep::kNoLastModified: code = rc::kNoLastModified; break;
        case NetStep::kFtpSize: code = rc::kFtpCommand; system = 0; break;
        case NetStep::kFtpRest: code = rc::kFtpCommand; text = "FTP COMMAND [REST] FAIL"; break;
        case NetStep::kFtpRetr: code = rc::kFtpCommand; text = "FTP COMMAND [RETR] FAIL"; break;
        case NetStep::kMoveFailed: code = rc::kMoveFailed; break;
        case NetStep::kBound:
            // No room on the disk is a write that cannot be done; a body past
            // its size, a read that must stop.
            code = fault.system == plat::err::kDiskFull ? rc::kWrite : rc::kRead;
            text = "BODY REFUSED : [" + fault.url + "], " + fault.detail;
            break;
    }
    klpatch::RecordPatchError(code, static_cast<int32_t>(system), "%s", text.c_str());
    return code;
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

void CNet::GetUploadStatus(const char*, int64_t* uploaded, int32_t* rate) {
    if (uploaded) *uploaded = 0;
    if (rate) *rate = 0;
}

int CNet::Connect(const char* agent) {
    core_.Open(Str(agent));
    return rc::kOk;
}

int CNet::Open(const char* agent, const char* server, const char* user, const char* password, uint16_t port,
               bool ftp) {
    return core_.Connect(Str(agent), Str(server), Str(user), Str(password), port, ftp);
}

int CNet::NoUrl() {
    NetFault fault{};
    fault.step = NetStep::kBadUrl;
    return Fail(fault);
}

// Every download starts its percent from 0, so the first report of 0 is
// not passed on.
int CNet::Download(const char* localPath, const char* url, int) {
    lastPercent_ = 0;
    if (!url) return NoUrl();
    return core_.DownloadWhole(Str(localPath), url);
}

int CNet::DownloadSmallFile(const char* localPath, const char* url) {
    lastPercent_ = 0;
    if (!url) return NoUrl();
    return core_.DownloadWhole(Str(localPath), url, NetCore::SmallFile());
}

int CNet::DownloadHttp(const char* localPath, const char* url, int) {
    lastPercent_ = 0;
    if (!url) return NoUrl();
    return core_.DownloadHttpResume(Str(localPath), url);
}

int CNet::DownloadFtp(const char* localPath, const char* url, int) {
    lastPercent_ = 0;
    if (!url) return NoUrl();
    return core_.DownloadFtp(Str(localPath), url);
}

int CNet::DownloadFtpResume(const char* localPath, const char* url, int) {
    lastPercent_ = 0;
    if (!url) return NoUrl();
    return core_.DownloadFtpResume(Str(localPath), url);
}

}  // namespace sxdl
