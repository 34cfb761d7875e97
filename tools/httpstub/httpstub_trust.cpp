#include "httpstub_trust.h"

#include "plat/checkedfetch.h"
#include "plat/registry.h"

namespace httpstub {

void TrustForUpdates(const std::filesystem::path& caFile, const std::string& hosts) {
    using plat::reg::kCurrentUser;
    plat::reg::SetString(kCurrentUser, plat::fetch::kUpdateSettingsKey, plat::fetch::kUpdateHostsValue, hosts);
    plat::reg::SetString(kCurrentUser, plat::fetch::kUpdateSettingsKey, plat::fetch::kCaFileValue, caFile.string());
}

}  // namespace httpstub
