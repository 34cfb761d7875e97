// TamvexSettings: the engine's process-wide values (mode bits, continue-check
// modes, suspend flag, shut-down reason, user name, what the P2P endpoint
// learned, the report endpoint, the system class), the optional fast
// preallocation and the sender of report datagrams.
//
// The values are set rarely (by the host before downloads start, or by the
// endpoint at start-up) and read everywhere; numbers are atomic, texts are
// fixed 32-byte fields that always hold at most 31 characters and a NUL, so a
// reader never runs off a field while it is being replaced.
#pragma once

#include <cstdint>
#include <string>

namespace tamvex::settings {

// Mode bits.
inline constexpr int kModeStatistics = 0x01;  // detailed statistics reports
inline constexpr int kModeCdn = 0x08;         // download from CDN servers
inline constexpr int kModePeer = 0x10;        // request pieces from peers
inline constexpr int kModeUpload = 0x20;      // upload pieces to peers
// The value the engine sets when it is constructed (0x3B; 0x02 has no effect).
inline constexpr int kDefaultMode = 59;

inline constexpr int kTextSize = 32;  // every text field: 31 characters and a NUL
inline constexpr int kUnknownNetworkType = 1000;

// Shut-down reasons.
inline constexpr uint8_t kShutdownNormal = 0;
inline constexpr uint8_t kShutdownSessionEnd = 1;

int GetMode();
int SetMode(int bits);  // returns the value set
// Sets or clears one bit: the low byte of `on` decides.
void SetModeBit(int bit, int on);
bool HasMode(int bit);

// Continue-check modes: first for a kept ".part" file, second for a kept final file.
void SetContinueCheckMode(int partFileMode, int finalFileMode);
int GetPartFileCheckMode();
int GetFinalFileCheckMode();

void SetSuspended(bool suspended);
bool IsSuspended();

// A peer that has us unchoked, owes us a slice and sent no byte for this
// many seconds is silent: it may hold pieces the download lacks, but it is
// not counted as a source when the download asks whether it is stuck. Long
// enough for a peer that uploads slowly: at a 1 KiB/s limit a 32 KiB slice
// takes 32 s (and an engine saving up for a slice says it is alive).
inline constexpr int kDefaultPeerSilenceSeconds = 60;
// Values below 1 restore the default.
void SetPeerSilenceSeconds(int seconds);
int GetPeerSilenceSeconds();

void SetShutdownReason(uint8_t reason);
uint8_t GetShutdownReason();

// Text setters copy at most 31 characters (a null text clears the field).
void SetUserName(const char* name);
const char* GetUserName();
void SetPublicAddress(const char* text);
const char* GetPublicAddress();
void SetPrivateAddress(const char* text);
const char* GetPrivateAddress();
void SetDefaultGateway(const char* text);
const char* GetDefaultGateway();

void SetNetworkType(int type, bool tcpSymmetric);
int GetNetworkType();
bool IsTcpSymmetric();

// The report endpoint: a dotted IPv4 text and the low 16 bits of the port.
void SetLogServer(const char* address, int port);
const char* GetLogServerAddress();
uint16_t GetLogServerPort();

// System class (0 anything else, 1 to 9 the Windows generations); this
// system is never of the 9x family, so wide names and mappings are used.
// The older-generation switch of the platform layer reads as NT 4 (5).
void ClassifyWindowsVersion();
int GetWindowsVersionClass();
bool IsWindows9x();

// Fast preallocation: reserves a file's blocks without writing zeros.
void EnableFastPreallocation();
void ReleaseFastPreallocation();
bool IsFastPreallocationEnabled();
// Gives the open file exactly `size` bytes with its blocks reserved; false
// when preallocation is off or the space cannot be had (a full disk fails
// here, not later in a mapped write).
bool PreallocateFile(int fd, uint64_t size);

// Sends the text (length taken as unsigned 16-bit) as one UDP datagram to the
// report endpoint. The send result, or -1 when the address is not a dotted
// IPv4 text (last error: invalid argument) or the socket fails.
int SendReportDatagram(const char* text, int length);

// A value for a report line ("Key=value&..."): letters, digits and "-_.~@"
// stay, every other byte becomes "%XX", so a value from outside (a user name)
// cannot add or change fields of the line.
std::string EscapeReportValue(const char* value);

// Back to the values of a freshly loaded library (tests, and the library's
// unload).
void ResetForTesting();

}  // namespace tamvex::settings
