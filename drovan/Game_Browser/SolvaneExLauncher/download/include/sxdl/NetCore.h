// NetCore: the one HTTP/FTP transfer machinery behind both CNet classes
// (this library's and the launcher's). It owns the session, the connection
// endpoint and the mode, checks URLs against an optional fetch policy (the
// first URL, the address actually asked and every redirect hop), and runs
// the four downloads: whole, resumable HTTP under a name carrying the
// server's file time, whole FTP and resumable FTP. What a caller sees of a
// download (callbacks, percent rule, result codes of refusals, error texts)
// belongs to the class over it: the core reports progress and failures to a
// Sink and returns the code the Sink gives.
//
// Every body is bounded (plat::inet::BodyBound): by the size its caller
// declares, else by the answer's length, and by the free space of its disk;
// a list, document or configuration file also by plat::inet::kSmallFileCap.
// A whole download is written under a working name beside its file and
// takes the name only once it is whole: a failed, refused or cancelled one
// leaves nothing (an older copy under the name stays as it was).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "plat/checkedfetch.h"
#include "plat/file.h"
#include "plat/inet.h"

namespace sxdl {

// The step that failed.
enum class NetStep {
    kBadUrl,          // the URL check
    kRefused,         // the fetch policy refused the URL, the address asked or a redirect hop
    kNoObjectPath,    // the URL has fewer than three "/"
    kWrongMode,       // not connected for this kind of download
    kConnect,         // no server to connect to
    kOpenUrl,         // no answer after every attempt (detail: the reason, then the server's last reply)
    kOpenStatus,      // a whole HTTP download not answered 200
    kNoLength,        // no Content-Length, or an FTP size of 0
    kCreateFile,      // the local file or a new work file cannot be created
    kRecreateFile,    // the work file cannot be started again from byte 0
    kOpenWorkFile,    // an existing work file cannot be opened
    kSeek,            // the size of an existing work file cannot be read
    kRead,            // reading failed or ended before the total (detail: the report text)
    kWrite,           // writing received data failed
    kSend,            // sending a request failed
    kStatus,          // the answer to a resumable request is not what it must be
    kQuery,           // no Content-Length after a resumable request
    kNoLastModified,  // no Last-Modified time for the work file's name
    kFtpSize,         // the SIZE command failed
    kFtpRest,         // continuing an FTP transfer at an offset failed
    kFtpRetr,         // starting an FTP transfer failed
    kMoveFailed,      // the finished work file cannot be moved onto the target
    kBound,           // the body passes its bound (detail: why; system: kBodyTooLarge or kDiskFull)
};

struct NetFault {
    NetStep step;
    uint32_t system = 0;  // the inet or system error number, 0 when none
    std::string url;      // the URL concerned
    std::string detail;   // refusal reason, server reply, file name or report text
    int status = 0;       // the HTTP status where one was read
};

class NetCore {
public:
    struct Rules {
        // Percent-encode what a URL may not hold before it is used.
        bool escape = false;
        // Progress and read failures name the URL as given; else the
        // escaped URL (whole downloads) or the object path (the others).
        bool nameByUrl = false;
        // Ask the cancel query also while a request waits for the server,
        // so a stalled answer never holds a cancelled download.
        bool cancelWhileWaiting = false;
    };

    class Sink {
    public:
        // Before the first chunk (rate 0) and after every chunk kept.
        virtual void Progress(const std::string& name, uint64_t total, uint64_t done, int32_t rate) = 0;
        // Asked after every chunk (and while a request waits, with
        // cancelWhileWaiting); true stops the transfer (result 1).
        virtual bool Cancelled() = 0;
        // Records the failure; returns the result of the operation.
        virtual int Fail(const NetFault& fault) = 0;

    protected:
        ~Sink() = default;
    };

    NetCore(Sink& sink, Rules rules) : sink_(sink), rules_(rules) {}
    ~NetCore() { Close(); }
    NetCore(const NetCore&) = delete;
    NetCore& operator=(const NetCore&) = delete;

    // A session with this agent (an open one is closed first); mode 1.
    void Open(const std::string& agent);
    // Open, then the endpoint for HTTP (mode 1) or FTP (mode 2). Without a
    // server: kConnect, and an HTTP session is closed again.
    int Connect(const std::string& agent, const std::string& server, const std::string& user,
                const std::string& password, uint16_t port, bool ftp);
    void Close();
    int Mode() const { return mode_; }

    // Null lifts the check.
    void SetPolicy(const plat::fetch::Policy* policy) {
        if (policy) policy_ = *policy;
        else policy_.reset();
    }

    // What a caller knows of a whole download's size.
    struct Limits {
        uint64_t declaredSize = 0;  // what a list declares for the file; 0 none
        uint64_t sizeCap = 0;       // plat::inet::kSmallFileCap for a list or configuration file; 0 none
    };
    static Limits SmallFile() { return Limits{0, plat::inet::kSmallFileCap}; }

    // 0, 1 when cancelled, or what the sink answered.
    int DownloadWhole(const std::string& localPath, const std::string& url) {
        return DownloadWhole(localPath, url, Limits{});
    }
    int DownloadWhole(const std::string& localPath, const std::string& url, const Limits& limits);
    int DownloadHttpResume(const std::string& localPath, const std::string& url);
    int DownloadFtp(const std::string& localPath, const std::string& url);
    int DownloadFtpResume(const std::string& localPath, const std::string& url);

private:
    int Fail(NetStep step, const std::string& url, uint32_t system = 0, std::string detail = {}, int status = 0);
    // 0 when url may be fetched, else the sink's answer to the refusal.
    int Check(const std::string& url);
    // The result of a failed Send: a refused hop, else fallback.
    int SendFailure(const plat::inet::Request& request, const std::string& url, NetStep fallback);
    void Guard(plat::inet::Request& request) const {
        if (policy_) plat::fetch::Apply(request, *policy_);
        if (rules_.cancelWhileWaiting) request.SetAbortCheck([&sink = sink_] { return sink.Cancelled(); });
    }
    std::unique_ptr<plat::inet::Request> MakeRequest(const std::string& url, const char* verb) const;
    // Moves the finished work file onto the target.
    int MoveDownloaded(const std::filesystem::path& work, const std::filesystem::path& file, const std::string& url);
    // Reads the body (total bytes, `received` of them stored already) into
    // out within its bound.
    int Transfer(plat::inet::Request& request, const plat::File& out, uint64_t total, uint64_t received,
                 const std::string& name, plat::inet::BodyBound& bound);
    // A whole download into a working name beside the file, taking the
    // file's name only when whole.
    int TransferWhole(plat::inet::Request& request, const std::filesystem::path& file, uint64_t total,
                      const std::string& url, const std::string& name, const Limits& limits);
    // Opens a resumable download's work file: appended to from offset, or
    // started again; empty with errno's code on failure.
    static plat::File OpenWork(const std::filesystem::path& work, bool append);
    // The bound of a body of `total` bytes (`stored` of them on the disk
    // already) for the file; fails the download (kBound) when it cannot start.
    int Announce(plat::inet::BodyBound& bound, uint64_t total, uint64_t stored, const std::string& url);

    Sink& sink_;
    Rules rules_;
    std::unique_ptr<plat::inet::Session> session_;
    plat::inet::Endpoint endpoint_;
    int mode_ = 0;  // 0 closed, 1 HTTP, 2 FTP
    std::optional<plat::fetch::Policy> policy_;
};

}  // namespace sxdl
