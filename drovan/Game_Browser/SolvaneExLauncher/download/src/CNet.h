// CNet: I_Download over the platform's inet service (HTTP, HTTPS, FTP).
#pragma once

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "plat/inet.h"
#include "sxdl/Download.h"

namespace sxdl {

class CNet final : public I_Download {
public:
    CNet() = default;
    ~CNet() override { CloseAll(); }

    int StartUpload(const char*, const char*) override { return 0; }
    void GetUploadStatus(const char*, int64_t* uploaded, int32_t* rate) override;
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
    void Disconnect() override { CloseAll(); }
    int ConnectHttp(const char* agent, const char* server, const char* user, const char* password,
                    uint16_t port) override {
        return Open(agent, server, user, password, port, false);
    }
    int DownloadHttp(const char* localPath, const char* url, int flags) override;
    void DisconnectHttp() override { CloseAll(); }
    int ConnectFtp(const char* agent, const char* server, const char* user, const char* password,
                   uint16_t port) override {
        return Open(agent, server, user, password, port, true);
    }
    int DownloadFtp(const char* localPath, const char* url, int flags) override;
    void DisconnectFtp() override { CloseAll(); }
    int ConnectFtp2(const char* agent, const char* server, const char* user, const char* password,
                    uint16_t port) override {
        return Open(agent, server, user, password, port, true);
    }
    int DownloadFtpResume(const char* localPath, const char* url, int flags) override;
    void DisconnectFtp2() override { CloseAll(); }
    void Release() override { delete this; }

    void SetPolicy(const plat::fetch::Policy* policy) {
        if (policy) policy_ = *policy;
        else policy_.reset();
    }

private:
    // False (with the refusal recorded) when a policy is set and refuses url.
    bool Permitted(const std::string& url) const;
    void Guard(plat::inet::Request& request) const {
        if (policy_) plat::fetch::Apply(request, *policy_);
    }

    int Open(const char* agent, const char* server, const char* user, const char* password, uint16_t port,
             bool ftp);
    void CloseAll();
    std::unique_ptr<plat::inet::Request> MakeRequest(const std::string& url, const char* verb) const;
    void Progress(const std::string& name, uint64_t total, uint64_t done, int32_t rate);
    int Transfer(plat::inet::Request& request, std::ofstream& out, uint64_t total, uint64_t received,
                 const std::string& name);

    std::unique_ptr<plat::inet::Session> session_;
    plat::inet::Endpoint endpoint_;
    int mode_ = 0;  // 0 closed, 1 HTTP, 2 FTP
    int lastPercent_ = 0;
    CancelQuery cancel_ = nullptr;
    PauseQuery pause_ = nullptr;  // kept only
    ProgressCallback progress_ = nullptr;
    ProgressDetailCallback detail_ = nullptr;
    PercentCallback percent_ = nullptr;
    MessageCallback message_ = nullptr;  // kept only
    std::optional<plat::fetch::Policy> policy_;
};

}  // namespace sxdl
