#include "zarik/ZarikSheaf.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "VuqBase/Vuq_Lock.h"
#include "VuqBase/Vuq_Util.h"
#include "plat/host.h"
#include "plat/socket.h"

namespace ZarikSheaf {
namespace {

struct Settings {
    Vuq_CriticalSection lock{2000};
    std::string host = kDefaultHost;
    uint16_t port = kDefaultPort;
    int minLevel = 1;
    std::string testId = "0";
    std::string user = "unknown_user";
    std::string version = "unknown_ver";
};

Settings& State() {
    static Settings settings;
    return settings;
}

std::string Cut(const char* text, size_t most) {
    if (text == nullptr) return std::string();
    return std::string(text, strnlen(text, most));
}

}  // namespace

void ResetForTest() {
    Settings& s = State();
    Vuq_AutoLock lock(s.lock);
    s.host = kDefaultHost;
    s.port = kDefaultPort;
    s.minLevel = 1;
    s.testId = "0";
    s.user = "unknown_user";
    s.version = "unknown_ver";
}

void ResetDestination() { SetDestination(kDefaultHost, kDefaultPort); }

void SetDestination(const char* ipv4, uint16_t port) {
    Settings& s = State();
    Vuq_AutoLock lock(s.lock);
    s.host = Cut(ipv4, 31);
    s.port = port;
}

bool SetInfo(const char* ipv4, int port, int minLevel) {
    if (!Vuq::Util::IsIPv4Address(ipv4)) return false;
    Settings& s = State();
    Vuq_AutoLock lock(s.lock);
    s.host = Cut(ipv4, 31);
    s.port = static_cast<uint16_t>(port);
    s.minLevel = (minLevel >= 0 && minLevel <= 3) ? minLevel : kLevelOff;
    return true;
}

void SetTestId(const char* testId) {
    Settings& s = State();
    Vuq_AutoLock lock(s.lock);
    s.testId = Cut(testId, 31);
}

void SetUser(const char* serviceCode, const char* serviceId) {
    std::string user = Cut(serviceCode, 63) + "|" + Cut(serviceId, 63);
    if (user.size() > 63) user.resize(63);
    Settings& s = State();
    Vuq_AutoLock lock(s.lock);
    s.user = user;
}

std::string GetUser() {
    Settings& s = State();
    Vuq_AutoLock lock(s.lock);
    return s.user;
}

void SetVersionText(const char* version) {
    Settings& s = State();
    Vuq_AutoLock lock(s.lock);
    s.version = Cut(version, 31);
}

std::string GetVersionText() {
    Settings& s = State();
    Vuq_AutoLock lock(s.lock);
    return s.version;
}

int GetMinLevel() {
    Settings& s = State();
    Vuq_AutoLock lock(s.lock);
    return s.minLevel;
}

void GetDestination(std::string* host, uint16_t* port) {
    Settings& s = State();
    Vuq_AutoLock lock(s.lock);
    *host = s.host;
    *port = s.port;
}

const char* LevelName(int level) {
    switch (level) {
        case 0: return "DEBUG";
        case 1: return "INFO";
        case 2: return "WARN";
        case 3: return "ERROR";
        default: return "OTHER";
    }
}

std::string BuildHeader(const char* tag, int level) {
    std::string user, testId, version;
    {
        Settings& s = State();
        Vuq_AutoLock lock(s.lock);
        user = s.user;
        testId = s.testId;
        version = s.version;
    }
    // Before Init the user text has no service code yet.
    if (!user.empty() && user[0] == '|') user = "UNK" + user;
    std::string header = tag != nullptr ? tag : "";
    header += ' ';
    header += LevelName(level);
    header += ' ';
    header += user;
    header += ' ';
    header += testId;
    header += ' ';
    header += version;
    header += '\n';
    return header;
}

int SendEventLine(const char* tag, int level, const void* data, int length) {
    std::string host;
    uint16_t port = 0;
    int minLevel = 0;
    {
        Settings& s = State();
        Vuq_AutoLock lock(s.lock);
        host = s.host;
        port = s.port;
        minLevel = s.minLevel;
    }
    if (level < minLevel) return -1;
    if (!Vuq::Util::IsIPv4Address(host.c_str())) {
        plat::SetLastError(plat::ioerr::kWsaEinval);
        return -1;
    }
    const std::string header = BuildHeader(tag, level);
    if (header.size() > static_cast<size_t>(kMaxLine)) return -1;
    // The data's length travels as 16 bits.
    const uint32_t dataLength = data != nullptr ? static_cast<uint16_t>(length) : 0;
    std::vector<uint8_t> line(header.begin(), header.end());
    line.insert(line.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + dataLength);
    if (line.size() > static_cast<size_t>(kMaxLine)) return -1;

    const int socket = plat::SocketOpen(plat::SockType::kDatagram);
    if (socket == plat::kInvalidSocket) return -1;
    plat::SockAddrIn to;
    to.family = plat::kAfInet;
    to.port = plat::HostToNet16(port);
    to.address = plat::ParseIPv4(host.c_str());
    const int sent = plat::SocketSendTo(socket, line.data(), static_cast<uint32_t>(line.size()), to);
    plat::SocketClose(socket);
    return sent;
}

void Forward(int level, const char* text, int length) {
    int mapped = 0;
    switch (level) {
        case 0: mapped = 0; break;
        case 1: case 30: mapped = 1; break;
        case 2: case 40: mapped = 2; break;
        case 3: case 50: case 60: mapped = 3; break;
        default: return;
    }
    SendEventLine("ZARIK", mapped, text, length);
}

}  // namespace ZarikSheaf
