#include "plat/gateway.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace plat {

namespace {

// The name of the adapter whose address list holds `localIp`.
std::string AdapterOf(const char* localIp) {
    in_addr wanted{};
    if (inet_pton(AF_INET, localIp, &wanted) != 1) return std::string();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::string();
    std::string name;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (address->sin_addr.s_addr == wanted.s_addr) {
            name = entry->ifa_name;
            break;
        }
    }
    freeifaddrs(list);
    return name;
}

}  // namespace

bool DefaultGatewayFromRouteTable(const char* table, const char* adapter, char* out, size_t size) {
    if (out == nullptr || size == 0) return false;
    out[0] = '\0';
    if (table == nullptr || adapter == nullptr) return false;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        char name[IF_NAMESIZE + 1] = {};
        unsigned long destination = 1, gateway = 0, flags = 0;
        if (std::sscanf(line.c_str(), "%16s %lx %lx %lx", name, &destination, &gateway, &flags) != 4) continue;
        // The default route, up, through a gateway.
        if (std::strcmp(name, adapter) != 0 || destination != 0 || (flags & 0x3) != 0x3) continue;
        in_addr address{};
        address.s_addr = static_cast<in_addr_t>(gateway);  // the table keeps network byte order
        return inet_ntop(AF_INET, &address, out, static_cast<socklen_t>(size)) != nullptr;
    }
    return false;
}

bool DefaultGatewayFor(const char* localIp, char* out, size_t size) {
    if (out == nullptr || size == 0) return false;
    out[0] = '\0';
    if (localIp == nullptr) return false;
    const std::string adapter = AdapterOf(localIp);
    if (adapter.empty()) return false;
    std::ifstream file("/proc/net/route");
    if (!file) return false;
    std::stringstream text;
    text << file.rdbuf();
    return DefaultGatewayFromRouteTable(text.str().c_str(), adapter.c_str(), out, size);
}

}  // namespace plat
