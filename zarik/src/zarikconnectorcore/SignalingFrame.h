// Signaling frames between connect and accept items: u16 command, u16 body
// length, body (all big-endian), one frame per channel Send; and the first
// requests as the accepting connector reads them.
#pragma once

#include <cstdint>
#include <string>

namespace ZarikSignaling {

// Request codes: 0x0101 + 0x10 per kind (TCP direct, TCP relay, UDP direct,
// UDP relay).
constexpr uint16_t ZARIK_REQC_TCP_DIRECT = 0x0101;
constexpr uint16_t ZARIK_REQC_TCP_DIRECT_RES = 0x0102;
constexpr uint16_t ZARIK_REQC_TCP_DIRECT_CANCEL = 0x0103;
constexpr uint16_t ZARIK_REQC_TCP_DIRECT_FAIL = 0x0104;
constexpr uint16_t ZARIK_REQC_TCP_HOLEPUNCHING = 0x0105;
constexpr uint16_t ZARIK_REQC_TCP_HOLEPUNCHING_RES = 0x0106;
constexpr uint16_t ZARIK_REQC_TCP_RELAY = 0x0111;
constexpr uint16_t ZARIK_REQC_TCP_RELAY_FAIL = 0x0114;
constexpr uint16_t ZARIK_REQC_UDP_DIRECT = 0x0121;
constexpr uint16_t ZARIK_REQC_UDP_DIRECT_RES = 0x0122;
constexpr uint16_t ZARIK_REQC_UDP_DIRECT_CANCEL = 0x0123;
constexpr uint16_t ZARIK_REQC_UDP_DIRECT_FAIL = 0x0124;
constexpr uint16_t ZARIK_REQC_UDP_RELAY = 0x0131;
constexpr uint16_t ZARIK_REQC_UDP_RELAY_FAIL = 0x0134;

// Direct-session authentication, as Quor packets on the TCP connection.
constexpr uint16_t ZARIK_AUTH_TCP_DIRECT_SESSION = 0x0201;
constexpr uint16_t ZARIK_AUTH_TCP_DIRECT_SESSION_RES = 0x0202;

// Result codes of a FAIL frame the connector sends.
constexpr uint16_t kFailQos = 0x1010;
constexpr uint16_t kFailNoTcp = 0x1011;
constexpr uint16_t kFailNoUdp = 0x1012;
// ... and of the direct UDP accept whose SYN the key stood in the way of:
// this endpoint has no key and the SYN proves one, or it has one and the
// SYN proves none with it.
constexpr uint16_t kFailKeyWanted = 0x1013;
constexpr uint16_t kFailKeyRefused = 0x1014;

constexpr uint32_t kNetTypeUnknown = 1000;

// Builds a frame body field by field (texts cut to what their length can say).
class FrameWriter {
public:
    void U8(uint8_t value) { m_body += static_cast<char>(value); }
    void U16(uint16_t value);
    void U32(uint32_t value);
    void Text8(const std::string& text);
    void Text16(const std::string& text);
    // The whole frame: command, body length, body.
    std::string Frame(uint16_t command) const;
    const std::string& Body() const { return m_body; }

private:
    std::string m_body;
};

// ZARIK_REQC_TCP_DIRECT as read by the accepting connector.
struct TcpDirectRequest {
    std::string ticket;
    std::string privateIp;
    std::string publicIp;
    uint16_t port = 0;
    uint32_t version = 1;
    uint32_t qos = 0;
    bool inbound = true;
    uint32_t netType = kNetTypeUnknown;
    uint32_t serviceKey = 0;
    uint32_t sessionType = 0;
    bool tcpSymmetric = false;
};

enum class ScanResult {
    kOk,
    kShort,   // the body ends inside a field: refused
    kBadQos,  // a QoS the kind does not allow: refused with FAIL 0x1010
};

// Reads a first request's body; never throws.
ScanResult ScanTcpDirectRequest(const uint8_t* body, uint32_t length, TcpDirectRequest* request);

// Splits a frame's head; false for fewer than 4 bytes. The body is what
// follows the head (the length field is only reported).
bool SplitFrame(const uint8_t* data, uint32_t length, uint16_t* command, uint16_t* declared, const uint8_t** body,
                uint32_t* bodyLength);

}  // namespace ZarikSignaling
