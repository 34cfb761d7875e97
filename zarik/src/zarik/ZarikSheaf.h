// Sheaf event lines: one UDP datagram per event to the Sheaf collector,
//
//   tag " " level-name " " user " " test-id " " version "\n" data
//
// without a terminating zero. Level names: 0 "DEBUG", 1 "INFO", 2 "WARN",
// 3 "ERROR", others "OTHER". The user is "<service code>|<service id>", or
// "UNK" before it when the service code is still empty. The settings are
// module-wide (one copy per loaded library) and guarded by one lock; lines
// may be sent from any thread at once, each over its own socket.
#pragma once

#include <cstdint>
#include <string>

namespace ZarikSheaf {

// The collector used until the NetChecker or the host names one. Loopback,
// so that nothing leaves the machine unless someone asked for it.
inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr uint16_t kDefaultPort = 12000;
// A minimum level that no line reaches.
inline constexpr int kLevelOff = 4096;
// Header and data of one line together.
inline constexpr int kMaxLine = 65535;

// Back to the load-time settings (tests).
void ResetForTest();

// The default collector and port (every new endpoint does this).
void ResetDestination();
// The destination from the NetChecker's reply (no checks).
void SetDestination(const char* ipv4, uint16_t port);
// False, changing nothing, when `ipv4` is not a dotted IPv4 address.
// Otherwise the destination and the minimum level (0..3, else kLevelOff).
bool SetInfo(const char* ipv4, int port, int minLevel);
// At most 31 characters are kept.
void SetTestId(const char* testId);
// The user text "<service code>|<service id>", at most 63 characters.
void SetUser(const char* serviceCode, const char* serviceId);
std::string GetUser();
void SetVersionText(const char* version);
std::string GetVersionText();
int GetMinLevel();
void GetDestination(std::string* host, uint16_t* port);

const char* LevelName(int level);
// The header of a line as it goes out.
std::string BuildHeader(const char* tag, int level);

// Levels below the minimum: -1 and nothing sent. Otherwise the bytes sent, or
// -1 (an invalid destination sets the Winsock code 10022). The length is
// taken as 16 bits.
int SendEventLine(const char* tag, int level, const void* data, int length);

// The log's line callback: sends the line with the tag "ZARIK" at the level
// mapped from the log's (0 -> 0; 1, 30 -> 1; 2, 40 -> 2; 3, 50, 60 -> 3);
// other levels send nothing.
void Forward(int level, const char* text, int length);

}  // namespace ZarikSheaf
