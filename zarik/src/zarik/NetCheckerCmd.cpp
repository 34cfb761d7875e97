#include "zarik/NetCheckerCmd.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VuqBase/QuorReader.h"
#include "VuqBase/QuorWriter.h"
#include "VuqBase/Vuq_DES.h"
#include "VuqBase/Vuq_Log.h"
#include "plat/socket.h"
#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"

#define NC_CHECK(expression)                                        \
    do {                                                            \
        if (!(expression)) {                                        \
            VUQ_LOG(VUQ_LOG_ERROR, "Failed: %s", #expression);      \
            return false;                                           \
        }                                                           \
    } while (0)

namespace NetCheckerCmd {

namespace {

// Shared with the NetChecker servers of the portal.
constexpr char kDefaultDesKey[9] = "nC7#zq2K";

void CopyText(char* out, size_t capacity, const char* text, size_t length) {
    if (length >= capacity) length = capacity - 1;
    std::memcpy(out, text, length);
    out[length] = '\0';
}

void CopyText(char* out, size_t capacity, const wisp::Variant& value) {
    const char* text = value.GetString();
    CopyText(out, capacity, text != nullptr ? text : "", text != nullptr ? value.GetDataSize() : 0);
}

std::string Text(const wisp::Variant& value) {
    const char* text = value.GetString();
    return text != nullptr ? std::string(text, value.GetDataSize()) : std::string();
}

void SendCall(IVuqQuorSession* session, uint32_t trid, const char* method, const wisp::VariantList& args) {
    if (session == nullptr) return;
    const std::string body = BuildCall(method, args);
    session->Send(0, trid, body.data(), static_cast<uint32_t>(body.size()));
}

void SendUdpCall(IOrbalUdpSession* udp, uint32_t trid, const char* method, const wisp::VariantList& args,
                 const char* ip, uint16_t port) {
    if (udp == nullptr) return;
    const std::string packet = BuildPacket(0, trid, BuildCall(method, args));
    udp->SendTo(packet.data(), static_cast<uint32_t>(packet.size()), ip, port);
}

std::vector<std::string> Split(const char* text, char separator) {
    std::vector<std::string> tokens;
    if (text[0] == '\0') return tokens;
    const char* start = text;
    for (const char* p = text;; ++p) {
        if (*p == separator || *p == '\0') {
            tokens.emplace_back(start, static_cast<size_t>(p - start));
            if (*p == '\0') break;
            start = p + 1;
        }
    }
    return tokens;
}

// The NetChecker's Crestpeer host in dotted form: as it is, resolved, or the
// default host resolved; empty when nothing resolves.
std::string ResolveCrestpeerHost(const std::string& host) {
    if (IsDottedIPv4(host.c_str())) return host;
    uint32_t address = 0;
    char dotted[32] = {};
    if (plat::ResolveIPv4(host.c_str(), &address) || plat::ResolveIPv4(GetDefaultCrestpeerHost().c_str(), &address)) {
        if (plat::FormatIPv4(address, dotted, sizeof(dotted))) return dotted;
    }
    return std::string();
}

bool ReadAddress(const wisp::VariantMap& map, const char* key, char host[32], uint16_t& port) {
    wisp::Variant value;
    if (!map.Get(wisp::Variant(key), value)) {
        VUQ_LOG(VUQ_LOG_ERROR, "Failed: pMap->get( \"%s\", &value)", key);
        return false;
    }
    NC_CHECK(value.GetType() == wisp::Variant::TYPE_STRING);
    const std::string text = Text(value);
    NC_CHECK(GetAddressFromString(text.c_str(), host, port));
    return true;
}

bool ReadTyped(const wisp::VariantMap& map, const char* key, uint8_t type, wisp::Variant& value) {
    if (!map.Get(wisp::Variant(key), value)) {
        VUQ_LOG(VUQ_LOG_ERROR, "Failed: pMap->get( \"%s\", &value)", key);
        return false;
    }
    if (value.GetType() != type) {
        VUQ_LOG(VUQ_LOG_ERROR, "Failed: value.type() == %d (\"%s\")", type, key);
        return false;
    }
    return true;
}

}  // namespace

void GetDesKey(unsigned char key[8]) {
    const char* setting = std::getenv(kDesKeySetting);
    const char* text = setting != nullptr && setting[0] != '\0' ? setting : kDefaultDesKey;
    std::memset(key, 0, 8);
    std::memcpy(key, text, std::min<size_t>(std::strlen(text), 8));
}

std::string GetDefaultCrestpeerHost() {
    const char* setting = std::getenv("ZARIK_DEFAULT_CRESTPEER_HOST");
    return setting != nullptr && setting[0] != '\0' ? setting : "localhost";
}

std::string BuildCall(const char* method, const wisp::VariantList& args) {
    wisp::HessianMessage message;
    message.SetKind(wisp::HessianMessage::KIND_CALL);
    message.SetMethod(method);
    wisp::MemoryWriter writer;
    message.Write(writer, args);
    return std::string(writer.GetData(), writer.GetLength());
}

std::string BuildPacket(uint16_t command, uint32_t trid, const std::string& body, bool reply) {
    QuorWriter writer;
    writer.Build(command, nullptr, nullptr, trid, static_cast<uint32_t>(body.size()), reply);
    std::string packet(writer.GetData(), writer.GetLength());
    packet += body;
    return packet;
}

bool ReadMessage(const uint8_t* body, uint32_t length, wisp::VariantList& values) {
    wisp::MemoryReader reader(body, length);
    wisp::HessianMessage message;
    return message.Read(values, reader);
}

int ParseUdpPacket(const uint8_t* data, uint32_t length, uint32_t* trid, wisp::VariantList& values) {
    QuorReader reader;
    const int header = reader.Parse(data, length);
    if (header <= 0) return -1;
    const uint64_t whole = static_cast<uint64_t>(header) + reader.GetPayloadSize();
    if (whole != length) return -1;
    if (reader.GetCmmd() != 0) return -2;
    *trid = reader.GetTrID();
    if (!ReadMessage(data + header, reader.GetPayloadSize(), values)) return -3;
    return 0;
}

bool GetAddressFromString(const char* text, char host[32], uint16_t& port) {
    if (text == nullptr) return false;
    const char* delim = std::strchr(text, ':');
    NC_CHECK(delim != NULL);
    const size_t len = static_cast<size_t>(delim - text);
    NC_CHECK(len < 32);
    const long value = std::strtol(delim + 1, nullptr, 10);
    NC_CHECK(value >= 0 && value <= 65535);
    CopyText(host, 32, text, len);
    port = static_cast<uint16_t>(value);
    return true;
}

void SendLogin(IVuqQuorSession* session, const wisp::Variant& ticket, const char* privateIp, uint16_t privatePort) {
    wisp::VariantList args;
    args.Append(ticket);
    args.Append(wisp::Variant(privateIp));
    args.Append(wisp::Variant(static_cast<int32_t>(privatePort)));
    SendCall(session, kTrLogin, "CL2NCLogin", args);
}

void SendLogin2(IVuqQuorSession* session, const char* privateIp, uint16_t privatePort) {
    wisp::VariantList args;
    args.Append(wisp::Variant(privateIp));
    args.Append(wisp::Variant(static_cast<int32_t>(privatePort)));
    SendCall(session, kTrLogin2, "CL2NCLogin2", args);
}

void SendPublicAddressCheck(IVuqQuorSession* session, const wisp::Variant& ticket) {
    wisp::VariantList args;
    args.Append(ticket);
    SendCall(session, kTrPublicAddressCheck, "CL2NCPublicAddressCheck", args);
}

void SendTcpMsgRequest(IVuqQuorSession* session, const wisp::Variant& ticket, const char* ip, uint16_t port) {
    wisp::VariantList args;
    args.Append(ticket);
    args.Append(wisp::Variant(ip));
    args.Append(wisp::Variant(static_cast<int32_t>(port)));
    args.Append(wisp::Variant(static_cast<int32_t>(kTcpMessageWord)));
    args.Append(wisp::Variant(static_cast<int32_t>(kTcpMessageWait)));
    SendCall(session, kTrTcpMessageRequest, "CL2NCTcpMessageRequest", args);
}

void SendUdpMsgRequest(IVuqQuorSession* session, uint16_t sourcePort, const wisp::Variant& ticket, const char* ip,
                       uint16_t port) {
    wisp::VariantList args;
    args.Append(ticket);
    args.Append(wisp::Variant(ip));
    args.Append(wisp::Variant(static_cast<int32_t>(port)));
    args.Append(wisp::Variant(static_cast<int32_t>(sourcePort)));
    SendCall(session, kTrUdpMessageRequest, "CL2NCUdpMessageRequest", args);
}

void SendPublicAddressCheck2(const char* ip, uint16_t port, IOrbalUdpSession* udp) {
    SendUdpCall(udp, kTrPublicAddressCheck2, "CL2NCPublicAddressCheck2", wisp::VariantList(), ip, port);
}

void SendHairpin(const char* method, uint32_t trid, const char* ip, uint16_t port, IOrbalUdpSession* udp) {
    SendUdpCall(udp, trid, method, wisp::VariantList(), ip, port);
}

bool OnRecv_Netchecker_Login(wisp::Variant& ticket, NetCheckerInfo* info, const wisp::VariantList& values) {
    NC_CHECK(values.GetCount() == 2);
    const wisp::Variant& rvTicket = values[0];
    if (ticket.GetType() == wisp::Variant::TYPE_BINARY) {
        NC_CHECK(rvTicket == ticket);
    }
    NC_CHECK(values[1].GetType() == wisp::Variant::TYPE_BINARY);
    const uint32_t size = values[1].GetDataSize();
    // The field text fits 119 bytes; a longer one is refused rather than cut.
    NC_CHECK(size < 120);
    unsigned char key[8];
    GetDesKey(key);
    unsigned char plain[128] = {};
    unsigned decrypted = 0;
    Vuq_DES::DecryptECB(static_cast<const unsigned char*>(values[1].GetData()), static_cast<int>(size), key, plain,
                        &decrypted);
    std::memset(key, 0, sizeof(key));
    char text[120] = {};
    CopyText(text, sizeof(text), reinterpret_cast<const char*>(plain), std::min<size_t>(decrypted / 8 * 8, 119));
    const std::vector<std::string> tokens = Split(text, '|');
    NC_CHECK(tokens.size() == 6 || tokens.size() == 8);
    const std::string crestHost = ResolveCrestpeerHost(tokens[2]);
    NC_CHECK(!crestHost.empty());

    if (ticket.IsNull()) ticket = rvTicket;
    CopyText(info->szOtherNetCheckerIP, sizeof(info->szOtherNetCheckerIP), tokens[0].data(), tokens[0].size());
    info->usOtherNetCheckerPort = static_cast<uint16_t>(std::atoi(tokens[1].c_str()));
    const int crestPort = static_cast<int>(std::strtol(tokens[3].c_str(), nullptr, 10) & 0xFFFF);
    info->crestpeerList.assign(1, crestHost + ":" + std::to_string(crestPort));
    info->usReservedPort1 = static_cast<uint16_t>(std::atoi(tokens[4].c_str()));
    info->usReservedPort2 = static_cast<uint16_t>(std::atoi(tokens[5].c_str()));
    if (tokens.size() == 8) {
        CopyText(info->szSheafIP, sizeof(info->szSheafIP), tokens[6].data(), tokens[6].size());
        info->usSheafPort = static_cast<uint16_t>(std::atoi(tokens[7].c_str()));
    }
    return true;
}

bool OnRecv_Netchecker_Login2(NetCheckerInfo* info, const wisp::VariantList& values) {
    NC_CHECK(values.GetCount() == 1);
    NC_CHECK(values[0].GetType() == wisp::Variant::TYPE_MAP);
    const wisp::VariantMap& map = *values[0].GetMap();
    wisp::Variant value;
    if (!ReadTyped(map, "ReservedPort1", wisp::Variant::TYPE_INT, value)) return false;
    info->usReservedPort1 = static_cast<uint16_t>(value.GetInt());
    if (!ReadTyped(map, "ReservedPort2", wisp::Variant::TYPE_INT, value)) return false;
    info->usReservedPort2 = static_cast<uint16_t>(value.GetInt());
    if (!ReadAddress(map, "AnotherNC", info->szOtherNetCheckerIP, info->usOtherNetCheckerPort)) return false;
    if (!ReadAddress(map, "Sheaf", info->szSheafIP, info->usSheafPort)) return false;
    if (!ReadTyped(map, "Crestpeer", wisp::Variant::TYPE_LIST, value)) return false;
    std::vector<std::string> crestpeers;
    for (const wisp::Variant& entry : *value.GetList()) {
        NC_CHECK(entry.GetType() == wisp::Variant::TYPE_STRING);
        crestpeers.push_back(Text(entry));
    }
    info->crestpeerList = crestpeers;
    if (!map.Get(wisp::Variant("Version"), value)) return true;
    NC_CHECK(value.GetType() == wisp::Variant::TYPE_INT);
    info->version = static_cast<uint32_t>(value.GetInt());
    if (info->version < 2) return true;
    if (!ReadAddress(map, "Logsheaf", info->szLogsheafIP, info->usLogsheafPort)) return false;
    if (!ReadTyped(map, "Logfile", wisp::Variant::TYPE_STRING, value)) return false;
    CopyText(info->szLogfile, sizeof(info->szLogfile), value);
    if (!ReadTyped(map, "UPnP", wisp::Variant::TYPE_BOOL, value)) return false;
    info->bUPnP = value.GetBool() ? 1 : 0;
    if (info->version < 3) return true;
    if (!ReadTyped(map, "PublicIP", wisp::Variant::TYPE_STRING, value)) return false;
    CopyText(info->szPublicIP, sizeof(info->szPublicIP), value);
    if (!ReadTyped(map, "PublicPort", wisp::Variant::TYPE_INT, value)) return false;
    info->usPublicPort = static_cast<uint16_t>(value.GetInt());
    if (info->version < 4) return true;
    if (!ReadTyped(map, "ApplData", wisp::Variant::TYPE_MAP, value)) return false;
    info->applData = *value.GetMap();
    if (info->version < 5) return true;
    if (!ReadTyped(map, "NCLocalIP", wisp::Variant::TYPE_STRING, value)) return false;
    info->strNCLocalIP = Text(value);
    return true;
}

bool OnRecv_Netchecker_PublicAddressCheck(const wisp::VariantList& values, char ip[32], uint16_t& port) {
    NC_CHECK(values.GetCount() == 3);
    NC_CHECK(values[1].GetType() == wisp::Variant::TYPE_STRING);
    NC_CHECK(values[2].GetType() == wisp::Variant::TYPE_INT);
    CopyText(ip, 32, values[1]);
    port = static_cast<uint16_t>(values[2].GetInt());
    return true;
}

bool OnRecv_CL2NCPublicAddressCheck2(char ip[32], const wisp::VariantList& values, uint16_t& port) {
    NC_CHECK(ip[0] == '\0');
    NC_CHECK(values.GetCount() == 2);
    NC_CHECK(values[0].GetType() == wisp::Variant::TYPE_STRING);
    NC_CHECK(values[1].GetType() == wisp::Variant::TYPE_INT);
    CopyText(ip, 32, values[0]);
    // An empty address (or one that starts with a NUL) teaches nothing and
    // would leave the field open for a later answer to fill.
    NC_CHECK(ip[0] != '\0');
    port = static_cast<uint16_t>(values[1].GetInt());
    return true;
}

bool OnRecv_Netchecker_Login2Short(ShortLogin2* info, const wisp::VariantList& values) {
    NC_CHECK(values.GetCount() == 1);
    NC_CHECK(values[0].GetType() == wisp::Variant::TYPE_MAP);
    const wisp::VariantMap& map = *values[0].GetMap();
    wisp::Variant value;
    if (!ReadTyped(map, "ReservedPort1", wisp::Variant::TYPE_INT, value)) return false;
    info->usReservedPort1 = static_cast<uint16_t>(value.GetInt());
    if (!ReadTyped(map, "ReservedPort2", wisp::Variant::TYPE_INT, value)) return false;
    info->usReservedPort2 = static_cast<uint16_t>(value.GetInt());
    if (!map.Get(wisp::Variant("Version"), value)) return true;
    NC_CHECK(value.GetType() == wisp::Variant::TYPE_INT);
    info->version = static_cast<uint32_t>(value.GetInt());
    if (info->version < 3) return true;
    if (!ReadTyped(map, "PublicIP", wisp::Variant::TYPE_STRING, value)) return false;
    CopyText(info->szPublicIP, sizeof(info->szPublicIP), value);
    if (!ReadTyped(map, "PublicPort", wisp::Variant::TYPE_INT, value)) return false;
    info->usPublicPort = static_cast<uint16_t>(value.GetInt());
    if (info->version < 5) return true;
    if (!ReadTyped(map, "NCLocalIP", wisp::Variant::TYPE_STRING, value)) return false;
    info->strNCLocalIP = Text(value);
    return true;
}

bool IsDottedIPv4(const char* text) {
    if (text == nullptr) return false;
    int parts = 0;
    const char* p = text;
    while (true) {
        int digits = 0;
        int value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p - '0');
            if (++digits > 3) return false;
            ++p;
        }
        if (digits == 0 || value > 255) return false;
        ++parts;
        if (*p == '\0') return parts == 4;
        if (*p != '.' || parts == 4) return false;
        ++p;
    }
}

bool IsPrivateRange(const char* ip) {
    if (!IsDottedIPv4(ip)) return false;
    int a = 0, b = 0;
    std::sscanf(ip, "%d.%d", &a, &b);
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

}  // namespace NetCheckerCmd
