#include "plat/sysinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "plat/host.h"
#include "plat/paths.h"

namespace plat::sysinfo {

namespace fs = std::filesystem;

namespace {

std::string ReadSmallFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Trim(std::string_view s) {
    const char* ws = " \t\r\n";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    const size_t b = s.find_last_not_of(ws);
    return std::string(s.substr(a, b - a + 1));
}

// Value of "key : value" lines (/proc/cpuinfo style) for the first match.
std::string ColonField(const std::string& text, std::string_view key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (Trim(std::string_view(line).substr(0, colon)) == key) return Trim(std::string_view(line).substr(colon + 1));
    }
    return {};
}

std::string Dotted(uint32_t networkOrder) {
    struct in_addr a;
    a.s_addr = networkOrder;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof(buf));
    return buf;
}

}  // namespace

void ParseOsRelease(std::string_view text, OsVersion* out) {
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos || line.empty() || line[0] == '#') continue;
        const std::string key = Trim(std::string_view(line).substr(0, eq));
        std::string value = Trim(std::string_view(line).substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        if (key == "ID") out->osId = value;
        else if (key == "VERSION_ID") out->osVersionId = value;
        else if (key == "PRETTY_NAME") out->osPrettyName = value;
    }
}

OsVersion GetOsVersion() {
    OsVersion v;
    if (IsLegacyOs()) {
        v.major = 4, v.minor = 0, v.build = 1381, v.servicePackMajor = 6;
        v.csdVersion = "Service Pack 6";
    } else {
        v.major = 6, v.minor = 1, v.build = 7601, v.servicePackMajor = 1;
        v.csdVersion = "Service Pack 1";
    }
    struct utsname u;
    if (uname(&u) == 0) {
        v.kernelName = u.sysname;
        v.kernelRelease = u.release;
        v.kernelVersion = u.version;
        v.machine = u.machine;
    }
    std::string release = ReadSmallFile("/etc/os-release");
    if (release.empty()) release = ReadSmallFile("/usr/lib/os-release");
    ParseOsRelease(release, &v);
    return v;
}

CpuInfo GetCpuInfo() {
    CpuInfo c;
    c.count = ProcessorCount();
    struct utsname u;
    std::string machine;
    if (uname(&u) == 0) machine = u.machine;
    if (machine == "x86_64") c.architecture = 9, c.processorType = 8664;
    else if (machine == "i686" || machine == "i586") c.architecture = 0, c.processorType = 586;
    else if (machine == "i486") c.architecture = 0, c.processorType = 486;
    else if (machine == "i386") c.architecture = 0, c.processorType = 386;
    else if (machine == "aarch64" || machine == "arm64") c.architecture = 12;
    else if (machine.rfind("arm", 0) == 0) c.architecture = 5;
    const std::string cpuinfo = ReadSmallFile("/proc/cpuinfo");
    c.name = ColonField(cpuinfo, "model name");
    if (c.name.empty()) c.name = machine;
    const std::string mhz = ColonField(cpuinfo, "cpu MHz");
    if (!mhz.empty()) c.mhz = static_cast<uint32_t>(std::strtod(mhz.c_str(), nullptr));
    if (c.mhz == 0) {
        const std::string khz = ReadSmallFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
        if (!khz.empty()) c.mhz = static_cast<uint32_t>(std::strtoull(khz.c_str(), nullptr, 10) / 1000);
    }
    return c;
}

MemoryInfo GetMemoryInfo() {
    MemoryInfo m;
    const std::string text = ReadSmallFile("/proc/meminfo");
    auto kb = [&](std::string_view key) -> uint64_t {
        const std::string v = ColonField(text, key);
        return v.empty() ? 0 : std::strtoull(v.c_str(), nullptr, 10) * 1024;
    };
    m.totalPhysical = kb("MemTotal");
    m.availablePhysical = kb("MemAvailable");
    m.totalSwap = kb("SwapTotal");
    m.availableSwap = kb("SwapFree");
    if (m.totalPhysical == 0) {
        struct sysinfo si;
        if (::sysinfo(&si) == 0) {
            m.totalPhysical = static_cast<uint64_t>(si.totalram) * si.mem_unit;
            m.availablePhysical = static_cast<uint64_t>(si.freeram + si.bufferram) * si.mem_unit;
            m.totalSwap = static_cast<uint64_t>(si.totalswap) * si.mem_unit;
            m.availableSwap = static_cast<uint64_t>(si.freeswap) * si.mem_unit;
        }
    }
    return m;
}

std::optional<DiskSpace> GetFolderDiskSpace(const fs::path& folder) { return GetDiskSpace(folder); }

std::vector<Drive> FixedDrives() {
    std::error_code ec;
    const fs::path drives = StateRoot() / "drives";
    fs::create_directories(drives / "c", ec);
    std::vector<Drive> out;
    for (char letter = 'c'; letter <= 'z'; ++letter) {
        const fs::path p = drives / std::string(1, letter);
        if (!fs::is_directory(p, ec)) continue;
        auto space = GetDiskSpace(p);
        if (!space) continue;
        out.push_back(Drive{static_cast<char>(letter - 'a' + 'A'), *space});
    }
    return out;
}

bool IsAdministrator() { return geteuid() == 0; }

std::vector<Adapter> Adapters() {
    std::vector<Adapter> out;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    auto find = [&](const char* name) -> Adapter& {
        for (auto& a : out) {
            if (a.name == name) return a;
        }
        Adapter a;
        a.name = name;
        a.index = if_nametoindex(name);
        out.push_back(std::move(a));
        return out.back();
    };
    for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_name == nullptr) continue;
        Adapter& a = find(i->ifa_name);
        a.up = (i->ifa_flags & IFF_UP) != 0;
        a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        if (i->ifa_addr == nullptr) continue;
        char buf[INET6_ADDRSTRLEN] = {};
        switch (i->ifa_addr->sa_family) {
        case AF_INET:
            inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof(buf));
            a.ipv4.emplace_back(buf);
            break;
        case AF_INET6:
            inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof(buf));
            a.ipv6.emplace_back(buf);
            break;
        case AF_PACKET: {
            const auto* ll = reinterpret_cast<struct sockaddr_ll*>(i->ifa_addr);
            const size_t len = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
            bool allZero = true;
            for (size_t k = 0; k < len; ++k) allZero = allZero && ll->sll_addr[k] == 0;
            // The loopback's all-zero address is no hardware address.
            if (!allZero) a.hardwareAddress.assign(ll->sll_addr, ll->sll_addr + len);
            break;
        }
        default: break;
        }
    }
    freeifaddrs(list);
    return out;
}

std::string HardwareAddressText(std::span<const uint8_t> address) {
    std::string out;
    char hex[3];
    for (uint8_t b : address) {
        std::snprintf(hex, sizeof(hex), "%02X", b);
        out += hex;
    }
    return out;
}

std::vector<Route> ParseRouteTable(std::string_view text) {
    std::vector<Route> out;
    std::istringstream in{std::string(text)};
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (header) {  // "Iface Destination Gateway Flags ..."
            header = false;
            if (line.rfind("Iface", 0) == 0) continue;
        }
        std::istringstream fields(line);
        std::string iface, dest, gw, flags, refcnt, use, metric, mask;
        if (!(fields >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
        auto hex = [](const std::string& s, uint32_t* v) {
            if (s.empty() || s.size() > 8) return false;
            char* end = nullptr;
            *v = static_cast<uint32_t>(std::strtoul(s.c_str(), &end, 16));
            return *end == '\0';
        };
        uint32_t d, g, f, m;
        if (!hex(dest, &d) || !hex(gw, &g) || !hex(flags, &f) || !hex(mask, &m)) continue;
        char* end = nullptr;
        const unsigned long metricValue = std::strtoul(metric.c_str(), &end, 10);
        if (*end != '\0') continue;
        // The kernel prints each address as the hex of its in-memory (network
        // order) 32-bit value, so the parsed number is already s_addr.
        Route r;
        r.interface = iface;
        r.destination = Dotted(d);
        r.gateway = Dotted(g);
        r.mask = Dotted(m);
        r.flags = f;
        r.metric = static_cast<uint32_t>(metricValue);
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<Route> RouteTable() { return ParseRouteTable(ReadSmallFile("/proc/net/route")); }

namespace {

constexpr uint32_t kRouteUp = 1, kRouteGateway = 2;

const Route* BestDefault(const std::vector<Route>& routes, std::string_view interface = {}) {
    const Route* best = nullptr;
    for (const auto& r : routes) {
        if (r.destination != "0.0.0.0" || r.mask != "0.0.0.0") continue;
        if ((r.flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) continue;
        if (!interface.empty() && r.interface != interface) continue;
        if (best == nullptr || r.metric < best->metric) best = &r;
    }
    return best;
}

}  // namespace

std::optional<DefaultRoute> GetDefaultRoute() {
    const auto routes = RouteTable();
    const Route* best = BestDefault(routes);
    if (best == nullptr) return std::nullopt;
    DefaultRoute d;
    d.interface = best->interface;
    d.gateway = best->gateway;
    for (const auto& a : Adapters()) {
        if (a.name == d.interface) d.hardwareAddress = a.hardwareAddress;
    }
    return d;
}

std::string GatewayForAddress(std::string_view ipv4) {
    for (const auto& a : Adapters()) {
        for (const auto& addr : a.ipv4) {
            if (addr != ipv4) continue;
            const auto routes = RouteTable();
            if (const Route* r = BestDefault(routes, a.name)) return r->gateway;
            // Any route of that adapter through a gateway.
            for (const auto& r2 : routes) {
                if (r2.interface == a.name && (r2.flags & kRouteGateway)) return r2.gateway;
            }
            return {};
        }
    }
    return {};
}

}  // namespace plat::sysinfo
