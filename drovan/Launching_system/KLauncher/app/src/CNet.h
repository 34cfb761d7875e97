// CNet: the launcher's I_Download over the shared HTTP/FTP transfer core
// (HTTP, HTTPS, FTP). What it fetches is run or applied (installers, update
// lists and files), so every URL and redirect hop goes through the
// launcher's fetch policy (kl::ScriptPolicy: "ScriptHosts", https unless
// "AllowPlainHttp", "CAFile"), read at Open and Connect; a refusal answers
// dl::kUntrusted. The callbacks, the percent rule and the recorded texts are
// the launcher's own.
#pragma once

#include "klapp/Download.h"
#include "sxdl/NetCore.h"

namespace kl {

class CNet : public I_Download, private sxdl::NetCore::Sink {
public:
    CNet() : core_(*this, sxdl::NetCore::Rules{/*escape=*/false, /*nameByUrl=*/true}) {
        // Nothing is trusted before Open or Connect reads the policy.
        const plat::fetch::Policy none;
        core_.SetPolicy(&none);
    }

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
    void Close() override { core_.Close(); }
    int ConnectHttp(const std::string& agent, const std::string& server, const std::string& user,
                    const std::string& password, uint16_t port) override {
        return Connect(agent, server, user, password, port, false);
    }
    int DownloadHttpResume(const std::string& localPath, const std::string& url, int reserved) override;
    void CloseHttp() override { core_.Close(); }
    int ConnectFtp(const std::string& agent, const std::string& server, const std::string& user,
                   const std::string& password, uint16_t port) override {
        return Connect(agent, server, user, password, port, true);
    }
    int DownloadFtp(const std::string& localPath, const std::string& url, int reserved) override;
    void CloseFtp() override { core_.Close(); }
    int ConnectFtp2(const std::string& agent, const std::string& server, const std::string& user,
                    const std::string& password, uint16_t port) override {
        return Connect(agent, server, user, password, port, true);
    }
    int DownloadFtpResume(const std::string& localPath, const std::string& url, int reserved) override;
    void CloseFtp2() override { core_.Close(); }
    void Release() override { delete this; }

    int Mode() const { return core_.Mode(); }
    // DownloadUrl of a list, document or configuration file.
    int DownloadSmallFile(const std::string& localPath, const std::string& url);

private:
    ~CNet() override = default;
    int Connect(const std::string& agent, const std::string& server, const std::string& user,
                const std::string& password, uint16_t port, bool ftp);
    // Before every download: the percent starts unknown, so its first
    // report (0) is passed on.
    void Begin(bool ftp);

    // sxdl::NetCore::Sink
    void Progress(const std::string& name, uint64_t total, uint64_t done, int32_t rate) override;
    bool Cancelled() override { return cancel_ && cancel_() == 1; }
    int Fail(const sxdl::NetFault& fault) override;

    sxdl::NetCore core_;
    bool ftp_ = false;  // the running download is an FTP one (for the texts)
    int lastPercent_ = -1;
    CancelQuery cancel_;
    ByteProgress byteProgress_;
    PercentProgress percentProgress_;
};

}  // namespace kl
