#include "Diagnosis.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "plat/host.h"
#include "plat/inet.h"
#include "plat/ioport.h"
#include "plat/socket.h"

namespace fs = std::filesystem;

namespace tamvexget {
namespace {

// The system's answer to a TCP connect to the host, in its words; empty
// when the connect works (or the host is no IPv4 name).
std::string ConnectError(const plat::inet::UrlParts& parts) {
    uint32_t address = 0;
    if (!plat::ResolveIPv4(parts.host.c_str(), &address)) return {};
    const int socket = plat::SocketOpen(plat::SockType::kStream);
    if (socket < 0) return {};
    plat::SockAddrIn to;
    to.family = plat::kAfInet;
    to.port = plat::HostToNet16(parts.port != 0 ? parts.port : plat::inet::DefaultPort(parts.scheme));
    to.address = address;
    const bool connected = plat::SocketConnect(socket, to) == 0;
    const uint32_t error = plat::GetLastError();
    plat::SocketClose(socket);
    if (connected) return {};
    switch (error) {
    case plat::ioerr::kWsaEconnrefused: return "Connection refused";
    case plat::ioerr::kWsaEtimedout: return "Connection timed out";
    case plat::ioerr::kWsaEhostunreach: return "No route to host";
    case plat::ioerr::kWsaEnetunreach: return "Network is unreachable";
    default: return "error " + std::to_string(error);
    }
}

}  // namespace

std::string CheckUrl(const std::string& url) {
    for (const char* scheme : {"http://", "https://", "ftp://"}) {
        if (url.size() > std::strlen(scheme) && url.compare(0, std::strlen(scheme), scheme) == 0) return {};
    }
    return url + " is not a URL (a metainfo is fetched from http://, https:// or ftp://)";
}

std::string DescribeMetainfoFailure(const std::string& url) {
    plat::inet::UrlParts parts;
    std::string host = url;
    if (plat::inet::CrackUrl(url, &parts)) {
        host = parts.host + ":" + std::to_string(parts.port != 0 ? parts.port : plat::inet::DefaultPort(parts.scheme));
    }
    plat::inet::Session session("tamvex_get", plat::inet::Access::kDirect);
    session.SetTimeouts({10000, 10000, 10000});
    plat::inet::Request request(session, url);
    if (!request.Send()) {
        std::string why = request.ErrorMessage();
        if (why.empty()) why = plat::inet::ErrorText(request.Error());
        if (request.Error() == plat::inet::err::kNameNotResolved) return "unknown host " + parts.host + " (" + why + ")";
        if (request.Error() == plat::inet::err::kCannotConnect) {
            const std::string system = ConnectError(parts);
            if (!system.empty()) return "cannot reach " + host + " for " + url + ": " + system;
        }
        return "cannot reach " + host + " for " + url + ": " + why;
    }
    if (request.Status() != 200) {
        return "the metainfo " + url + " answered HTTP " + std::to_string(request.Status()) + " " + request.StatusText();
    }
    std::string body;
    request.ReadAll(&body, 64 << 20);
    return "the metainfo " + url + " (HTTP 200, " + std::to_string(body.size()) + " bytes) is not a metainfo";
}

std::string DescribeFolderFailure(const std::string& folder, uint64_t contentBytes) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return "cannot make the folder " + folder + ": " + ec.message();
    if (!fs::is_directory(folder, ec)) return folder + " is not a folder";
    const fs::path probe = fs::path(folder) / ".tamvex_get.probe";
    std::FILE* file = std::fopen(probe.c_str(), "wb");
    if (file == nullptr) return "cannot write in " + folder + ": " + std::strerror(errno);
    std::string cause;
    // A file of the content's size: a file-size limit (ulimit -f) or a full
    // disk shows here as it did for the engine.
    if (contentBytes > 0) {
        errno = 0;
        const bool written = fseeko(file, static_cast<off_t>(contentBytes - 1), SEEK_SET) == 0 &&
                             std::fputc(0, file) != EOF && std::fflush(file) == 0;
        if (!written) {
            cause = "cannot write " + std::to_string(contentBytes) + " bytes in " + folder + ": " + std::strerror(errno);
            if (errno == EFBIG) cause += " (the file size limit, ulimit -f, is below the content's size)";
        }
    }
    std::fclose(file);
    fs::remove(probe, ec);
    if (!cause.empty()) return cause;
    const fs::space_info space = fs::space(folder, ec);
    if (!ec && contentBytes > 0 && space.available < contentBytes) {
        return folder + ": " + std::strerror(ENOSPC) + " (" + std::to_string(space.available >> 20) + " MiB free, " +
               std::to_string(contentBytes >> 20) + " MiB needed)";
    }
    return "cannot write the content in " + folder;
}

std::string ErrorMeaning(int code) {
    switch (code) {
    case 10: return "the metainfo's host cannot be reached";
    case 11: return "the metainfo is not found";
    case 12: return "the metainfo cannot be read";
    case 20: return "the CDN failed (it lacks the content, answers badly or sent damaged pieces) and no other source can deliver the missing pieces";
    case 21: return "neither the tracker nor the CDN can be reached";
    case 22: return "no tracker, and the CDN failed (it lacks the content, answers badly or sent damaged pieces): no other source can deliver the missing pieces";
    case 23: return "no tracker, and the CDN cannot be reached";
    case 30: return "the content cannot be written to disk";
    default: return "download error";
    }
}

std::string WarningMeaning(int code) {
    switch (code) {
    case 10: return "the tracker cannot be reached";
    case 11: return "the metainfo names no tracker";
    case 20: return "the CDN does not have the content";
    case 21: return "the CDN cannot be reached";
    default: return "warning";
    }
}

}  // namespace tamvexget
