#include "PelPubHttp.h"

#include "pmx/UrlText.h"

namespace HttpForClient::PelPubHttp {

std::unique_ptr<InternetHandle> OpenInternet(const char* agent) {
    if (agent == nullptr) return nullptr;
    return std::make_unique<InternetHandle>(agent);
}

std::unique_ptr<ConnectionHandle> Connect(const InternetHandle* internet, const char* host) {
    if (internet == nullptr || host == nullptr || *host == '\0') return nullptr;
    std::string setting(host);
    std::string url = setting.find("://") == std::string::npos ? "http://" + setting : setting;
    plat::inet::UrlParts parts;
    if (!plat::inet::CrackUrl(url, &parts) || parts.host.empty()) return nullptr;
    if (parts.scheme != "http" && parts.scheme != "https") return nullptr;
    auto connection = std::make_unique<ConnectionHandle>(ConnectionHandle{internet->session, {}});
    connection->endpoint.scheme = parts.scheme;
    connection->endpoint.host = parts.host;
    connection->endpoint.port = parts.port;
    return connection;
}

std::unique_ptr<RequestHandle> OpenRequest(const ConnectionHandle* connection, const char* verb,
                                           const char* path) {
    if (connection == nullptr || verb == nullptr || path == nullptr) return nullptr;
    auto request = std::make_unique<RequestHandle>();
    request->request = std::make_unique<plat::inet::Request>(connection->session, connection->endpoint, verb,
                                                             pmx::EncodeTargetBytes(path), plat::inet::kFlagNoCacheWrite);
    return request;
}

bool Send(RequestHandle* request) {
    if (request == nullptr || !request->request) return false;
    return request->request->Send();
}

bool ReadText(RequestHandle* request, size_t maxBytes, std::string* text) {
    text->clear();
    if (request == nullptr || !request->request) return false;
    std::string body;
    if (!request->request->ReadAll(&body, maxBytes)) return false;
    *text = body.substr(0, body.find('\0'));
    return true;
}

bool GetCookies(const char* address, std::string* text) {
    text->clear();
    if (address == nullptr) return false;
    std::optional<std::string> cookies = plat::inet::GetCookie(address);
    if (!cookies) return false;
    *text = *cookies;
    return true;
}

bool SetCookie(const char* address, const char* line) {
    if (address == nullptr || line == nullptr) return false;
    return plat::inet::SetCookie(address, line);
}

std::string EncodeQueryValue(const std::string& value) { return plat::inet::EscapeUrl(value, "-._~", true); }

}  // namespace HttpForClient::PelPubHttp
