// The relay handshake as the crestpeer reads it: the body of a relay
// request is a Hessian message whose first value is a map. Readers never
// throw and never trust a length they were given: a body that is not such a
// map, or a field of another type, is refused as a whole.
//
//   P2P_TCP_RELAY_BIND   {"Account": string, "AuthKey": string, "QoS": int}
//   P2P_TCP_RELAY_JOIN   {"RelaySessionTicket": string}
//
// The answers are maps too: {"ResultCode": char, "RelaySessionTicket": string}
// for a bind, {"ResultCode": char} for a join.
#pragma once

#include <cstdint>
#include <string>

namespace crestpeer {

constexpr uint16_t kTcpRelayBind = 0x1009;
constexpr uint16_t kTcpRelayBindAck = 0x9009;
constexpr uint16_t kTcpRelayJoin = 0x100A;
constexpr uint16_t kTcpRelayJoinAck = 0x900A;
constexpr uint16_t kTcpRelayInitComplete = 0x100B;

// Longest account and ticket text taken: longer ones are refused.
constexpr size_t kMaxRelayText = 255;

struct RelayBind {
    std::string account;
    int32_t qos = 0;
};

// False when the body is no bind request (account missing, empty, too long
// or holding a NUL; a QoS that is present must be an int).
bool ReadRelayBind(const std::string& body, RelayBind* bind);
// False when the body names no ticket (missing, empty, too long).
bool ReadRelayJoin(const std::string& body, std::string* ticket);

std::string RelayBindAckBody(int code, const std::string& ticket);
std::string RelayJoinAckBody(int code);

}  // namespace crestpeer
