// Points this state root's checked fetches of updates at a loopback test
// portal: the hosts allowed and the portal's CA trusted besides the system
// store. Apart from httpstublib, which does not use the platform library.
#pragma once

#include <filesystem>
#include <string>

namespace httpstub {

// Writes "UpdateHosts" = hosts and "CAFile" = caFile under the update settings.
void TrustForUpdates(const std::filesystem::path& caFile, const std::string& hosts = "127.0.0.1");

}  // namespace httpstub
