// The two messages the text signaling adapter exchanges through its host,
// one host message each:
//
//   data   "ROUTE|<key>\r\n" u16-LE payload length, payload bytes
//          (total length: key length + payload length + 10)
//   close  "CLOSE|<key>\r\n" (no terminating NUL)
//
// The key names a channel: "<counter>:<id of the side that opened it>".
// The reader takes at most the first 65535 bytes of a message, never reads
// outside them, and refuses a message it cannot split (it is dropped).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ZarikTextSignaling {

constexpr char kRoute[] = "ROUTE";
constexpr char kClose[] = "CLOSE";

struct Message {
    // The head before the carriage return split at "|" (empty pieces are
    // skipped): the kind and the channel key.
    std::vector<std::string> tokens;
    // A data message whose length field and payload lie inside the message.
    bool routeChecked = false;
    const uint8_t* payload = nullptr;
    uint16_t payloadLength = 0;
};

// False for a message that is too short (6 bytes at least), has no line
// feed, no carriage return before it, no token, or (starting "ROUTE|") a
// payload length or payload that reaches past its end.
bool Parse(const uint8_t* data, uint32_t length, Message* message);

std::string BuildRoute(const std::string& key, const void* payload, uint16_t length);
std::string BuildClose(const std::string& key);

}  // namespace ZarikTextSignaling
