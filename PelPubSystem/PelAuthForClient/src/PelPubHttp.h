// The handles of one portal HTTP exchange (session, connection, request) and
// the plain operations on them that the login, refresh and campaign requests
// use, over the platform's inet service and its shared cookie store.
//
// A connection goes to plain HTTP on port 80 unless its host setting says
// otherwise: "host", "host:port" or a URL "http://host[:port]" or
// "https://host[:port]" (the login then travels encrypted).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "plat/inet.h"

namespace HttpForClient::PelPubHttp {

struct InternetHandle {
    explicit InternetHandle(const char* agent) : session(agent) {}
    plat::inet::Session session;
};

struct ConnectionHandle {
    plat::inet::Session session;  // shares the Internet handle's state
    plat::inet::Endpoint endpoint;
};

struct RequestHandle {
    std::unique_ptr<plat::inet::Request> request;
};

// Holder of the three handles; closes request, connection and Internet
// handle, in that order, when destroyed.
class PelPubHttpHandle {
public:
    PelPubHttpHandle() = default;
    virtual ~PelPubHttpHandle() { Close(); }
    PelPubHttpHandle(const PelPubHttpHandle&) = delete;
    PelPubHttpHandle& operator=(const PelPubHttpHandle&) = delete;
    void Close() {
        request.reset();
        connection.reset();
        internet.reset();
    }

    std::unique_ptr<InternetHandle> internet;
    std::unique_ptr<ConnectionHandle> connection;
    std::unique_ptr<RequestHandle> request;
};

// A session with that user agent and the system's proxy settings; none for
// a null agent.
std::unique_ptr<InternetHandle> OpenInternet(const char* agent);
// Where requests of the connection go; none for a null handle or a host
// setting that is empty or no valid host.
std::unique_ptr<ConnectionHandle> Connect(const InternetHandle* internet, const char* host);
// A request for the path (relative to the host root, query included); bytes
// that may not stand in a URL (blanks, quotes, controls, non-ASCII) are
// percent-encoded. None for a null connection or verb.
std::unique_ptr<RequestHandle> OpenRequest(const ConnectionHandle* connection, const char* verb,
                                           const char* path);
// Sends without headers or body; true when an answer arrived (any status).
bool Send(RequestHandle* request);
// Reads at most maxBytes of the answer as text: bytes after a NUL are dropped.
bool ReadText(RequestHandle* request, size_t maxBytes, std::string* text);
// All cookies of the address as "a=1; b=2"; false when there are none.
bool GetCookies(const char* address, std::string* text);
// Stores a cookie line ("name=value; Domain=...; Path=/") under the address.
bool SetCookie(const char* address, const char* line);

// Encodes every byte outside the URL-safe set (letters, digits and - . _ ~),
// for values placed into a query.
std::string EncodeQueryValue(const std::string& value);

}  // namespace HttpForClient::PelPubHttp
