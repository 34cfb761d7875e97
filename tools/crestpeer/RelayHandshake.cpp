#include "RelayHandshake.h"

#include "VuqBase/QuorReader.h"
#include "VuqBase/QuorWriter.h"
#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"

namespace crestpeer {

namespace {

// The map a body holds; false when it holds none.
bool ReadMap(const std::string& body, wisp::VariantList* values) {
    if (body.empty()) return false;
    wisp::MemoryReader reader(body.data(), body.size());
    wisp::HessianMessage message;
    return message.Read(*values, reader) && values->GetCount() >= 1 && (*values)[0].GetMap() != nullptr;
}

// A text field of a plain form: present, a string, not empty, short, no NUL.
bool ReadText(const wisp::VariantMap& map, const char* key, std::string* text) {
    wisp::Variant value;
    if (!map.Get(wisp::Variant(key, 0), value) || value.GetType() != wisp::Variant::TYPE_STRING) return false;
    if (value.GetString() == nullptr) return false;
    text->assign(value.GetString(), value.GetDataSize());
    return !text->empty() && text->size() <= kMaxRelayText && text->find('\0') == std::string::npos;
}

wisp::Variant Char(int value) {
    wisp::Variant variant;
    variant.SetChar(static_cast<int8_t>(value));
    return variant;
}

}  // namespace

bool ReadRelayBind(const std::string& body, RelayBind* bind) {
    wisp::VariantList values;
    if (!ReadMap(body, &values)) return false;
    const wisp::VariantMap& map = *values[0].GetMap();
    if (!ReadText(map, "Account", &bind->account)) return false;
    wisp::Variant key;
    bind->authKey.clear();
    if (map.Get(wisp::Variant("AuthKey", 0), key)) {
        if (key.GetType() != wisp::Variant::TYPE_STRING) return false;
        if (key.GetString() != nullptr) bind->authKey.assign(key.GetString(), key.GetDataSize());
    }
    wisp::Variant qos;
    if (map.Get(wisp::Variant("QoS", 0), qos)) {
        if (qos.GetType() != wisp::Variant::TYPE_INT) return false;
        bind->qos = qos.GetInt();
    }
    return true;
}

bool ReadRelayJoin(const std::string& body, std::string* ticket) {
    wisp::VariantList values;
    if (!ReadMap(body, &values)) return false;
    return ReadText(*values[0].GetMap(), "RelaySessionTicket", ticket);
}

std::string RelayBindAckBody(int code, const std::string& ticket) {
    wisp::VariantMap map;
    map.Insert(wisp::Variant("ResultCode"), Char(code));
    map.Insert(wisp::Variant("RelaySessionTicket"), wisp::Variant(ticket.c_str()));
    return wisp::MapMessageBody(map);
}

std::string RelayJoinAckBody(int code) {
    wisp::VariantMap map;
    map.Insert(wisp::Variant("ResultCode"), Char(code));
    return wisp::MapMessageBody(map);
}

std::string UdpRelayAckBody(int code, const std::string& ticket, uint16_t myPort, uint16_t hisPort) {
    wisp::VariantMap map;
    map.Insert(wisp::Variant("ResultCode"), Char(code));
    map.Insert(wisp::Variant("RelaySessionTicket"), wisp::Variant(ticket.c_str()));
    map.Insert(wisp::Variant("RelaySessionAddress"), wisp::Variant(std::to_string(myPort).c_str()));
    map.Insert(wisp::Variant("PairRelaySessionAddress"), wisp::Variant(std::to_string(hisPort).c_str()));
    return wisp::MapMessageBody(map);
}

bool ReadUdpRelayMessage(const std::string& bytes, uint16_t* command, std::string* ticket) {
    ticket->clear();
    QuorReader reader;
    const int header = reader.Parse(bytes.data(), bytes.size());
    if (header <= 0) return false;
    if (static_cast<uint64_t>(header) + reader.GetPayloadSize() != bytes.size()) return false;
    *command = reader.GetCmmd();
    if (!ReadRelayJoin(bytes.substr(static_cast<size_t>(header)), ticket)) ticket->clear();
    return true;
}

std::string UdpRelayPacket(uint16_t command, const std::string& body) {
    QuorWriter writer;
    writer.Build(command, "", "relay", 0, static_cast<uint32_t>(body.size()), false);
    std::string packet(writer.GetData(), writer.GetLength());
    packet += body;
    return packet;
}

}  // namespace crestpeer
