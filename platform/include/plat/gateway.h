// gateway: the default gateway of the network adapter that holds a local
// IPv4 address (from getifaddrs and the kernel's route table).
#pragma once

#include <cstddef>

namespace plat {

// The gateway in dotted form into `out`; false (out empty) when no adapter
// holds `localIp` or that adapter has no default route.
bool DefaultGatewayFor(const char* localIp, char* out, size_t size);

// The same from a route table's text (the /proc/net/route format) for the
// named adapter; split out for tests.
bool DefaultGatewayFromRouteTable(const char* table, const char* adapter, char* out, size_t size);

}  // namespace plat
