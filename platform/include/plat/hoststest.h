// hoststest: host names that tests point at loopback servers.
//
// Only in builds with test hooks (PELMORA_TEST_HOOKS): names listed in
// <state root>/hosts.test, lines "ADDRESS NAME [NAME...]" in the hosts-file
// form ('#' starts a comment), resolve to their IPv4 address in socket
// look-ups (plat::ResolveIPv4) and inet requests. Nothing else is read, and
// builds without the hooks ignore the file, so a product install cannot be
// redirected through it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::hoststest {

// Whether this build has the hooks.
bool Enabled();

// The listed IPv4 address for `name` (compared without case); nullopt when
// the build has no hooks, there is no file or the name is not listed.
std::optional<std::string> Lookup(std::string_view name);

// libcurl resolve entries ("host:port:address") for the host of `url`.
std::vector<std::string> ResolveEntries(std::string_view url);

}  // namespace plat::hoststest
