#include "PelPubHttp.h"

namespace HttpForClient::PelPubHttp {

namespace {

// Bytes a request target may carry as they are; "%" is kept so that values
// encoded before formatting stay encoded once.
bool UrlSafe(unsigned char c) {
    return c > 0x20 && c < 0x7F && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' && c != '`' &&
           c != '{' && c != '|' && c != '}' && c != '#';
}

std::string EncodeUnsafe(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (UrlSafe(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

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
                                                             EncodeUnsafe(path), plat::inet::kFlagNoCacheWrite);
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
