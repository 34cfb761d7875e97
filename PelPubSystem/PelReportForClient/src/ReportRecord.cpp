#include "ReportRecord.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <random>

#include "plat/inet.h"
#include "plat/thread.h"
#include "pmx/UrlText.h"

namespace pelreport {

namespace {

constexpr const char* kGetAgent = "KelvoLog";
constexpr const char* kUploadAgent = "KELVOPOSTER";
constexpr const char* kDumpField = "dumpfile";
std::atomic<int> gRunningSenders{0};

// Read at most this much of an answer to an upload; it is discarded.
constexpr size_t kDrainBytes = 64 * 1024;

plat::inet::Endpoint EndpointOf(const Target& target) {
    plat::inet::Endpoint endpoint;
    endpoint.host = target.host;
    endpoint.port = target.port;
    size_t colon = target.host.rfind(':');
    if (colon != std::string::npos && target.host.find(':') == colon) {
        endpoint.host = target.host.substr(0, colon);
        endpoint.port = static_cast<uint16_t>(std::atoi(target.host.c_str() + colon + 1));
    }
    return endpoint;
}

}  // namespace

std::string EncodeTarget(const std::string& path) { return pmx::EncodeTargetBytes(path); }

std::string EncodeComponent(std::string_view text) { return plat::inet::EscapeUrl(text, "-._~", true); }

std::string BuildQuery(const std::string& project, int nation, std::string_view subject, std::string_view pairs) {
    std::string query;
    if (!project.empty()) query = "project=" + EncodeComponent(project);
    if (nation != 1) query += "&subject=" + EncodeComponent(subject);
    size_t at = 0;
    while (at < pairs.size()) {
        size_t equals = pairs.find('=', at);
        if (equals == std::string_view::npos || pairs.substr(at, equals - at).find('&') != std::string_view::npos) {
            break;  // a part without "="
        }
        size_t amp = pairs.find('&', equals + 1);
        size_t end = amp == std::string_view::npos ? pairs.size() : amp;
        std::string_view name = pairs.substr(at, equals - at).substr(0, kMaxPairPart);
        std::string_view value = pairs.substr(equals + 1, end - equals - 1).substr(0, kMaxPairPart);
        query += "&" + EncodeComponent(name) + "=" + EncodeComponent(value);
        if (amp == std::string_view::npos) break;
        at = amp + 1;
    }
    return query;
}

std::string CutEncoded(std::string text, size_t limit) {
    if (text.size() <= limit) return text;
    text.resize(limit);
    // A "%" in the last two places starts an escape the cut has split.
    for (size_t back = 1; back <= 2; ++back) {
        if (text[text.size() - back] == '%') {
            text.resize(text.size() - back);
            break;
        }
    }
    return text;
}

std::string CutRequest(const std::string& text) { return CutEncoded(EncodeTarget(text), kMaxRequest); }

uint32_t SendGet(const Target& target, const Record& record) {
    if (record.request.empty()) return 0;
    plat::inet::Session session(kGetAgent);
    plat::inet::Request request(session, EndpointOf(target), "GET", record.request,
                                plat::inet::kFlagNoCacheWrite);
    if (!request.Send()) return request.Error();
    return 0;
}

std::string MakeBoundary() {
    std::minstd_rand generator(static_cast<uint32_t>(std::time(nullptr)));
    char digits[13];
    std::snprintf(digits, sizeof(digits), "%04X%04X%04X", static_cast<unsigned>(generator() & 0xFFFF),
                  static_cast<unsigned>(generator() & 0xFFFF), static_cast<unsigned>(generator() & 0xFFFF));
    return std::string(27, '-') + digits;
}

std::string MultipartBody(const std::string& boundary, const std::string& dumpName, const std::string& dump) {
    std::string body = "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + std::string(kDumpField) + "\"; filename=\"" + dumpName +
            "\"\r\n";
    body += "Content-Type: application/octet-stream\r\n\r\n";
    body += dump;
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

uint32_t SendUpload(const Target& target, const Record& record) {
    plat::inet::Session session(kUploadAgent);
    uint32_t flags = plat::inet::kFlagReload | plat::inet::kFlagKeepConnection | plat::inet::kFlagNoAutoRedirect |
                     plat::inet::kFlagNoCookies | plat::inet::kFlagNoAuth;
    plat::inet::Request request(session, EndpointOf(target), "POST", record.request, flags);
    std::string boundary = MakeBoundary();
    request.AddHeaders("Content-Type: multipart/form-data; boundary=" + boundary);
    if (!request.Send(MultipartBody(boundary, record.dumpName, record.dumpBytes))) return request.Error();
    std::string discarded;
    if (!request.ReadAll(&discarded, kDrainBytes)) return request.Error();
    return 0;
}

void StartSender(const Target& target, Record record, bool upload) {
    auto shared = std::make_shared<Record>(std::move(record));
    ++gRunningSenders;
    plat::Handle thread = plat::StartThread(
        [target, shared, upload]() -> uint32_t {
            uint32_t result = upload ? SendUpload(target, *shared) : SendGet(target, *shared);
            if (shared->callback) shared->callback(result);
            --gRunningSenders;
            return result;
        },
        false);
    if (!thread) {
        --gRunningSenders;
        // No thread: the record is dropped, but its owner still hears of it.
        if (shared->callback) shared->callback(8);
    }
}

int RunningSenders() { return gRunningSenders.load(); }

}  // namespace pelreport
