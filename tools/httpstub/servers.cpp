// Child-process test servers: nginx (CDN stand-in) and pyftpdlib (FTP).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "httpstub.h"

extern char** environ;

namespace httpstub {

namespace {

#ifndef HTTPSTUB_SOURCE_DIR
#define HTTPSTUB_SOURCE_DIR "."
#endif

bool CanConnect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::string FindProgram(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/usr/bin:/sbin:/bin";
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find(':', pos);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(pos, end - pos);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        pos = end + 1;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Child

namespace {

void CloseIfOpen(int* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

// In the forked child: only async-signal-safe calls until exec. A failure
// is written as errno to `report` (close-on-exec, so the parent reads
// nothing once exec succeeded).
[[noreturn]] void ExecChild(pid_t parent, const char* program, char* const* argv, char* const* envp,
                            const ChildOptions& options, int outWrite, int inRead, int report) {
    auto fail = [&] {
        int e = errno;
        (void)!::write(report, &e, sizeof(e));
        ::_exit(127);
    };
    // SIGKILL when the starting thread ends; if it ended already, stop here.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (inRead >= 0 && ::dup2(inRead, 0) < 0) fail();
    if (inRead < 0 && options.stdinFd >= 0 && ::dup2(options.stdinFd, 0) < 0) fail();
    if (outWrite >= 0 && ::dup2(outWrite, 1) < 0) fail();
    if (outWrite < 0 && !options.stdoutFile.empty()) {
        int fd = ::open(options.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, 1) < 0) fail();
    }
    if (!options.stderrFile.empty()) {
        int fd = ::open(options.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, 2) < 0) fail();
    }
    if (options.inheritFd >= 0 && ::fcntl(options.inheritFd, F_SETFD, 0) != 0) fail();
    ::execve(program, argv, envp);
    fail();
    ::_exit(127);
}

}  // namespace

bool Child::Start(const std::vector<std::string>& argv, const ChildOptions& options) {
    Stop();
    if (argv.empty()) return false;
    // Everything the child needs is built before fork.
    std::string program = argv[0].find('/') == std::string::npos ? FindProgram(argv[0]) : argv[0];
    if (program.empty()) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env = options.environment;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string item = *e;
        std::string name = item.substr(0, item.find('=') + 1);
        bool replaced = false;
        for (const std::string& x : options.environment) replaced |= x.compare(0, name.size(), name) == 0;
        if (!replaced) env.push_back(std::move(item));
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2] = {-1, -1}, in[2] = {-1, -1}, report[2] = {-1, -1};
    bool piped = (!options.captureStdout || ::pipe2(out, O_CLOEXEC) == 0) &&
                 (!options.pipeStdin || ::pipe2(in, O_CLOEXEC) == 0) && ::pipe2(report, O_CLOEXEC) == 0;
    if (!piped) {
        for (int* fd : {&out[0], &out[1], &in[0], &in[1], &report[0], &report[1]}) CloseIfOpen(fd);
        return false;
    }
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) ExecChild(parent, program.c_str(), args.data(), envp.data(), options, out[1], in[0], report[1]);
    CloseIfOpen(&out[1]);
    CloseIfOpen(&in[0]);
    CloseIfOpen(&report[1]);
    int childErrno = 0;
    ssize_t got = -1;
    if (pid > 0) {
        do {
            got = ::read(report[0], &childErrno, sizeof(childErrno));
        } while (got < 0 && errno == EINTR);
    }
    CloseIfOpen(&report[0]);
    if (pid < 0 || got != 0) {
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        CloseIfOpen(&out[0]);
        CloseIfOpen(&in[1]);
        return false;
    }
    pid_ = pid;
    stdoutFd_ = out[0];
    stdinFd_ = in[1];
    return true;
}

std::optional<std::string> Child::ReadLine(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (stdoutFd_ < 0 || left.count() <= 0) return std::nullopt;
        pollfd p{stdoutFd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[512];
        ssize_t n = ::read(stdoutFd_, buffer, sizeof(buffer));
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

bool Child::Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::optional<int> Child::Wait(int timeoutMs) {
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Child::CloseStdin() { CloseIfOpen(&stdinFd_); }

void Child::Stop() {
    CloseStdin();
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!Wait(5000)) {  // then force
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    CloseIfOpen(&stdoutFd_);
    pending_.clear();
}

// ---------------------------------------------------------------------------
// Nginx

Nginx::~Nginx() { Stop(); }

std::string Nginx::Url(const std::string& path, const std::string& host) const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

void Nginx::Stop() {
    child_.Stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

namespace {

// A path as one quoted nginx parameter: folders with blanks (a checkout
// beneath "My Projects", a TMPDIR with a space) would split it.
std::string NginxPath(const std::filesystem::path& path) {
    std::string out = "\"";
    for (char c : path.string()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

}  // namespace

bool Nginx::Start(const std::filesystem::path& root, std::string* error, const NginxOptions& options) {
    tls_ = !options.certFile.empty() && !options.keyFile.empty();
    std::string nginx = FindProgram("nginx");
    if (nginx.empty()) {
        missing_ = true;
        *error = "nginx is not installed (Debian package nginx)";
        return false;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "httpstub-nginx-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        *error = "cannot make a temp folder";
        return false;
    }
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "tmp");
    // The system picks the port and we keep it while nginx runs: nginx
    // listens there with address reuse, and no other program can take it
    // between the pick and nginx's bind.
    held_.emplace(pelmora::test::HeldPort::Use::kOurServer);
    port_ = held_->port();
    if (port_ == 0) {
        *error = "no loopback port could be had";
        return false;
    }
    {
        const std::filesystem::path d = dir_;
        {
            std::ofstream conf(dir_ / "nginx.conf");
            conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                 << "error_log " << NginxPath(d / "error.log") << " error;\npid " << NginxPath(d / "nginx.pid") << ";\n"
                 << "events { worker_connections 256; }\n"
                 << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
                 << "  default_type application/octet-stream;\n";
            for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
                conf << "  " << temp << "_temp_path " << NginxPath(d / "tmp" / temp) << ";\n";
            }
            conf << "  server {\n    listen 127.0.0.1:" << port_ << (tls_ ? " ssl" : "") << ";\n    root "
                 << NginxPath(root) << ";\n";
            if (tls_) {
                conf << "    ssl_certificate " << NginxPath(options.certFile) << ";\n    ssl_certificate_key "
                     << NginxPath(options.keyFile) << ";\n";
            }
            for (const auto& [path, location] : options.redirects) {
                conf << "    location = " << path << " { return 302 " << location << "; }\n";
            }
            conf << "  }\n}\n";
        }
        if (!child_.Start({nginx, "-p", d.string(), "-c", (d / "nginx.conf").string(), "-e", (d / "error.log").string()},
                          false, false)) {
            *error = "cannot start nginx";
            return false;
        }
        for (int i = 0; i < 100 && child_.Running(); ++i) {  // up to 5 s
            if (CanConnect(port_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        child_.Stop();
    }
    std::ifstream log(dir_ / "error.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    *error = "nginx did not come up: " + text;
    return false;
}

// ---------------------------------------------------------------------------
// RunProgram, TestCa

int RunProgram(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool TestCa::Make(const std::filesystem::path& dir, std::string* error) {
    std::string openssl = FindProgram("openssl");
    if (openssl.empty()) {
        missing_ = true;
        *error = "openssl is not installed (Debian package openssl)";
        return false;
    }
    dir_ = dir;
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    {
        std::ofstream ext(dir_ / "server.ext");
        ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n"
            << "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
    }
    const std::vector<std::vector<std::string>> steps = {
        {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "/ca.key", "-out", d + "/ca.pem", "-days", "30", "-subj", "/CN=Pelmora Loopback Test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {openssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=localhost"},
        {openssl, "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
         "-CAcreateserial", "-out", d + "/server.pem", "-days", "30", "-extfile", d + "/server.ext"},
    };
    for (const auto& step : steps) {
        if (RunProgram(step) != 0) {
            *error = "openssl " + step[1] + " failed";
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// FtpServer

std::string FtpServer::Url(const std::string& path) const {
    return "ftp://127.0.0.1:" + std::to_string(port_) + path;
}

bool FtpServer::Start(const std::filesystem::path& root, std::string* error) {
    // Debian's python3 carries pyftpdlib; another python3 first on PATH may not.
    std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : FindProgram("python3");
    if (python.empty()) {
        missing_ = true;
        *error = "python3 is not installed";
        return false;
    }
    std::string script = std::string(HTTPSTUB_SOURCE_DIR) + "/ftpstub.py";
    if (!child_.Start({python, script, root.string(), kUser, kPassword}, true, true)) {
        *error = "cannot start " + python;
        return false;
    }
    auto line = child_.ReadLine(15000);
    if (line && line->rfind("port=", 0) == 0) {
        port_ = static_cast<uint16_t>(std::stoi(line->substr(5)));
        return true;
    }
    if (line && line->rfind("error=", 0) == 0) {
        missing_ = true;
        *error = "pyftpdlib is not installed (Debian package python3-pyftpdlib)";
    } else {
        *error = "the FTP server did not come up";
    }
    child_.Stop();
    return false;
}

// ---------------------------------------------------------------------------
// TlsNginx

bool TlsNginx::Start(const std::filesystem::path& caDir, const std::filesystem::path& root, std::string* error,
                     NginxOptions options) {
    missing_ = false;
    if (!ca_.Make(caDir, error)) {
        missing_ = ca_.missing();
        return false;
    }
    options.certFile = ca_.certFile();
    options.keyFile = ca_.keyFile();
    if (!nginx_.Start(root, error, options)) {
        missing_ = nginx_.missing();
        return false;
    }
    return true;
}

}  // namespace httpstub
