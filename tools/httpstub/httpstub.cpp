// The scripted loopback HTTP server. One thread accepts, one thread per
// connection answers one request and closes (Connection: close), so every
// misbehaviour is easy to stage and nothing is shared between requests.
#include "httpstub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace httpstub {

namespace {

bool EqualsNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

const char* ReasonOf(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// "bytes=N-" or "bytes=N-M"; false for anything else.
bool ParseRange(const std::string& value, uint64_t* first, std::optional<uint64_t>* last) {
    if (value.rfind("bytes=", 0) != 0) return false;
    std::string spec = value.substr(6);
    size_t dash = spec.find('-');
    if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos) return false;
    try {
        *first = std::stoull(spec.substr(0, dash));
        std::string tail = spec.substr(dash + 1);
        if (!tail.empty()) *last = std::stoull(tail);
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace

Reply PastTheFreeSpaceOf(const std::filesystem::path& folder) {
    Reply reply;
    reply.generatedSize = std::filesystem::space(folder).available + (1ull << 30);
    reply.dropAfterBytes = 1 << 20;
    return reply;
}

std::string PatternBytes(uint64_t first, uint64_t count) {
    std::string out(count, '\0');
    for (uint64_t i = 0; i < count; ++i) out[i] = PatternByte(first + i);
    return out;
}

std::string RecordedRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (EqualsNoCase(key, name)) return value;
    }
    return {};
}

Server::Server() {
    if (::pipe2(wakeFds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

Server::~Server() {
    Stop();
    if (listenFd_ >= 0) ::close(listenFd_);
    for (int fd : wakeFds_) {
        if (fd >= 0) ::close(fd);
    }
}

std::string Server::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void Server::Route(const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> guard(lock_);
    sequences_.erase(path);
    routes_[path] = std::move(reply);
}

void Server::RouteSequence(const std::string& path, std::vector<Reply> replies) {
    if (replies.empty()) return;
    std::lock_guard<std::mutex> guard(lock_);
    routes_[path] = replies.back();
    replies.pop_back();
    sequences_[path] = std::deque<Reply>(replies.begin(), replies.end());
}

std::vector<RecordedRequest> Server::Requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

std::vector<RecordedRequest> Server::RequestsFor(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : Requests()) {
        if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    }
    return out;
}

void Server::Stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_) return;
        stopping_ = true;
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    stopCv_.notify_all();
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFds_[1], &byte, 1);
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard<std::mutex> guard(lock_);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
}

bool Server::Wait(int ms) {
    std::unique_lock<std::mutex> guard(lock_);
    if (ms < 0) {
        stopCv_.wait(guard, [this] { return stopping_; });
    } else {
        stopCv_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stopping_; });
    }
    return !stopping_;
}

void Server::AcceptLoop() {
    while (true) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd] {
            Serve(fd);
            std::lock_guard<std::mutex> g(lock_);
            openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
            ::close(fd);
        });
    }
}

void Server::Serve(int fd) {
    // Read the request head and body.
    std::string data;
    char buffer[16384];
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0 || data.size() > (1 << 20)) return;
        data.append(buffer, static_cast<size_t>(n));
    }
    RecordedRequest request;
    std::string head = data.substr(0, headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = requestLine.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    request.method = requestLine.substr(0, sp1);
    request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) request.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
        pos = end + 2;
    }
    request.body = data.substr(headEnd + 4);
    size_t bodyLength = 0;
    try {
        std::string cl = request.Header("Content-Length");
        if (!cl.empty()) bodyLength = std::stoul(cl);
    } catch (...) {
    }
    while (request.body.size() < bodyLength) {
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return;
        request.body.append(buffer, static_cast<size_t>(n));
    }
    std::string path = request.target.substr(0, request.target.find('?'));
    std::string rangeHeader = request.Header("Range");
    Reply reply;
    {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(request);
        auto it = routes_.find(path);
        auto sequence = sequences_.find(path);
        if (sequence != sequences_.end() && !sequence->second.empty()) {
            reply = sequence->second.front();
            sequence->second.pop_front();
        } else if (it != routes_.end()) {
            reply = it->second;
        } else {
            reply.status = 404;
            reply.body = "not found";
        }
    }

    if (reply.beforeAnswer) reply.beforeAnswer(request);
    if (reply.stallBeforeHeaderMs != 0 && !Wait(reply.stallBeforeHeaderMs)) return;

    uint64_t size = reply.generatedSize ? *reply.generatedSize : reply.body.size();
    uint64_t first = 0;
    uint64_t count = size;
    int status = reply.status;
    std::string contentRange;
    uint64_t rangeFirst = 0;
    std::optional<uint64_t> rangeLast;
    if (status == 200 && !rangeHeader.empty() && ParseRange(rangeHeader, &rangeFirst, &rangeLast)) {
        switch (reply.ranges) {
        case RangeMode::kIgnore: break;
        case RangeMode::kAlways416:
            status = 416;
            break;
        case RangeMode::kWrongStart:
            status = 206;
            contentRange = "bytes 0-" + std::to_string(size ? size - 1 : 0) + "/" + std::to_string(size);
            break;
        case RangeMode::kHonour:
            if (rangeFirst >= size) {
                status = 416;
            } else {
                uint64_t last = std::min(rangeLast.value_or(size - 1), size - 1);
                status = 206;
                first = rangeFirst;
                count = last - first + 1;
                contentRange = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
            }
            break;
        }
    }
    if (status == 416) {
        contentRange = "bytes */" + std::to_string(size);
        first = count = 0;
    }
    bool withBody = request.method != "HEAD" && status != 416 && status != 304 && status != 204;
    if (!withBody) count = 0;

    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) + "\r\n";
    out += "Connection: close\r\n";
    if (!contentRange.empty()) out += "Content-Range: " + contentRange + "\r\n";
    if (reply.contentLength) out += "Content-Length: " + std::to_string(count) + "\r\n";
    if (!reply.lastModified.empty()) out += "Last-Modified: " + reply.lastModified + "\r\n";
    if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
    out += "Accept-Ranges: bytes\r\n";
    for (const auto& cookie : reply.setCookies) out += "Set-Cookie: " + cookie + "\r\n";
    for (const auto& [key, value] : reply.headers) out += key + ": " + value + "\r\n";
    out += "\r\n";
    if (!SendAll(fd, out.data(), out.size())) return;

    uint64_t sent = 0;
    while (sent < count) {
        uint64_t limit = count;
        if (reply.stallAfterBytes >= 0) limit = std::min<uint64_t>(limit, static_cast<uint64_t>(reply.stallAfterBytes));
        if (reply.dropAfterBytes >= 0) limit = std::min<uint64_t>(limit, static_cast<uint64_t>(reply.dropAfterBytes));
        if (sent >= limit) break;
        size_t piece = static_cast<size_t>(std::min<uint64_t>(limit - sent, 65536));
        std::string chunk = reply.generatedSize ? PatternBytes(first + sent, piece) : reply.body.substr(first + sent, piece);
        if (!SendAll(fd, chunk.data(), chunk.size())) return;
        sent += piece;
    }
    if (sent < count && reply.stallAfterBytes >= 0 && sent == static_cast<uint64_t>(reply.stallAfterBytes)) {
        Wait(-1);
    }
    // dropAfterBytes: returning closes the connection short of the length.
}

}  // namespace httpstub
