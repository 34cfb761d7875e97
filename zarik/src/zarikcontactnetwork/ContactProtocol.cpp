#include "zarikcontactnetwork/ContactProtocol.h"

#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"

namespace ContactProtocol {

const char* GetP2PCommandName(uint16_t command) {
    switch (command) {
    case 0x1000: return "P2P_Ping";
    case 0x9000: return "P2P_Pong";
    case 0x1001: return "P2P_Bind";
    case 0x9001: return "P2P_BindAck";
    case 0x1002: return "P2P_Unbind";
    case 0x9002: return "P2P_UnbindAck";
    case 0x1003: return "P2P_Kick";
    case 0x9003: return "P2P_KickAck";
    case 0x1004: return "P2P_Noti";
    case 0x9004: return "P2P_NotiAck";
    case 0x1005: return "P2P_Route";
    case 0x9005: return "P2P_RouteFail";
    case 0x1009: return "P2P_TCP_RELAY_BIND";
    case 0x9009: return "P2P_TCP_RELAY_BIND_ACK";
    case 0x100A: return "P2P_TCP_RELAY_JOIN";
    case 0x900A: return "P2P_TCP_RELAY_JOIN_ACK";
    case 0x100B: return "P2P_TCP_RELAY_INIT_COMPLETE";
    case 0x100C: return "P2P_REQUEST_UDP_RELAY";
    case 0x900C: return "P2P_REQUEST_UDP_RELAY_ACK";
    case 0x100D: return "P2P_UDP_RELAY_BIND";
    case 0x900D: return "P2P_UDP_RELAY_BIND_ACK";
    case 0x100E: return "P2P_UDP_RELAY_JOIN";
    case 0x900E: return "P2P_UDP_RELAY_JOIN_ACK";
    case 0x100F: return "P2P_UDP_RELAY_INIT_COMPLETE";
    case 0x1111: return "P2P_ReqSvc";
    case 0x9111: return "P2P_ReqSvcAck";
    default: return "unknown";
    }
}

bool ReadMapBody(const void* body, uint32_t length, wisp::VariantList& values, wisp::VariantMap& empty,
                 wisp::VariantMap** map) {
    *map = &empty;
    if (length == 0) return true;
    wisp::MemoryReader reader(body, length);
    wisp::HessianMessage message;
    if (!message.Read(values, reader)) return false;
    if (values.GetCount() >= 1 && values[0].GetMap() != nullptr) *map = values[0].GetMap();
    return true;
}

int FindTyped(const wisp::VariantMap& map, const char* key, uint8_t wanted, wisp::Variant* value, int* type) {
    if (!map.Get(wisp::Variant(key, 0), *value)) return 1;
    *type = value->GetType();
    return *type == wanted ? 0 : 2;
}

}  // namespace ContactProtocol
