#include "tamvexcore/TamvexSettings.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "OrbalHost.h"
#include "VuqBase/Vuq_Codec.h"
#include "VuqBase/Vuq_Util.h"
#include "plat/host.h"
#include "plat/ioport.h"
#include "plat/socket.h"
#include "tamvexcore/TamvexPreallocate.h"

namespace tamvex::settings {

namespace {

// A text field: writers replace it whole under one lock; readers get the
// field's storage, which always ends in a NUL within its 32 bytes.
struct TextField {
    char text[kTextSize] = {};
    void Set(const char* value) {
        static std::mutex lock;
        std::lock_guard<std::mutex> hold(lock);
        char copy[kTextSize] = {};
        if (value != nullptr) std::strncpy(copy, value, kTextSize - 1);
        std::memcpy(text, copy, kTextSize);
    }
};

std::atomic<int> g_mode{0};
std::atomic<int> g_partFileMode{2};
std::atomic<int> g_finalFileMode{2};
std::atomic<bool> g_suspended{false};
std::atomic<int> g_peerSilence{kDefaultPeerSilenceSeconds};
std::atomic<uint8_t> g_shutdownReason{kShutdownNormal};
TextField g_userName;
TextField g_publicAddress;
TextField g_privateAddress;
TextField g_defaultGateway;
std::atomic<int> g_networkType{kUnknownNetworkType};
std::atomic<bool> g_tcpSymmetric{false};
TextField g_logServer;
std::atomic<uint16_t> g_logServerPort{0};
std::atomic<int> g_windowsClass{0};
std::atomic<bool> g_fastPreallocation{false};

constexpr int kReportBufferSize = 65536;

}  // namespace

int GetMode() { return g_mode.load(); }
int SetMode(int bits) {
    g_mode.store(bits);
    return bits;
}
void SetModeBit(int bit, int on) {
    if ((on & 0xFF) != 0) {
        g_mode.fetch_or(bit);
    } else {
        g_mode.fetch_and(~bit);
    }
}
bool HasMode(int bit) { return (g_mode.load() & bit) != 0; }

void SetContinueCheckMode(int partFileMode, int finalFileMode) {
    g_partFileMode.store(partFileMode);
    g_finalFileMode.store(finalFileMode);
}
int GetPartFileCheckMode() { return g_partFileMode.load(); }
int GetFinalFileCheckMode() { return g_finalFileMode.load(); }

void SetSuspended(bool suspended) { g_suspended.store(suspended); }
bool IsSuspended() { return g_suspended.load(); }

void SetPeerSilenceSeconds(int seconds) { g_peerSilence.store(seconds >= 1 ? seconds : kDefaultPeerSilenceSeconds); }
int GetPeerSilenceSeconds() { return g_peerSilence.load(); }

void SetShutdownReason(uint8_t reason) { g_shutdownReason.store(reason); }
uint8_t GetShutdownReason() { return g_shutdownReason.load(); }

void SetUserName(const char* name) { g_userName.Set(name); }
const char* GetUserName() { return g_userName.text; }
void SetPublicAddress(const char* text) { g_publicAddress.Set(text); }
const char* GetPublicAddress() { return g_publicAddress.text; }
void SetPrivateAddress(const char* text) { g_privateAddress.Set(text); }
const char* GetPrivateAddress() { return g_privateAddress.text; }
void SetDefaultGateway(const char* text) { g_defaultGateway.Set(text); }
const char* GetDefaultGateway() { return g_defaultGateway.text; }

void SetNetworkType(int type, bool tcpSymmetric) {
    g_networkType.store(type);
    g_tcpSymmetric.store(tcpSymmetric);
}
int GetNetworkType() { return g_networkType.load(); }
bool IsTcpSymmetric() { return g_tcpSymmetric.load(); }

void SetLogServer(const char* address, int port) {
    g_logServer.Set(address);
    g_logServerPort.store(static_cast<uint16_t>(port & 0xFFFF));
}
const char* GetLogServerAddress() { return g_logServer.text; }
uint16_t GetLogServerPort() { return g_logServerPort.load(); }

void ClassifyWindowsVersion() { g_windowsClass.store(OrbalHost::IsWindows2000() ? 0 : 5); }
int GetWindowsVersionClass() { return g_windowsClass.load(); }
bool IsWindows9x() {
    int c = g_windowsClass.load();
    return c >= 1 && c <= 4;
}

void EnableFastPreallocation() { g_fastPreallocation.store(true); }
void ReleaseFastPreallocation() { g_fastPreallocation.store(false); }
bool IsFastPreallocationEnabled() { return g_fastPreallocation.load(); }

bool PreallocateFile(int fd, uint64_t size) {
    if (!g_fastPreallocation.load()) return false;
    return PreallocateFileSpace(fd, size);
}

int SendReportDatagram(const char* text, int length) {
    char address[kTextSize];
    std::memcpy(address, g_logServer.text, kTextSize);
    address[kTextSize - 1] = '\0';
    if (!Vuq::Util::IsIPv4Address(address)) {
        plat::SetLastError(plat::ioerr::kWsaEinval);
        return -1;
    }
    int sock = plat::SocketOpen(plat::SockType::kDatagram);
    if (sock == plat::kInvalidSocket) return -1;
    // The text goes out as it would from a fixed buffer: at most 65,535
    // bytes, and never more than the caller has.
    static thread_local char buffer[kReportBufferSize + 1];
    uint32_t count = static_cast<uint16_t>(length);
    size_t available = text != nullptr ? std::strlen(text) : 0;
    if (count > available) count = static_cast<uint32_t>(available);
    if (count > 0) std::memcpy(buffer, text, count);
    buffer[count] = '\0';
    plat::SockAddrIn to;
    to.family = plat::kAfInet;
    to.port = plat::HostToNet16(g_logServerPort.load());
    to.address = plat::ParseIPv4(address);
    int sent = plat::SocketSendTo(sock, buffer, count, to);
    plat::SocketClose(sock);
    return sent;
}

std::string EscapeReportValue(const char* value) {
    if (value == nullptr) return std::string();
    return Vuq::UrlEncode(value, -1, "~@");
}

void ResetForTesting() {
    g_mode.store(0);
    g_partFileMode.store(2);
    g_finalFileMode.store(2);
    g_suspended.store(false);
    g_peerSilence.store(kDefaultPeerSilenceSeconds);
    g_shutdownReason.store(kShutdownNormal);
    g_userName.Set(nullptr);
    g_publicAddress.Set(nullptr);
    g_privateAddress.Set(nullptr);
    g_defaultGateway.Set(nullptr);
    g_networkType.store(kUnknownNetworkType);
    g_tcpSymmetric.store(false);
    g_logServer.Set(nullptr);
    g_logServerPort.store(0);
    g_windowsClass.store(0);
    g_fastPreallocation.store(false);
}

}  // namespace tamvex::settings
