// NetCheckerCmd: the NetChecker protocol. Every request is a Hessian call
// carried in a Quor packet whose command word is 0 and whose transaction id
// names the call; a reply is recognised by its transaction id and read as a
// list of Hessian values. The writers send and ignore the send's result; the
// readers check every field and log "Failed: <check>" for the first that
// does not hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VuqBase/VuqQuorSession.h"
#include "vuqorbaladapter/IOrbalUdpSession.h"
#include "wisp/Variant.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"

// What the logins fill.
struct NetCheckerInfo {
    uint32_t version = 1;
    char szOtherNetCheckerIP[32] = {};
    uint16_t usOtherNetCheckerPort = 0;
    std::vector<std::string> crestpeerList;
    uint16_t usReservedPort1 = 0;
    uint16_t usReservedPort2 = 0;
    char szSheafIP[32] = {};
    uint16_t usSheafPort = 0;
    char szLogsheafIP[32] = {};
    uint16_t usLogsheafPort = 0;
    char szLogfile[100] = {};
    uint8_t bUPnP = 0;
    char szPublicIP[32] = {};
    uint16_t usPublicPort = 0;
    wisp::VariantMap applData;
    std::string strNCLocalIP;
};

namespace NetCheckerCmd {

constexpr uint32_t kTrLogin = 10000;
constexpr uint32_t kTrPublicAddressCheck = 10002;
constexpr uint32_t kTrTcpMessageRequest = 10003;
constexpr uint32_t kTrUdpMessageRequest = 10004;
constexpr uint32_t kTrLogin2 = 10005;
constexpr uint32_t kTrPublicAddressCheck2 = 100;
constexpr uint32_t kTrHairpin1 = 200;
constexpr uint32_t kTrHairpin2 = 300;
// The command word of the packet a NetChecker sends when it connects back
// (0x1008 with the reply bit).
constexpr uint16_t kTcpMessageCommand = 0x9008;
constexpr int kTcpMessageWord = 4104;
constexpr int kTcpMessageWait = 1000;

// The DES key shared with the NetChecker: the setting
// ZARIK_NETCHECKER_DES_KEY (its first 8 bytes) or the built-in default. Kept
// out of every log line.
constexpr const char* kDesKeySetting = "ZARIK_NETCHECKER_DES_KEY";
void GetDesKey(unsigned char key[8]);
// The Crestpeer host tried when the NetChecker's one does not resolve: the
// setting ZARIK_DEFAULT_CRESTPEER_HOST or "localhost".
std::string GetDefaultCrestpeerHost();

// Builds a Hessian call message with the given arguments.
std::string BuildCall(const char* method, const wisp::VariantList& args);
// A whole Quor packet: header (command word, no texts, the transaction id,
// the body's size) and body.
std::string BuildPacket(uint16_t command, uint32_t trid, const std::string& body, bool reply = false);
// Reads a Hessian message into a list of values; false when it does not read.
bool ReadMessage(const uint8_t* body, uint32_t length, wisp::VariantList& values);
// One datagram that must be exactly one Quor packet with command word 0 and a
// readable Hessian body. Returns 0 and fills trid and values, else a negative
// reason: -1 wrong framing, -2 another command word, -3 unreadable body.
int ParseUdpPacket(const uint8_t* data, uint32_t length, uint32_t* trid, wisp::VariantList& values);

// host ":" port at the first ':'; host below 32 characters, port 0..65535.
bool GetAddressFromString(const char* text, char host[32], uint16_t& port);

void SendLogin(IVuqQuorSession* session, const wisp::Variant& ticket, const char* privateIp, uint16_t privatePort);
void SendLogin2(IVuqQuorSession* session, const char* privateIp, uint16_t privatePort);
void SendPublicAddressCheck(IVuqQuorSession* session, const wisp::Variant& ticket);
void SendTcpMsgRequest(IVuqQuorSession* session, const wisp::Variant& ticket, const char* ip, uint16_t port);
void SendUdpMsgRequest(IVuqQuorSession* session, uint16_t sourcePort, const wisp::Variant& ticket, const char* ip,
                       uint16_t port);
void SendPublicAddressCheck2(const char* ip, uint16_t port, IOrbalUdpSession* udp);
// A UDP hairpin probe ("HAIRPIN1" or "HAIRPIN2").
void SendHairpin(const char* method, uint32_t trid, const char* ip, uint16_t port, IOrbalUdpSession* udp);

// Login reply: ticket, then the enciphered field text.
bool OnRecv_Netchecker_Login(wisp::Variant& ticket, NetCheckerInfo* info, const wisp::VariantList& values);
bool OnRecv_Netchecker_Login2(NetCheckerInfo* info, const wisp::VariantList& values);
bool OnRecv_Netchecker_PublicAddressCheck(const wisp::VariantList& values, char ip[32], uint16_t& port);
// Fails when ip is not empty (an address already learned is never replaced).
bool OnRecv_CL2NCPublicAddressCheck2(char ip[32], const wisp::VariantList& values, uint16_t& port);

// The short Login2 reader of the NAT test (second NetChecker).
struct ShortLogin2 {
    uint16_t usReservedPort1 = 0;
    uint16_t usReservedPort2 = 0;
    uint32_t version = 1;
    char szPublicIP[32] = {};
    uint16_t usPublicPort = 0;
    std::string strNCLocalIP;
};
bool OnRecv_Netchecker_Login2Short(ShortLogin2* info, const wisp::VariantList& values);

// True for 10.x, 172.16.x to 172.31.x and 192.168.x.
bool IsPrivateRange(const char* ip);
bool IsDottedIPv4(const char* text);

}  // namespace NetCheckerCmd
