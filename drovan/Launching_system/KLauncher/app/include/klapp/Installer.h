// CKLInstaller: fetches the game's installer (or a package ending with one)
// from the script's install URLs, runs it from the shared download folder
// and watches it until its window has come and gone, then writes the
// script's install registry values.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "klapp/Download.h"
#include "klapp/LauncherHost.h"
#include "klcore/KLUtil.h"

class CKLArgParser;

namespace kl {

// The longest the installer's watch waits (minutes), a launcher setting.
inline constexpr char kInstallerWatchValue[] = "InstallerWatchMinutes";
inline constexpr uint32_t kDefaultInstallerWatchMinutes = 60;

class CKLInstaller : public CPonActionInvoker, public IRunnable {
public:
    CKLInstaller(CKLArgParser* parser, ILauncherHost* host);
    ~CKLInstaller() override;

    void run() override;
    // 0, or the launcher has been told to end (the host's Terminate).
    int CreateDownloader();
    int DownloadInstaller(const std::string& url, const std::string& localPath);
    void RunInstaller(const std::string& programPath);
    // The URL's file name (its path's last part, without query) and its
    // place in the shared download folder; false when the name is not a
    // plain file name.
    bool LocalPathOf(const std::string& url, std::string* name, std::string* localPath) const;

    // The watch: looks every `pollMs`, gives up after `limitMs` (tests).
    void SetWatchTiming(uint32_t pollMs, uint32_t limitMs) {
        pollMs_ = pollMs;
        limitMs_ = limitMs;
    }
    uint32_t WatchedProcess() const { return watchedPid_; }

private:
    bool Stopped() const { return stopped_; }
    void Fatal(int code);

    CKLArgParser* parser_;
    ILauncherHost* host_;
    I_Download* downloader_ = nullptr;
    std::mutex lock_;  // handed to the downloader factory
    std::string installerName_;
    uint32_t startedPid_ = 0;
    uint32_t watchedPid_ = 0;
    bool windowSeen_ = false;
    bool stopped_ = false;
    uint32_t pollMs_ = 400;
    uint32_t limitMs_;
};

}  // namespace kl
