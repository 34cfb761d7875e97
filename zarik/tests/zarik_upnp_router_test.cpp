// The UPnP mapping against a real UPnP router (miniupnpd) in a network
// namespace made for the test: no traffic leaves it, and the machine's own
// router is never asked. Skipped where a namespace or the router cannot be
// had (no privileges, programs missing).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "TcpTestSupport.h"
#include "plat/errors.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "testsupport.h"
#include "zarik/VuqUPnP.h"
#include "zarik/VuqUPnPMiniupnpc.h"

namespace {

// Set inside the namespace: the router's root description.
constexpr const char* kRouterUrlVariable = "ZARIK_TEST_UPNP_ROUTER";
constexpr const char* kRouterAddress = "10.77.0.1";
constexpr int kRouterHttpPort = 5555;

using Entry = IVuqUPnPBackend::Entry;
using Lookup = IVuqUPnPBackend::Lookup;

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

std::string Own() { return "Zarik|" + std::to_string(plat::CurrentProcessId()); }

uint32_t EndedProcessId(const pelmora::test::TempDir& dir) {
    plat::StartInfo info;
    info.application = (plat::ProgramDir() / "Zarik_zarik_upnp_router_test").string();
    info.commandLine = plat::JoinCommandLine({info.application, "--gtest_list_tests"});
    info.stdoutFile = (dir.path() / "child.out").string();
    info.endWithCaller = true;  // ends with the test, also on a time-out
    std::unique_ptr<plat::Process> process = plat::Process::Start(info);
    if (process == nullptr) return 0;
    const uint32_t id = process->Id();
    process->Wait(plat::wait::kInfinite);
    return id;
}

class Receiver : public _IVuqUPnPEvent {
public:
    void VuqUPnP_OnResult(uint16_t port) override {
        monitor.Update([&] {
            ++results;
            last = port;
        });
    }
    tcptest::Monitor monitor;
    int results = 0;
    uint16_t last = 0;
};

// Runs inside the namespace the next test makes; skipped elsewhere.
TEST(UPnPRouterInNamespace, MapsReplacesReaddsAndRemoves) {
    const char* url = std::getenv(kRouterUrlVariable);
    if (url == nullptr) GTEST_SKIP() << "runs inside the namespace made by RunsInAFreshNetworkNamespace";
    pelmora::test::TempDir dir;

    // The router comes up a moment after its start.
    VuqUPnPMiniupnpc router(url);
    int error = 0;
    bool open = false;
    for (int i = 0; i < 100 && !(open = router.Open(&error)); ++i) Pause();
    ASSERT_TRUE(open) << "the router did not answer: " << error;
    const std::string client = router.LocalAddress();
    ASSERT_EQ(client, kRouterAddress);

    // A mapping an ended process of this program left at the first port.
    const uint32_t ended = EndedProcessId(dir);
    ASSERT_NE(ended, 0u);
    ASSERT_TRUE(router.AddEntry(7882, true, 6000, client, "Zarik|" + std::to_string(ended)));

    Receiver receiver;
    VuqUPnP* upnp = new VuqUPnP(&receiver, std::make_unique<VuqUPnPMiniupnpc>(url), 50);
    ASSERT_TRUE(upnp->AddPortMapping(7882, 5000, "", "Zarik", true));
    ASSERT_TRUE(receiver.monitor.WaitFor([&] { return receiver.results == 1; }));
    EXPECT_EQ(receiver.last, 7882);
    Entry entry;
    ASSERT_EQ(router.GetEntry(7882, true, &entry), Lookup::kFound);
    EXPECT_EQ(entry.client, client);
    EXPECT_EQ(entry.internalPort, 5000);
    EXPECT_EQ(entry.description, Own());

    // The router loses it: it comes back at the same port.
    ASSERT_TRUE(router.RemoveEntry(7882, true));
    bool back = false;
    for (int i = 0; i < 200 && !back; ++i) {
        back = router.GetEntry(7882, true, &entry) == Lookup::kFound && entry.description == Own();
        if (!back) Pause();
    }
    EXPECT_TRUE(back);

    upnp->Destroy();
    EXPECT_EQ(router.GetEntry(7882, true, &entry), Lookup::kNone);
    EXPECT_EQ(receiver.results, 1);
}

// Makes a network namespace with a router (miniupnpd) on a LAN link and
// runs the test above inside it.
TEST(UPnPRouterInNamespace, RunsInAFreshNetworkNamespace) {
    if (std::getenv(kRouterUrlVariable) != nullptr) GTEST_SKIP() << "inside the namespace already";
#if defined(__SANITIZE_ADDRESS__)
    // The system's UPnP client parses numbers in its reply buffer with
    // strtol past the buffer's end at times; the address checker stops the
    // process there, so the real-router run is left to builds without it.
    GTEST_SKIP() << "the system's UPnP client over-reads its reply buffer under the address checker";
#endif
    if (std::system("command -v unshare ip nft miniupnpd >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "unshare, ip, nft or miniupnpd is missing";
    }
    // Whether this machine lets us make a namespace with links and rules
    // at all: a line with no path of ours, so only the machine can make it
    // fail. Past it, whatever breaks is the test's own and fails it.
    if (std::system("unshare -n sh -c 'ip link add lan0 type veth peer name lan1 && nft add table inet probe' "
                    ">/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no network namespace with links and rules could be made here";
    }
    pelmora::test::TempDir dir;
    const std::string folder = dir.path().string();
    const auto quoted = [](const std::string& text) { return pelmora::test::ShellQuoted(text); };
    // A file of the test's folder as one word of a shell line.
    const auto in = [&](const char* name) { return quoted((dir.path() / name).string()); };
    const std::string url = "http://" + std::string(kRouterAddress) + ":" + std::to_string(kRouterHttpPort) +
                            "/rootDesc.xml";
    {
        // The external address is declared only: the WAN link has no way
        // out of the namespace.
        std::ofstream conf(dir.path() / "miniupnpd.conf");
        conf << "ext_ifname=wan0\nlistening_ip=lan0\nport=0\nhttp_port=" << kRouterHttpPort
             << "\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
                "ext_ip=11.0.0.2\nlease_file="
             << folder << "/leases\nclean_ruleset_interval=0\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                "upnp_table_name=filter\nupnp_nat_table_name=filter\nupnp_forward_chain=miniupnpd\n"
                "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                "allow 1024-65535 10.77.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
        std::ofstream rules(dir.path() / "rules.nft");
        rules << "table inet filter {\n"
                 "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
                 "  chain miniupnpd { }\n"
                 "  chain prerouting { type nat hook prerouting priority -100; policy accept; "
                 "jump prerouting_miniupnpd; }\n"
                 "  chain postrouting { type nat hook postrouting priority 100; policy accept; "
                 "jump postrouting_miniupnpd; }\n"
                 "  chain prerouting_miniupnpd { }\n  chain postrouting_miniupnpd { }\n}\n";
        std::ofstream script(dir.path() / "run.sh");
        script << "set -e\n"
                  "ip link set lo up\n"
                  "ip link add lan0 type veth peer name lan1\n"
                  "ip link add wan0 type veth peer name wan1\n"
                  "ip addr add " << kRouterAddress << "/24 dev lan0\n"
                  "ip addr add 198.51.100.2/24 dev wan0\n"
                  "for l in lan0 lan1 wan0 wan1; do ip link set $l up; done\n"
                  "nft -f " << in("rules.nft") << "\n"
                  "touch " << in("ready") << "\n"
                  "set +e\n"
                  "miniupnpd -d -f " << in("miniupnpd.conf") << " -P " << in("pid") << " >" << in("router.log")
               << " 2>&1 &\n"
                  "router=$!\n"
                  "export " << kRouterUrlVariable << "=" << quoted(url) << "\n"
                  "timeout 50 " << quoted((plat::ProgramDir() / "Zarik_zarik_upnp_router_test").string())
               << " --gtest_filter=UPnPRouterInNamespace.MapsReplacesReaddsAndRemoves\n"
                  "result=$?\n"
                  "kill $router; wait $router\n"
                  "exit $result\n";
    }
    const int status = std::system(("unshare -n sh " + in("run.sh") + " >" + in("inner.out") + " 2>&1").c_str());
    std::stringstream text;
    text << std::ifstream(dir.path() / "inner.out").rdbuf();
    // The machine can make links and rules (the probe above): a script that
    // stopped before its mark broke on its own lines, which is a failure.
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "ready")) << "the namespace's set-up broke:\n" << text.str();
    std::stringstream log;
    log << std::ifstream(dir.path() / "router.log").rdbuf();
    EXPECT_EQ(status, 0) << text.str() << "\nrouter:\n" << log.str();
    EXPECT_NE(text.str().find("[       OK ] UPnPRouterInNamespace.MapsReplacesReaddsAndRemoves"), std::string::npos)
        << text.str();
}

}  // namespace
