// CNet: I_Download over the shared HTTP/FTP transfer core (HTTP, HTTPS, FTP).
// It keeps the plain-function callbacks, the percent rule and the result
// codes and texts of this interface.
#pragma once

#include <string>

#include "sxdl/Download.h"
#include "sxdl/NetCore.h"

namespace sxdl {

class CNet final : public I_Download, private NetCore::Sink {
public:
    CNet() : core_(*this, NetCore::Rules{/*escape=*/true, /*nameByUrl=*/false, /*cancelWhileWaiting=*/true}) {}
    ~CNet() override = default;

    int StartUpload(const char*, const char*) override { return 0; }
    void GetUploadStatus(const char* name, int64_t* uploaded, int32_t* rate) override;
    void StopUpload(const char*) override {}
    void SetOptionPair(int, int, int) override {}
    void SetOption(int, int) override {}
    void SetText(int, const char*) override {}
    void QueryValue(int, int32_t*) override {}
    void QueryText(int, const char**) override {}
    void SetCancelQuery(CancelQuery query) override { cancel_ = query; }
    void SetPauseQuery(PauseQuery query) override { pause_ = query; }
    void SetProgressCallback(ProgressCallback callback) override { progress_ = callback; }
    void SetProgressDetailCallback(ProgressDetailCallback callback) override { detail_ = callback; }
    void SetPercentCallback(PercentCallback callback) override { percent_ = callback; }
    void SetUploadProgressCallback(UploadProgressCallback) override {}
    void SetInitCompleteCallback(InitCompleteCallback) override {}
    void SetMessageCallback(MessageCallback callback) override { message_ = callback; }
    void SetPeerStatusCallback(PeerStatusCallback) override {}
    int Connect(const char* agent) override;
    int Download(const char* localPath, const char* url, int flags) override;
    void Disconnect() override { core_.Close(); }
    int ConnectHttp(const char* agent, const char* server, const char* user, const char* password,
                    uint16_t port) override {
        return Open(agent, server, user, password, port, false);
    }
    int DownloadHttp(const char* localPath, const char* url, int flags) override;
    void DisconnectHttp() override { core_.Close(); }
    int ConnectFtp(const char* agent, const char* server, const char* user, const char* password,
                   uint16_t port) override {
        return Open(agent, server, user, password, port, true);
    }
    int DownloadFtp(const char* localPath, const char* url, int flags) override;
    void DisconnectFtp() override { core_.Close(); }
    int ConnectFtp2(const char* agent, const char* server, const char* user, const char* password,
                    uint16_t port) override {
        return Open(agent, server, user, password, port, true);
    }
    int DownloadFtpResume(const char* localPath, const char* url, int flags) override;
    void DisconnectFtp2() override { core_.Close(); }
    void Release() override { delete this; }

    void SetPolicy(const plat::fetch::Policy* policy) { core_.SetPolicy(policy); }
    // Download (operation 18) of a list, document or configuration file.
    int DownloadSmallFile(const char* localPath, const char* url);

private:
    // NetCore::Sink
    void Progress(const std::string& name, uint64_t total, uint64_t done, int32_t rate) override;
    bool Cancelled() override { return cancel_ && cancel_() == 1; }
    int Fail(const NetFault& fault) override;

    int NoUrl();
    int Open(const char* agent, const char* server, const char* user, const char* password, uint16_t port,
             bool ftp);

    NetCore core_;
    int lastPercent_ = 0;
    CancelQuery cancel_ = nullptr;
    PauseQuery pause_ = nullptr;  // kept only
    ProgressCallback progress_ = nullptr;
    ProgressDetailCallback detail_ = nullptr;
    PercentCallback percent_ = nullptr;
    MessageCallback message_ = nullptr;  // kept only
};

}  // namespace sxdl
