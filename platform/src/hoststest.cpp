#include "plat/hoststest.h"

#include <arpa/inet.h>

#include <fstream>
#include <sstream>

#include "plat/inet.h"
#include "plat/paths.h"

namespace plat::hoststest {

bool Enabled() {
#ifdef PELMORA_TEST_HOOKS
    return true;
#else
    return false;
#endif
}

std::optional<std::string> Lookup(std::string_view name) {
    if (!Enabled() || name.empty()) return std::nullopt;
    std::ifstream in(StateRoot() / "hosts.test");
    std::string line;
    while (std::getline(in, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream fields(line);
        std::string address, host;
        if (!(fields >> address)) continue;
        in_addr parsed{};
        if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) continue;
        while (fields >> host) {
            if (EqualsNoCase(host, name)) return address;
        }
    }
    return std::nullopt;
}

std::vector<std::string> ResolveEntries(std::string_view url) {
    if (!Enabled()) return {};
    inet::UrlParts parts;
    if (!inet::CrackUrl(url, &parts)) return {};
    auto address = Lookup(parts.host);
    if (!address) return {};
    return {parts.host + ":" + std::to_string(parts.port) + ":" + *address};
}

}  // namespace plat::hoststest
