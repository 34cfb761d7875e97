#include "plat/display.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "plat/paths.h"

namespace plat::display {
namespace {

// A display on another host may take a moment to answer; one that does not
// answer in this time is taken as absent rather than hanging the start.
constexpr int kConnectWaitMs = 3000;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

// Connects a stream socket (non-blocking, bounded wait); "" or why not.
std::string Connect(int family, const sockaddr* address, socklen_t length) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::strerror(errno);
    int rc = ::connect(fd, address, length);
    int error = rc == 0 ? 0 : errno;
    if (rc != 0 && error == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        rc = ::poll(&p, 1, kConnectWaitMs);
        if (rc == 1) {
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        } else {
            error = rc == 0 ? ETIMEDOUT : errno;
        }
    }
    ::close(fd);
    return error == 0 ? std::string() : std::string(std::strerror(error));
}

// "" when a server accepts a connection at the socket path (abstract when
// `abstract`), else why not.
std::string ConnectLocal(const std::string& path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof address.sun_path) return "the socket path is too long";
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                                    (abstract ? 0 : 1));
    return Connect(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length);
}

// DISPLAY is "[host]:number[.screen]": a local server listens on
// /tmp/.X11-unix/X<number> (also in the abstract namespace), a remote one
// on TCP port 6000 + number.
std::string ProbeX(const std::string& name) {
    const size_t colon = name.rfind(':');
    if (colon == std::string::npos) return "it is not of the form [host]:number";
    const std::string host = name.substr(0, colon);
    std::string number = name.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 5) {
        return "it is not of the form [host]:number";
    }
    if (host.empty() || host == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + number;
        if (ConnectLocal(path, true).empty()) return {};
        const std::string why = ConnectLocal(path, false);
        return why.empty() ? std::string() : "no X server answers at " + path + " (" + why + ")";
    }
    if (host.front() == '/') {  // a socket path of its own
        const std::string why = ConnectLocal(host + ":" + name.substr(colon + 1), false);
        return why.empty() ? std::string() : "no X server answers at " + name + " (" + why + ")";
    }
    const int port = 6000 + std::atoi(number.c_str());
    if (port > 65535) return "its number is out of range";
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) return "cannot resolve " + host + " (" + gai_strerror(rc) + ")";
    std::string why = "no address";
    for (addrinfo* a = found; a != nullptr && !why.empty(); a = a->ai_next) {
        why = Connect(a->ai_family, a->ai_addr, a->ai_addrlen);
    }
    ::freeaddrinfo(found);
    return why.empty() ? std::string()
                       : "no X server answers at " + host + " port " + std::to_string(port) + " (" + why + ")";
}

// WAYLAND_DISPLAY names a socket in XDG_RUNTIME_DIR, or an absolute path.
std::string ProbeWayland(const std::string& name) {
    std::string path = name;
    if (path.front() != '/') {
        const std::string runtime = Env("XDG_RUNTIME_DIR");
        if (runtime.empty()) return "XDG_RUNTIME_DIR is not set";
        path = runtime + "/" + name;
    }
    const std::string why = ConnectLocal(path, false);
    return why.empty() ? std::string() : "no compositor answers at " + path + " (" + why + ")";
}

// The X server's own words when it refuses a client that brings no
// cookie: the setup answer is status 0, the length of the reason, then the
// reason at byte 8. Read only to explain why the toolkit could not open the
// display, so only local servers are asked. "" when it does not refuse.
std::string XRefusal(const std::string& name) {
    const size_t colon = name.rfind(':');
    if (colon == std::string::npos) return {};
    const std::string host = name.substr(0, colon);
    std::string number = name.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    if ((!host.empty() && host != "unix") || number.empty() ||
        number.find_first_not_of("0123456789") != std::string::npos || number.size() > 5) {
        return {};
    }
    const std::string path = "/tmp/.X11-unix/X" + number;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    std::string reason;
    // Little-endian client ('l'), protocol 11.0, no authorisation.
    const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    unsigned char head[8] = {};
    auto readAll = [fd](unsigned char* into, size_t size) {
        for (size_t got = 0; got < size;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, kConnectWaitMs) != 1) return false;
            const ssize_t n = ::read(fd, into + got, size - got);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    };
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, setup, sizeof setup, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof setup) && readAll(head, 8) &&
        head[0] == 0) {
        std::string text(head[1], '\0');
        if (readAll(reinterpret_cast<unsigned char*>(text.data()), text.size())) reason = text;
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
        if (reason.empty()) reason = "(no reason given)";
    }
    ::close(fd);
    return reason;
}

// Opens the display through the window toolkit once for the process
// (libplatform_gtk.so): a server that takes the connection may still refuse
// us (no X cookie, as under sudo or ssh), and a program must learn that at
// its start, not fall back to running unseen. True when it opened, or when
// no toolkit is built (nothing would draw either way).
bool ToolkitOpens() {
    static std::once_flag once;
    static bool opened = true;
    std::call_once(once, [] {
        Dl_info self{};
        if (::dladdr(reinterpret_cast<const void*>(&ToolkitOpens), &self) == 0 || self.dli_fname == nullptr) return;
        const std::string folder = std::string(self.dli_fname).substr(0, std::string(self.dli_fname).rfind('/') + 1);
        void* helper = ::dlopen((folder + "libplatform_gtk.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (helper == nullptr) return;
        using OpenFn = int (*)();
        auto open = reinterpret_cast<OpenFn>(::dlsym(helper, "plat_gtk_open_display"));
        if (open != nullptr) opened = open() == 1;
    });
    return opened;
}

// Why the toolkit could not open the display it was given.
std::string ToolkitProblem(const std::string& x, const std::string& wayland) {
    const std::string refusal = x.empty() ? std::string() : XRefusal(x);
    const std::string named = !x.empty() ? "\"" + x + "\" (DISPLAY)" : "\"" + wayland + "\" (WAYLAND_DISPLAY)";
    if (!refusal.empty()) {
        return "cannot open the display " + named + ": the X server refuses this program (\"" + refusal +
               "\"; its X cookie is read from XAUTHORITY, else ~/.Xauthority)";
    }
    return "cannot open the display " + named + ": the window toolkit cannot start on it";
}

}  // namespace

bool HeadlessAsked() {
    if (Env("PELMORA_HEADLESS") == "1") return true;
    return Env("DISPLAY").empty() && Env("WAYLAND_DISPLAY").empty();
}

std::string Problem() {
    if (HeadlessAsked()) return {};
    // GTK takes either; one that answers is enough.
    const std::string x = Env("DISPLAY"), wayland = Env("WAYLAND_DISPLAY");
    std::string first;
    bool answers = false;
    if (!x.empty()) {
        const std::string why = ProbeX(x);
        answers = why.empty();
        if (!answers) first = "cannot open the display \"" + x + "\" (DISPLAY): " + why;
    }
    if (!answers && !wayland.empty()) {
        const std::string why = ProbeWayland(wayland);
        answers = why.empty();
        if (!answers && first.empty()) first = "cannot open the display \"" + wayland + "\" (WAYLAND_DISPLAY): " + why;
    }
    return answers ? std::string() : first;
}

bool Use() {
    if (HeadlessAsked()) return false;
    std::string problem = Problem();
    if (problem.empty() && !ToolkitOpens()) problem = ToolkitProblem(Env("DISPLAY"), Env("WAYLAND_DISPLAY"));
    if (problem.empty()) return true;
    std::fprintf(stderr, "%s: %s; PELMORA_HEADLESS=1 runs without a display\n", ProgramPath().filename().c_str(),
                 problem.c_str());
    std::fflush(nullptr);
    std::exit(1);
}

}  // namespace plat::display
