#include "plat/display.h"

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
    if (!x.empty()) {
        const std::string why = ProbeX(x);
        if (why.empty()) return {};
        first = "cannot open the display \"" + x + "\" (DISPLAY): " + why;
    }
    if (!wayland.empty()) {
        const std::string why = ProbeWayland(wayland);
        if (why.empty()) return {};
        if (first.empty()) first = "cannot open the display \"" + wayland + "\" (WAYLAND_DISPLAY): " + why;
    }
    return first;
}

bool Use() {
    if (HeadlessAsked()) return false;
    const std::string problem = Problem();
    if (problem.empty()) return true;
    std::fprintf(stderr, "%s: %s; PELMORA_HEADLESS=1 runs without a display\n", ProgramPath().filename().c_str(),
                 problem.c_str());
    std::fflush(nullptr);
    std::exit(1);
}

}  // namespace plat::display
