// CNet: the launcher's view of the shared transfer core: its callbacks,
// percent rule, refusal code and recorded texts.
#include "CNet.h"

#include "klcore/KLLog.h"
#include "klcore/KLSettings.h"
#include "klpatch/PatchCommon.h"
#include "plat/errors.h"

namespace kl {

namespace {

std::string ResponseText(const std::string& info) {
    return info.empty() ? std::string("InternetGetLastResponseInfo() FAIL") : info;
}

}  // namespace

int CNet::Fail(const sxdl::NetFault& fault) {
    using sxdl::NetStep;
    int code = 0;
    uint32_t system = 0;
    std::string text;
    const std::string& url = fault.url;
    switch (fault.step) {
        case NetStep::kBadUrl: code = dl::kBadUrl; text = "INVALID URL : " + url; break;
        case NetStep::kNoObjectPath: code = dl::kBadUrl; text = "NO OBJECT PATH : " + url; break;
        case NetStep::kRefused:
            WriteLog("[ERROR] Refused download of %s: %s", url.c_str(), fault.detail.c_str());
            code = dl::kUntrusted;
            system = fault.system;
            text = "UNTRUSTED URL : " + url + " (" + fault.detail + ")";
            break;
        case NetStep::kWrongMode: code = dl::kWrongMode; text = ftp_ ? "NOT FTP MODE" : "NOT HTTP MODE"; break;
        case NetStep::kConnect: code = dl::kConnect; text = "ERROR CODE : [0], ERROR MSG : [no server]"; break;
        case NetStep::kOpenUrl:
            code = dl::kOpenUrl;
            system = fault.system;
            text = ResponseText(fault.detail);
            break;
        case NetStep::kOpenStatus:
            code = dl::kOpenUrl;
            text = "HTTP STATUS " + std::to_string(fault.status) + " : " + url;
            break;
        case NetStep::kNoLength:
            code = dl::kNoLength;
            system = fault.system;
            text = (ftp_ ? "NO FILE SIZE : " : "NO CONTENT LENGTH : ") + url;
            break;
        case NetStep::kCreateFile: code = dl::kCreateFile; text = "CREATE FILE FAIL : " + fault.detail; break;
        case NetStep::kRecreateFile:
            code = dl::kCreateFile;
            text = "CREATE FILE FAIL TO DOWNLOAD FROM FRONT OF FILE BECAUSE OF HTTP REQUEST RESULT(STATUS) CODE 416";
            break;
        case NetStep::kOpenWorkFile: code = dl::kOpenWorkFile; text = "OPEN WORK FILE FAIL : " + fault.detail; break;
        case NetStep::kSeek: code = dl::kSeek; text = "SEEK FAIL : " + fault.detail; break;
        case NetStep::kRead: code = dl::kRead; system = fault.system; text = fault.detail; break;
        case NetStep::kWrite: code = dl::kWrite; text = "FAIL TO WRITE RECEIVED DATA ON FILE"; break;
        case NetStep::kSend: code = dl::kSend; system = fault.system; text = ResponseText(fault.detail); break;
        case NetStep::kStatus:
            code = dl::kSend;
            text = "HTTP REQUEST SUCCESS BUT RESULT(STATUS) CODE IS NOT HTTP_STATUS_OK(200)";
            break;
        case NetStep::kQuery: code = dl::kQuery; system = fault.system; text = "NO CONTENT LENGTH : " + url; break;
        case NetStep::kNoLastModified: code = dl::kNoLastModified; text = "NO LAST-MODIFIED : " + url; break;
        case NetStep::kFtpSize: code = dl::kFtpCommand; system = fault.system; text = "FTP COMMAND [SIZE] FAIL"; break;
        case NetStep::kFtpRest: code = dl::kFtpCommand; system = fault.system; text = "FTP COMMAND [REST] FAIL"; break;
        case NetStep::kFtpRetr: code = dl::kFtpCommand; system = fault.system; text = "FTP COMMAND [RETR] FAIL"; break;
        case NetStep::kMoveFailed: code = dl::kMoveFailed; text = "MOVE FILE FAIL : " + fault.detail; break;
        case NetStep::kBound:
            // No room on the disk is a write that cannot be done; a body past
            // its size, a read that must stop.
            code = fault.system == plat::err::kDiskFull ? dl::kWrite : dl::kRead;
            system = fault.system;
            text = "BODY REFUSED : " + url + " (" + fault.detail + ")";
            break;
    }
    klpatch::RecordPatchError(code, static_cast<int32_t>(system), "%s", text.c_str());
    return code;
}

void CNet::Progress(const std::string&, uint64_t total, uint64_t done, int32_t) {
    if (byteProgress_) byteProgress_(total, done);
    const int percent = DownloadPercent(total, done);
    if (percent != lastPercent_) {
        lastPercent_ = percent;
        if (percentProgress_) percentProgress_(percent);
    }
}

void CNet::Begin(bool ftp) {
    ftp_ = ftp;
    lastPercent_ = -1;
}

int CNet::Open(const std::string& agent) {
    const plat::fetch::Policy policy = ScriptPolicy();
    core_.SetPolicy(&policy);
    core_.Open(agent);
    return dl::kOk;
}

int CNet::Connect(const std::string& agent, const std::string& server, const std::string& user,
                  const std::string& password, uint16_t port, bool ftp) {
    const plat::fetch::Policy policy = ScriptPolicy();
    core_.SetPolicy(&policy);
    return core_.Connect(agent, server, user, password, port, ftp);
}

int CNet::DownloadUrl(const std::string& localPath, const std::string& url, int) {
    Begin(false);
    return core_.DownloadWhole(localPath, url);
}

int CNet::DownloadSmallFile(const std::string& localPath, const std::string& url) {
    Begin(false);
    return core_.DownloadWhole(localPath, url, sxdl::NetCore::SmallFile());
}

int CNet::DownloadHttpResume(const std::string& localPath, const std::string& url, int) {
    Begin(false);
    return core_.DownloadHttpResume(localPath, url);
}

int CNet::DownloadFtp(const std::string& localPath, const std::string& url, int) {
    Begin(true);
    return core_.DownloadFtp(localPath, url);
}

int CNet::DownloadFtpResume(const std::string& localPath, const std::string& url, int) {
    Begin(true);
    return core_.DownloadFtpResume(localPath, url);
}

}  // namespace kl
