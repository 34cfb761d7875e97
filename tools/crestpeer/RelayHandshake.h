// The relay handshake as the crestpeer reads it: the body of a relay
// request is a Hessian message whose first value is a map. Readers never
// throw and never trust a length they were given: a body that is not such a
// map, or a field of another type, is refused as a whole.
//
//   P2P_TCP_RELAY_BIND, P2P_REQUEST_UDP_RELAY
//                        {"Account": string, "AuthKey": string, "QoS": int}
//   P2P_TCP_RELAY_JOIN, P2P_UDP_RELAY_BIND, P2P_UDP_RELAY_JOIN
//                        {"RelaySessionTicket": string}
//
// The answers are maps too: {"ResultCode": char, "RelaySessionTicket": string}
// for a TCP bind, {"ResultCode": char} for a join or a UDP bind, and for a
// UDP pair request also the two relay UDP ports as decimal texts
// ("RelaySessionAddress" for the asking side, "PairRelaySessionAddress" for
// its peer). On a relay UDP session each message is one whole Quor packet.
#pragma once

#include <cstdint>
#include <string>

namespace crestpeer {

constexpr uint16_t kTcpRelayBind = 0x1009;
constexpr uint16_t kTcpRelayBindAck = 0x9009;
constexpr uint16_t kTcpRelayJoin = 0x100A;
constexpr uint16_t kTcpRelayJoinAck = 0x900A;
constexpr uint16_t kTcpRelayInitComplete = 0x100B;

constexpr uint16_t kUdpRelayRequest = 0x100C;
constexpr uint16_t kUdpRelayRequestAck = 0x900C;
constexpr uint16_t kUdpRelayBind = 0x100D;
constexpr uint16_t kUdpRelayBindAck = 0x900D;
constexpr uint16_t kUdpRelayJoin = 0x100E;
constexpr uint16_t kUdpRelayJoinAck = 0x900E;
constexpr uint16_t kUdpRelayInitComplete = 0x100F;

// Longest account and ticket text taken: longer ones are refused.
constexpr size_t kMaxRelayText = 255;

struct RelayBind {
    std::string account;
    std::string authKey;  // empty when absent
    int32_t qos = 0;
};

// False when the body is no bind request (account missing, empty, too long
// or holding a NUL; a QoS or AuthKey that is present must be an int or a
// string).
bool ReadRelayBind(const std::string& body, RelayBind* bind);
// False when the body names no ticket (missing, empty, too long).
bool ReadRelayJoin(const std::string& body, std::string* ticket);

std::string RelayBindAckBody(int code, const std::string& ticket);
std::string RelayJoinAckBody(int code);
std::string UdpRelayAckBody(int code, const std::string& ticket, uint16_t myPort, uint16_t hisPort);

// One message on a relay UDP session: false unless the bytes are exactly one
// Quor packet. `ticket` is left empty when the body names none.
bool ReadUdpRelayMessage(const std::string& bytes, uint16_t* command, std::string* ticket);
// A whole Quor packet (text field 7 "relay", transaction id 0).
std::string UdpRelayPacket(uint16_t command, const std::string& body);

}  // namespace crestpeer
