// CNet: I_Download over the platform's inet service (HTTP, HTTPS, FTP).
// What it fetches is run or applied (installers, update lists and files), so
// every URL and redirect hop goes through the launcher's fetch policy
// (kl::ScriptPolicy: "ScriptHosts", https unless "AllowPlainHttp", "CAFile").
#pragma once

#include <fstream>
#include <memory>

#include "klapp/Download.h"
#include "plat/checkedfetch.h"
#include "plat/inet.h"

namespace kl {

class CNet : public I_Download {
public:
    CNet();

    int StartUpload(const std::string&, const std::string&) override { return 0; }
    void FinishUpload(const std::string&, uint64_t*, uint32_t*) override {}
    void StopUpload(const std::string&) override {}
    void SetOption(int, int) override {}
    void SetText(int, const char*) override {}
    void SetCancelQuery(CancelQuery query) override { cancel_ = std::move(query); }
    void SetByteProgress(ByteProgress progress) override { byteProgress_ = std::move(progress); }
    void SetPercentProgress(PercentProgress progress) override { percentProgress_ = std::move(progress); }
    void SetReportCallback(ReportCallback) override {}
    void SetInitCompleteHook(InitCompleteHook) override {}
    int Open(const std::string& agent) override;
    int DownloadUrl(const std::string& localPath, const std::string& url, int reserved) override;
    void Close() override { CloseAll(); }
    int ConnectHttp(const std::string& agent, const std::string& server, const std::string& user,
                    const std::string& password, uint16_t port) override {
        return Connect(agent, server, user, password, port, false);
    }
    int DownloadHttpResume(const std::string& localPath, const std::string& url, int reserved) override;
    void CloseHttp() override { CloseAll(); }
    int ConnectFtp(const std::string& agent, const std::string& server, const std::string& user,
                   const std::string& password, uint16_t port) override {
        return Connect(agent, server, user, password, port, true);
    }
    int DownloadFtp(const std::string& localPath, const std::string& url, int reserved) override;
    void CloseFtp() override { CloseAll(); }
    int ConnectFtp2(const std::string& agent, const std::string& server, const std::string& user,
                    const std::string& password, uint16_t port) override {
        return Connect(agent, server, user, password, port, true);
    }
    int DownloadFtpResume(const std::string& localPath, const std::string& url, int reserved) override;
    void CloseFtp2() override { CloseAll(); }
    void Release() override { delete this; }

    int Mode() const { return mode_; }

private:
    ~CNet() override;
    int Connect(const std::string& agent, const std::string& server, const std::string& user,
                const std::string& password, uint16_t port, bool ftp);
    void CloseAll();
    std::unique_ptr<plat::inet::Request> MakeRequest(const std::string& url, const std::string& verb) const;
    // Whether the URL may be fetched under the launcher's fetch policy; a
    // refusal is logged and recorded (*code dl::kUntrusted).
    bool Trusted(const std::string& url, int* code) const;
    // The result of a failed Send: dl::kUntrusted for a refused redirect hop,
    // else fallback (recorded as the callers do).
    int SendFailure(const plat::inet::Request& request, const std::string& url, int fallback,
                    const std::string& text) const;
    void Report(uint64_t total, uint64_t received);
    int Transfer(plat::inet::Request& request, std::ofstream& out, uint64_t total, uint64_t received,
                 const std::string& url);

    std::unique_ptr<plat::inet::Session> session_;
    plat::fetch::Policy policy_;  // read at Open / Connect
    plat::inet::Endpoint endpoint_;
    int mode_ = 0;
    int lastPercent_ = -1;
    CancelQuery cancel_;
    ByteProgress byteProgress_;
    PercentProgress percentProgress_;
};

}  // namespace kl
