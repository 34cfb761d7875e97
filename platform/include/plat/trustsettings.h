// trustsettings: the one check that keeps pages, xCommands and update lists
// away from the settings that guard everything else.
//
// A trust setting is a registry value that names a host, an address, a
// program or library to fetch, load or run, or a switch of the checked fetch
// ("ScriptHosts", "UpdateHosts", "AllowPlainHttp", "CAFile", "XCommandAllow",
// the KL2/CDN/NetChecker servers, the setup's domain suffixes, the sign-in
// and report hosts...). Registry writers reachable from outside input ask
// here before every write or delete; a refusal leaves the registry as it was
// and the caller logs the reason.
//
// Paths are compared in every spelling the registry or a careless caller
// could take for the same key: any root (HKLM reads fall back to a user
// layer, so HKCU and HKLM are treated alike), any case, "/" or "\",
// repeated, leading or trailing separators.
#pragma once

#include <string>
#include <string_view>

#include "plat/registry.h"

namespace plat::trust {

// The key path in one spelling: lower case, "\" separators, no empty names.
std::string NormalKey(std::string_view key);

// Whether valueName under key (any root) is a trust setting.
bool IsTrustValue(std::string_view key, std::string_view valueName);

// Whether a write or delete of valueName under key must be refused; why
// (may be null) gets a reason naming the value, e.g. "\"UpdateHosts\" under
// Software\PelDrovan\Solvane is a trust setting".
bool RefuseValueChange(plat::reg::Key root, std::string_view key, std::string_view valueName,
                       std::string* why = nullptr);

// Whether deleting key (with its subkeys) must be refused: the key is or
// holds a settings key of ours (an ancestor of it included), or a trust
// setting lies anywhere beneath it in the registry now.
bool RefuseKeyDelete(plat::reg::Key root, std::string_view key, std::string* why = nullptr);

}  // namespace plat::trust
