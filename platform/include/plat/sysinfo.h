// sysinfo: facts about this machine that our programs report or act on:
// operating-system fields, processor, memory, disk space, administrator
// rights, network adapters, the default gateway and its adapter's hardware
// address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plat/file.h"

namespace plat::sysinfo {

// The operating-system fields of the Windows version record, as our programs
// read them, and this machine's own description.
//
// Mapping (the Windows fields describe the Windows generation whose code
// paths this build follows, not the kernel's numbers, which mean nothing to
// the callers' version tests):
//   platformId        2 (VER_PLATFORM_WIN32_NT), always
//   major.minor       6.1, build 7601, service pack 1.0, "Service Pack 1":
//                     the newest generation the programs know; with
//                     PELMORA_LEGACY_OS=1 (older code paths) NT 4.0, build
//                     1381, service pack 6.0, "Service Pack 6"
//   productType       1 (VER_NT_WORKSTATION), always
//   kernelName, kernelRelease, kernelVersion, machine: uname(2)
//   osId, osVersionId, osPrettyName: ID, VERSION_ID, PRETTY_NAME of
//                     /etc/os-release (else /usr/lib/os-release); empty when
//                     neither exists
struct OsVersion {
    uint32_t platformId = 2;
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    uint32_t productType = 1;
    uint32_t servicePackMajor = 0;
    uint32_t servicePackMinor = 0;
    std::string csdVersion;
    std::string kernelName, kernelRelease, kernelVersion, machine;
    std::string osId, osVersionId, osPrettyName;
};
OsVersion GetOsVersion();
// The os-release fields of a file's text (KEY=value lines, values optionally
// quoted); exposed for tests.
void ParseOsRelease(std::string_view text, OsVersion* out);

// Processor facts in the Windows terms our reports use:
//   architecture   PROCESSOR_ARCHITECTURE_*: 0 x86, 5 ARM, 9 x86-64,
//                  12 ARM64; 0xFFFF unknown (from uname's machine)
//   processorType  386 / 486 / 586 for x86, 8664 for x86-64, 0 otherwise
//   mhz            "cpu MHz" of /proc/cpuinfo, else the highest clock of
//                  cpufreq, else 0
//   name           "model name" of /proc/cpuinfo (trimmed), else machine
//   count          processors the process may run on (plat::ProcessorCount)
struct CpuInfo {
    uint32_t architecture = 0xFFFF;
    uint32_t processorType = 0;
    uint32_t mhz = 0;
    std::string name;
    uint32_t count = 1;
};
CpuInfo GetCpuInfo();

// Bytes of memory: MemTotal, MemAvailable, SwapTotal, SwapFree of
// /proc/meminfo (sysinfo(2) when that cannot be read).
struct MemoryInfo {
    uint64_t totalPhysical = 0;
    uint64_t availablePhysical = 0;
    uint64_t totalSwap = 0;
    uint64_t availableSwap = 0;
};
MemoryInfo GetMemoryInfo();

// Free space of the file system holding `folder` (plat::GetDiskSpace).
std::optional<DiskSpace> GetFolderDiskSpace(const std::filesystem::path& folder);

// The "fixed drives": drive letters C to Z whose folder exists under the
// state root (<root>/drives/<letter>), in letter order, each with the space
// of its file system. Drive C is made when missing, so the list is never
// empty while the state root can be made.
struct Drive {
    char letter = 'C';  // upper case
    DiskSpace space;
};
std::vector<Drive> FixedDrives();

// Whether the process has administrator rights: its effective user is root
// (the one that may write machine-wide state). Membership of a group that may
// become root does not count: such a user still runs without the rights.
bool IsAdministrator();

// Network adapters from getifaddrs, in the kernel's order.
struct Adapter {
    std::string name;                       // "eth0"
    uint32_t index = 0;                     // interface index
    std::vector<uint8_t> hardwareAddress;   // empty when the adapter has none
    std::vector<std::string> ipv4;          // dotted addresses
    std::vector<std::string> ipv6;
    bool up = false;
    bool loopback = false;
};
std::vector<Adapter> Adapters();

// Hardware address bytes as two upper-case hex digits each, no separators
// ("001A2B3C4D5E"); empty for no bytes.
std::string HardwareAddressText(std::span<const uint8_t> address);

// One IPv4 route of the kernel's table (/proc/net/route); addresses are
// dotted text.
struct Route {
    std::string interface;
    std::string destination;
    std::string gateway;
    std::string mask;
    uint32_t flags = 0;   // RTF_UP 1, RTF_GATEWAY 2, RTF_HOST 4
    uint32_t metric = 0;
};
// Parses the text of /proc/net/route; malformed lines are skipped.
std::vector<Route> ParseRouteTable(std::string_view text);
std::vector<Route> RouteTable();

// The default route: the up default route with a gateway and the lowest
// metric (the first such in table order on a tie), with the hardware address
// of the interface it leaves through. nullopt without one.
struct DefaultRoute {
    std::string interface;
    std::string gateway;                   // dotted
    std::vector<uint8_t> hardwareAddress;  // of `interface`; empty if it has none
};
std::optional<DefaultRoute> GetDefaultRoute();

// The first gateway of the adapter whose addresses hold `ipv4` (dotted), the
// way the client learns its gateway from its own address; empty when no
// adapter holds it or that adapter has no gateway.
std::string GatewayForAddress(std::string_view ipv4);

}  // namespace plat::sysinfo
