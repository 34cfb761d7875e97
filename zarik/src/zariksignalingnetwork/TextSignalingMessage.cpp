#include "zariksignalingnetwork/TextSignalingMessage.h"

#include <cstring>

namespace ZarikTextSignaling {

namespace {

// A head shorter than this cannot name a kind and a key.
constexpr uint32_t kMinLength = 6;
constexpr size_t kRoutePrefixLength = 6;  // "ROUTE|"

}  // namespace

bool Parse(const uint8_t* data, uint32_t length, Message* message) {
    // The host's length field is 16 bits wide on the wire of the Windows
    // build's hosts: only that much of a message is looked at.
    const uint32_t size = length & 0xFFFF;
    if (data == nullptr || size < kMinLength) return false;
    const auto* begin = reinterpret_cast<const char*>(data);
    const auto* lineFeed = static_cast<const char*>(std::memchr(begin, '\n', size));
    if (lineFeed == nullptr) return false;
    const uint32_t lineFeedAt = static_cast<uint32_t>(lineFeed - begin);

    *message = Message();
    if (std::memcmp(begin, "ROUTE|", kRoutePrefixLength) == 0) {
        // Two length bytes after the line feed, then the payload: both
        // inside the message.
        if (lineFeedAt + 2 >= size) return false;
        const uint16_t payloadLength = static_cast<uint16_t>(data[lineFeedAt + 1] | data[lineFeedAt + 2] << 8);
        if (lineFeedAt + 3 + static_cast<uint32_t>(payloadLength) > size) return false;
        message->routeChecked = true;
        message->payload = data + lineFeedAt + 3;
        message->payloadLength = payloadLength;
    }

    const auto* carriageReturn = static_cast<const char*>(std::memchr(begin, '\r', lineFeedAt));
    if (carriageReturn == nullptr) return false;
    const char* cursor = begin;
    while (cursor < carriageReturn) {
        const auto* bar = static_cast<const char*>(std::memchr(cursor, '|', static_cast<size_t>(carriageReturn - cursor)));
        const char* end = bar != nullptr ? bar : carriageReturn;
        if (end > cursor) message->tokens.emplace_back(cursor, static_cast<size_t>(end - cursor));
        cursor = end + 1;
    }
    return !message->tokens.empty();
}

std::string BuildRoute(const std::string& key, const void* payload, uint16_t length) {
    std::string message;
    message.reserve(key.size() + length + 10);
    message += "ROUTE|";
    message += key;
    message += "\r\n";
    message += static_cast<char>(length & 0xFF);
    message += static_cast<char>(length >> 8);
    if (length != 0) message.append(static_cast<const char*>(payload), length);
    return message;
}

std::string BuildClose(const std::string& key) { return "CLOSE|" + key + "\r\n"; }

}  // namespace ZarikTextSignaling
