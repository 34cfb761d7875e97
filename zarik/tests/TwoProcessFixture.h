// The fixture of the tests with endpoint processes (zarik_peer): a crestpeer
// broker, a netchecker that names it and reports to a Sheaf sink, all on
// 127.0.0.1 in a temporary folder, and a way to start peers against them;
// and the environment that puts the wire tap (WireTapPreload.cpp) into one.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ZarikProcessSupport.h"
#include "ZarikTestSupport.h"
#include "testsupport.h"

namespace zariktest {

class TwoProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        broker = std::make_unique<CrestpeerProcess>(dir, "cp");
        // Without the connection back the endpoints are not reachable and
        // bind to the broker.
        netChecker = std::make_unique<ToolProcess>(
            Path("nc.out"), "netchecker",
            std::vector<std::string>{"--port", "0", "--udp1", "0", "--udp2", "0", "--crestpeer", broker->Address(),
                                     "--no-connect-back", "--sheaf", "127.0.0.1:" + std::to_string(sheaf.port)},
            "udp2");
    }
    std::string Path(const std::string& name) const { return (dir.path() / name).string(); }
    std::unique_ptr<ToolProcess> StartPeer(const std::string& id, std::vector<std::string> extra = {},
                                           const std::vector<std::string>& environment = {}) {
        std::vector<std::string> options = {"--netchecker", "127.0.0.1:" + std::to_string(netChecker->Port("port")),
                                            "--id", id};
        options.insert(options.end(), extra.begin(), extra.end());
        return std::make_unique<ToolProcess>(Path(id + ".out"), "zarik_peer", options, nullptr, environment);
    }

    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    zariktest::UdpSink sheaf;
    std::unique_ptr<CrestpeerProcess> broker;
    std::unique_ptr<ToolProcess> netChecker;
};

// The environment that preloads the wire tap into an endpoint: what it sends
// goes to `tapFile` too; with `flipAtLeast` the first send that long is
// damaged; with `dropMark` the first send holding that text never leaves.
inline std::vector<std::string> WireTap(const std::string& tapFile, const std::string& flipAtLeast = "",
                                        const std::string& dropMark = "") {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> environment = {
        // By name, found beside the endpoint's program (its run path): the
        // loader splits LD_PRELOAD at blanks, which the build's path may hold.
        "LD_PRELOAD=libZarikWireTap.so",
        // The tap comes before the sanitizer's runtime in the load order.
        std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0",
        "ZARIK_WIRE_TAP=" + tapFile};
    if (!flipAtLeast.empty()) environment.push_back("ZARIK_WIRE_FLIP=" + flipAtLeast);
    if (!dropMark.empty()) environment.push_back("ZARIK_WIRE_DROP=" + dropMark);
    return environment;
}

}  // namespace zariktest
