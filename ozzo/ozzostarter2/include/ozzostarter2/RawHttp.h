// RawHttpGet: the socket-level HTTP/1.0 GET the starter uses for game-string
// addresses that name a port ("http://host:port/page"), and ExtractBodyText,
// which tells a game string from an error page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pmstart {

inline constexpr int kRawNoSockets = -1;
inline constexpr int kRawBadAddress = -2;   // no "http://", no port, or a host or port text too long
inline constexpr int kRawNoConnect = -3;
inline constexpr int kRawNoSend = -5;
inline constexpr int kRawNoReceive = -6;
inline constexpr int kRawTooLong = -7;      // the reply does not fit the buffer

inline constexpr size_t kRawHostMax = 51;   // characters of the host text
inline constexpr size_t kRawPortMax = 19;   // characters of the port text
inline constexpr size_t kRawReplyBuffer = 8192;
inline constexpr int kRawReceiveTimeoutMs = 30000;  // without a byte: kRawNoReceive

struct RawAddress {
    std::string host;
    uint16_t port = 0;
    std::string path;  // from the first "/" after "://", or "/"
};
// Splits "http://host:port/path". kRawBadAddress, or 1.
int SplitRawAddress(std::string_view address, RawAddress* out);

// GET address over HTTP/1.0 with a plain socket, reading until the server
// closes. The reply (headers included) goes into *reply; a reply that would
// not fit a buffer of bufferSize (bufferSize - 1 characters) is refused with
// kRawTooLong. 1 on success, else a code above.
int RawHttpGet(std::string_view address, std::string* reply, size_t bufferSize = kRawReplyBuffer);

// 1 when the reply holds the word "pelmora"; otherwise the text between
// "<BODY>" and "</BODY>" goes into *text and the result is -4; -2 without
// "<BODY>", -3 without "</BODY>" after it.
int ExtractBodyText(std::string_view reply, std::string* text);

}  // namespace pmstart
