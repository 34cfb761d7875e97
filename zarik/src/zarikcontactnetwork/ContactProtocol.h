// The contact protocol: P2P_ commands in Quor packets between endpoints and
// contact brokers (and between endpoints that accept bindings). A body, where
// there is one, is a Hessian message of kind 'm' holding one map.
#pragma once

#include <cstdint>
#include <string>

#include "wisp/Variant.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"

namespace ContactProtocol {

constexpr uint16_t P2P_Ping = 0x1000;
constexpr uint16_t P2P_Pong = 0x9000;
constexpr uint16_t P2P_Bind = 0x1001;
constexpr uint16_t P2P_BindAck = 0x9001;
constexpr uint16_t P2P_Unbind = 0x1002;
constexpr uint16_t P2P_UnbindAck = 0x9002;
constexpr uint16_t P2P_Kick = 0x1003;
constexpr uint16_t P2P_Noti = 0x1004;
constexpr uint16_t P2P_Route = 0x1005;
constexpr uint16_t P2P_RouteFail = 0x9005;
constexpr uint16_t P2P_TCP_RELAY_BIND = 0x1009;
constexpr uint16_t P2P_TCP_RELAY_JOIN = 0x100A;
constexpr uint16_t P2P_TCP_RELAY_INIT_COMPLETE = 0x100B;
constexpr uint16_t P2P_REQUEST_UDP_RELAY = 0x100C;
constexpr uint16_t P2P_UDP_RELAY_BIND = 0x100D;
constexpr uint16_t P2P_UDP_RELAY_JOIN = 0x100E;
constexpr uint16_t P2P_UDP_RELAY_INIT_COMPLETE = 0x100F;
constexpr uint16_t P2P_ReqSvc = 0x1111;

// The BindAck "ResultCode" of an endpoint with a key that refuses a binding
// for it (any value but 0 refuses; this one says why).
constexpr char kBindRefusedForKey = 2;

// Route sub-commands.
constexpr uint8_t kSubData = 0x11;
constexpr uint8_t kSubChannelClose = 0x12;

// The log name of a command word; "unknown" for any other value.
const char* GetP2PCommandName(uint16_t command);

// Reads a body. An empty body is an empty map. False when the bytes are not
// a Hessian message; a message whose first value is not a map (or that holds
// no value) reads as an empty map, so commands that need fields refuse it.
// `map` points into `values` (or at `empty`) afterwards.
bool ReadMapBody(const void* body, uint32_t length, wisp::VariantList& values, wisp::VariantMap& empty,
                 wisp::VariantMap** map);

// Typed look-ups: 0 found with the type, 1 missing, 2 another type (its
// code in *type).
int FindTyped(const wisp::VariantMap& map, const char* key, uint8_t wanted, wisp::Variant* value, int* type);

}  // namespace ContactProtocol

using ContactProtocol::GetP2PCommandName;
