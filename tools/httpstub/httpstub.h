// Loopback test servers for the HTTP/FTP clients:
//  - httpstub::Server, a scripted HTTP/1.1 server on 127.0.0.1 (ephemeral
//    port) whose answers can misbehave on purpose, recording every request;
//  - httpstub::Nginx, Debian's nginx serving a folder (the CDN stand-in where
//    throughput matters), run in the foreground from a temp config;
//    httpstub::TlsNginx, the same over https with a throw-away CA;
//  - httpstub::FtpServer, pyftpdlib serving a folder.
// Everything listens on 127.0.0.1 only and stops with its object.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "heldport.h"

namespace httpstub {

// Byte i of a generated body (the same on server and in checks).
inline char PatternByte(uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 251) % 26); }
std::string PatternBytes(uint64_t first, uint64_t count);

enum class RangeMode {
    kHonour,      // 206 with the asked range, 416 past the end
    kIgnore,      // 200 with the whole body
    kWrongStart,  // 206 that starts at byte 0 whatever was asked
    kAlways416,   // 416 to every range request
};

// What the server answers on one path. Delays of -1 mean "until the server stops".
struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // First header of that name (case-insensitive), empty when absent.
    std::string Header(const std::string& name) const;
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<uint64_t> generatedSize;  // body of PatternBytes instead of body
    RangeMode ranges = RangeMode::kHonour;
    std::string lastModified;               // Last-Modified value; empty: none
    std::vector<std::string> setCookies;    // one Set-Cookie header each
    bool contentLength = true;              // send Content-Length
    int stallBeforeHeaderMs = 0;            // wait before answering
    int64_t stallAfterBytes = -1;           // send this many body bytes, then stall until stop
    int64_t dropAfterBytes = -1;            // send this many body bytes, then close
    std::string location;                   // Location header (for 3xx)
    // Called on the server's thread before the answer is sent; it may block
    // (a test holding a download), but must return before the server stops.
    std::function<void(const RecordedRequest&)> beforeAnswer;
};

// An answer whose Content-Length is 1 GiB more than the disk of `folder` has
// free, closed after 1 MiB of body: a client must refuse it before its first
// byte, and one that does not still never fills the disk.
Reply PastTheFreeSpaceOf(const std::filesystem::path& folder);


class Server {
public:
    Server();  // listens at once; throws std::runtime_error when it cannot
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t port() const { return port_; }
    std::string Url(const std::string& path) const;

    // Answer for a path (the target without its query). Unknown paths get 404.
    void Route(const std::string& path, Reply reply);
    // Answers for a path in turn, one per request; the last one then stays
    // (as if given to Route). A later Route replaces the whole sequence.
    void RouteSequence(const std::string& path, std::vector<Reply> replies);
    std::vector<RecordedRequest> Requests() const;
    std::vector<RecordedRequest> RequestsFor(const std::string& path) const;

    void Stop();

private:
    void AcceptLoop();
    void Serve(int fd);
    bool Wait(int ms);  // false once stopping

    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex lock_;
    std::condition_variable stopCv_;
    bool stopping_ = false;                      // guarded by lock_
    std::map<std::string, Reply> routes_;        // guarded by lock_
    std::map<std::string, std::deque<Reply>> sequences_;  // guarded by lock_
    std::vector<RecordedRequest> requests_;      // guarded by lock_
    std::vector<std::thread> workers_;           // guarded by lock_
    std::vector<int> openFds_;                   // guarded by lock_
};

// How a Child starts: where its standard streams go and what it inherits.
struct ChildOptions {
    bool captureStdout = false;            // stdout readable by ReadLine
    bool pipeStdin = false;                // stdin from a pipe that Stop (or CloseStdin) closes
    int stdinFd = -1;                      // otherwise stdin from this descriptor, if any
    std::string stdoutFile;                // otherwise stdout into this file (truncated), if set
    std::string stderrFile;                // stderr into this file (truncated), if set
    std::vector<std::string> environment;  // "NAME=value" items over this process's environment
    int inheritFd = -1;                    // a descriptor left open across exec
};

// A child process running in the foreground, stopped with the object.
// The child gets SIGKILL when the thread that started it ends (the kernel's
// parent-death signal), so a test killed by a time-out or a signal leaves no
// server behind; start children from the thread that owns them (a test's
// own thread), not from a short-lived worker.
class Child {
public:
    Child() = default;
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Starts argv (argv[0] a path, or a name looked up with FindProgram).
    bool Start(const std::vector<std::string>& argv, const ChildOptions& options);
    bool Start(const std::vector<std::string>& argv, bool captureStdout, bool pipeStdin) {
        ChildOptions options;
        options.captureStdout = captureStdout;
        options.pipeStdin = pipeStdin;
        return Start(argv, options);
    }
    std::optional<std::string> ReadLine(int timeoutMs);
    bool Running();
    // Waits up to timeoutMs for the child to end; its wait status, or
    // nullopt while it still runs (or when none was started).
    std::optional<int> Wait(int timeoutMs);
    void CloseStdin();
    // Closes stdin, asks the child to end (SIGTERM) and forces it after 5 s.
    void Stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    int stdinFd_ = -1;
    std::string pending_;
};

// Path of a program on PATH (or the usual system folders), empty when missing.
std::string FindProgram(const std::string& name);

// A loopback port where nothing listens, for as long as the object lives:
// it holds the port bound without listening, so a connect there is refused
// and no other program on the machine can take the port meanwhile.
using ClosedPort = pelmora::test::HeldPort;

// Runs a program to its end; its exit code, or -1 when it could not run.
int RunProgram(const std::vector<std::string>& argv);

// A throw-away certificate authority made with the openssl program, and a
// server certificate it signed for "localhost" and 127.0.0.1: what a test
// trusts through a CA file instead of the system store.
class TestCa {
public:
    // Writes ca.pem, server.pem and server.key into dir; false with a
    // reason when openssl is missing (missing() is then true) or fails.
    bool Make(const std::filesystem::path& dir, std::string* error);
    std::filesystem::path caFile() const { return dir_ / "ca.pem"; }
    std::filesystem::path certFile() const { return dir_ / "server.pem"; }
    std::filesystem::path keyFile() const { return dir_ / "server.key"; }
    bool missing() const { return missing_; }

private:
    std::filesystem::path dir_;
    bool missing_ = false;
};

struct NginxOptions {
    // Serve https with this certificate and key (both set) instead of http.
    std::filesystem::path certFile;
    std::filesystem::path keyFile;
    // Exact paths answered with a 302 to the given Location.
    std::vector<std::pair<std::string, std::string>> redirects;
};

class Nginx {
public:
    // Serves root on 127.0.0.1; false with a reason when nginx is missing
    // (missing() is then true) or does not come up.
    bool Start(const std::filesystem::path& root, std::string* error, const NginxOptions& options = {});
    uint16_t port() const { return port_; }
    // "http://127.0.0.1:port/path", https when serving TLS; host picks
    // another name for the same server (e.g. "localhost").
    std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const;
    bool missing() const { return missing_; }
    pid_t pid() const { return child_.pid(); }
    void Stop();
    ~Nginx();

private:
    std::filesystem::path dir_;
    std::optional<pelmora::test::HeldPort> held_;  // the port, ours while nginx listens there
    Child child_;
    uint16_t port_ = 0;
    bool missing_ = false;
    bool tls_ = false;
};

// nginx over https with the certificate of a throw-away TestCa made for it:
// the per-test portal whose CA a test trusts through a CA file.
class TlsNginx {
public:
    // Makes the CA in caDir, then serves root over https (options' certFile
    // and keyFile are set here; its redirects are kept). False with a reason;
    // missing() then tells that openssl or nginx is not installed (a test
    // skips) rather than that the start failed.
    bool Start(const std::filesystem::path& caDir, const std::filesystem::path& root, std::string* error,
               NginxOptions options = {});
    bool missing() const { return missing_; }
    std::filesystem::path caFile() const { return ca_.caFile(); }
    const TestCa& ca() const { return ca_; }
    Nginx& nginx() { return nginx_; }
    const Nginx& nginx() const { return nginx_; }
    uint16_t port() const { return nginx_.port(); }
    std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return nginx_.Url(path, host);
    }
    pid_t pid() const { return nginx_.pid(); }
    void Stop() { nginx_.Stop(); }

private:
    TestCa ca_;
    Nginx nginx_;
    bool missing_ = false;
};

class FtpServer {
public:
    // Serves root read-only on 127.0.0.1 to anonymous and to user/password.
    bool Start(const std::filesystem::path& root, std::string* error);
    uint16_t port() const { return port_; }
    std::string Url(const std::string& path) const;
    bool missing() const { return missing_; }
    pid_t pid() const { return child_.pid(); }
    void Stop() { child_.Stop(); }
    static constexpr const char* kUser = "tester";
    static constexpr const char* kPassword = "loopback";

private:
    Child child_;
    uint16_t port_ = 0;
    bool missing_ = false;
};

}  // namespace httpstub
