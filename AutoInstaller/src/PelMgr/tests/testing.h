// Helpers of the setup manager's tests: loopback settings and list texts.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "httpstub.h"
#include "pelmgr/SetupSettings.h"
#include "plat/registry.h"

namespace pelmgr::testing {

inline constexpr char kHost[] = "dl.pelmora.test";

// Downloads from "*.pelmora.test" (mapped to 127.0.0.1) over plain http;
// error counters to `reportPort` on loopback (0: a closed loopback port, so
// no test ever reports beyond the machine).
inline void TrustLoopback(const std::filesystem::path& root, uint16_t reportPort = 0) {
    namespace reg = plat::reg;
    reg::SetString(reg::kLocalMachine, kSettingsKey, kDomainSuffixesValue, ".pelmora.test");
    reg::SetDword(reg::kLocalMachine, kSettingsKey, "AllowPlainHttp", 1);
    reg::SetString(reg::kLocalMachine, kSettingsKey, kReportHostValue,
                   "127.0.0.1:" + std::to_string(reportPort != 0 ? reportPort : 1));
    std::ofstream(root / "hosts.test") << "127.0.0.1 " << kHost << " other.pelmora.test\n";
}

// The stub's address for a path under "/setup/dist/pelsetup/".
inline std::string SetupUrl(const httpstub::Server& server, const std::string& file) {
    return "http://" + std::string(kHost) + ":" + std::to_string(server.port()) + "/setup/dist/pelsetup/" + file;
}
inline std::string SetupPath(const std::string& file) { return "/setup/dist/pelsetup/" + file; }

}  // namespace pelmgr::testing
