// Test set-up shared by the launch service's tests: a private state root in
// which the loopback server is on the game browser's host list, plain http
// allowed.
#pragma once

#include "plat/checkedfetch.h"
#include "plat/registry.h"
#include "testsupport.h"

namespace sxtest {

inline void AllowLoopback(bool plainHttp = true) {
    plat::reg::SetString(plat::reg::kCurrentUser, plat::fetch::kUpdateSettingsKey, plat::fetch::kUpdateHostsValue,
                         "127.0.0.1");
    plat::reg::SetDword(plat::reg::kCurrentUser, plat::fetch::kUpdateSettingsKey, plat::fetch::kAllowPlainHttpValue,
                        plainHttp ? 1 : 0);
}

}  // namespace sxtest
