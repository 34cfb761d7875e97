#include "ozzostarter2/RawHttp.h"

#include <cstdint>

#include "plat/socket.h"

namespace pmstart {

int SplitRawAddress(std::string_view address, RawAddress* out) {
    size_t scheme = address.find("http://");
    if (scheme == std::string_view::npos) return kRawBadAddress;
    std::string_view rest = address.substr(scheme + 7);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return kRawBadAddress;
    std::string_view host = rest.substr(0, colon);
    size_t slash = rest.find('/', colon + 1);
    std::string_view port = rest.substr(colon + 1, slash == std::string_view::npos ? std::string_view::npos
                                                                                  : slash - colon - 1);
    if (host.empty() || host.size() > kRawHostMax || port.empty() || port.size() > kRawPortMax)
        return kRawBadAddress;
    uint32_t number = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return kRawBadAddress;
        number = number * 10 + static_cast<uint32_t>(c - '0');
        if (number > 65535) return kRawBadAddress;
    }
    if (number == 0) return kRawBadAddress;
    size_t pathAt = address.find('/', address.find("://") + 3);
    out->host = std::string(host);
    out->port = static_cast<uint16_t>(number);
    out->path = pathAt == std::string_view::npos ? std::string("/") : std::string(address.substr(pathAt));
    return 1;
}

int RawHttpGet(std::string_view address, std::string* reply, size_t bufferSize) {
    reply->clear();
    RawAddress parts;
    if (SplitRawAddress(address, &parts) != 1) return kRawBadAddress;
    uint32_t ip = 0;
    char first = parts.host[0];
    if ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) {
        if (!plat::ResolveIPv4(parts.host.c_str(), &ip)) return kRawNoConnect;
    } else {
        ip = plat::ParseIPv4(parts.host.c_str());
        if (ip == 0xFFFFFFFFu) return kRawNoConnect;
    }
    plat::SockAddrIn to;
    to.family = plat::kAfInet;
    to.port = plat::HostToNet16(parts.port);
    to.address = ip;
    int sock = plat::kInvalidSocket;
    for (int attempt = 0; attempt < 5 && sock == plat::kInvalidSocket; ++attempt) {
        sock = plat::SocketOpen(plat::SockType::kStream);
        if (sock == plat::kInvalidSocket) continue;
        if (plat::SocketConnect(sock, to) != 0) {
            plat::SocketClose(sock);
            sock = plat::kInvalidSocket;
        }
    }
    if (sock == plat::kInvalidSocket) return kRawNoConnect;

    std::string request = "GET " + parts.path + " HTTP/1.0\r\n\r\n";
    if (request.size() >= kRawReplyBuffer) {
        plat::SocketClose(sock);
        return kRawBadAddress;
    }
    bool sent = false;
    for (int attempt = 0; attempt < 5 && !sent; ++attempt)
        sent = plat::SocketSend(sock, request.data(), static_cast<uint32_t>(request.size())) ==
               static_cast<int>(request.size());
    if (!sent) {
        plat::SocketClose(sock);
        return kRawNoSend;
    }
    const size_t limit = bufferSize ? bufferSize - 1 : 0;
    char block[4096];
    for (;;) {
        // A server that neither answers nor closes must not hold the
        // starter for ever.
        plat::PollItem item;
        item.descriptor = sock;
        item.want = plat::kPollIn;
        if (plat::SocketPoll(&item, 1, kRawReceiveTimeoutMs) <= 0) {
            plat::SocketClose(sock);
            reply->clear();
            return kRawNoReceive;
        }
        int n = plat::SocketRecv(sock, block, sizeof block);
        if (n < 0) {
            plat::SocketClose(sock);
            reply->clear();
            return kRawNoReceive;
        }
        if (n == 0) break;
        if (reply->size() + static_cast<size_t>(n) > limit) {
            plat::SocketClose(sock);
            reply->clear();
            return kRawTooLong;
        }
        reply->append(block, static_cast<size_t>(n));
    }
    plat::SocketClose(sock);
    return 1;
}

int ExtractBodyText(std::string_view reply, std::string* text) {
    text->clear();
    if (reply.find("pelmora") != std::string_view::npos) return 1;
    size_t open = reply.find("<BODY>");
    if (open == std::string_view::npos) return -2;
    size_t close = reply.find("</BODY>", open + 6);
    if (close == std::string_view::npos) return -3;
    *text = std::string(reply.substr(open + 6, close - open - 6));
    return -4;
}

}  // namespace pmstart
