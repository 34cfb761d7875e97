// The UPnP port mapping: the first free external port, stale mappings of
// ended processes replaced, a lost mapping added again, the mapping removed
// at the end; and the endpoint's use of it (Zarik_SetUPnP, SelfDelete).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TcpTestSupport.h"
#include "UPnPStubRouter.h"
#include "plat/host.h"
#include "plat/errors.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "zarik/VuqUPnP.h"
#include "zarik/ZarikMain.h"
#include "zarik/ZarikSheaf.h"

namespace {

using Entry = IVuqUPnPBackend::Entry;

// The id of a process of ours that has ended (this program, listing its
// tests).
uint32_t EndedProcessId() {
    plat::StartInfo info;
    info.application = (plat::ProgramDir() / "Zarik_zarik_upnp_test").string();
    info.commandLine = plat::JoinCommandLine({info.application, "--gtest_list_tests"});
    info.stdoutFile = ::testing::TempDir() + "zarik_upnp_child.out";
    info.endWithCaller = true;  // ends with the test, also on a time-out
    std::unique_ptr<plat::Process> process = plat::Process::Start(info);
    EXPECT_NE(process, nullptr) << plat::GetLastError();
    if (process == nullptr) return 0;
    const uint32_t id = process->Id();
    process->Wait(plat::wait::kInfinite);
    return id;
}

std::string Own() { return "Zarik|" + std::to_string(plat::CurrentProcessId()); }

class Receiver : public _IVuqUPnPEvent {
public:
    void VuqUPnP_OnResult(uint16_t port) override {
        monitor.Update([&] {
            ++results;
            last = port;
        });
    }
    bool WaitResult() {
        return monitor.WaitFor([&] { return results > 0; });
    }
    tcptest::Monitor monitor;
    int results = 0;
    uint16_t last = 0;
};

class VuqUPnPTest : public ::testing::Test {
protected:
    VuqUPnP* Make(uint32_t recheckMs = VuqUPnP::kDefaultRecheckMs) {
        return new VuqUPnP(&receiver, std::make_unique<UPnPStubBackend>(router), recheckMs);
    }
    // Maps 7882 for 192.0.2.10 and waits for the result.
    VuqUPnP* MapAndWait(uint32_t recheckMs = VuqUPnP::kDefaultRecheckMs) {
        VuqUPnP* upnp = Make(recheckMs);
        EXPECT_TRUE(upnp->AddPortMapping(7882, 5000, "192.0.2.10", "Zarik", true));
        EXPECT_TRUE(receiver.WaitResult());
        return upnp;
    }
    void Put(uint16_t port, const std::string& client, const std::string& description) {
        router->With([&] {
            router->table[{port, true}] = Entry{client, 1, description, true};
            return 0;
        });
    }
    size_t Count() {
        return router->With([&] { return router->table.size(); });
    }

    std::shared_ptr<UPnPStubRouter> router = std::make_shared<UPnPStubRouter>();
    Receiver receiver;
};

TEST_F(VuqUPnPTest, BadParametersStartNothing) {
    VuqUPnP* upnp = Make();
    EXPECT_FALSE(upnp->AddPortMapping(0, 5000, "192.0.2.10", "Zarik", true));
    EXPECT_FALSE(upnp->AddPortMapping(7882, 0, "192.0.2.10", "Zarik", true));
    EXPECT_FALSE(upnp->AddPortMapping(7882, 5000, nullptr, "Zarik", true));
    EXPECT_FALSE(upnp->AddPortMapping(7882, 5000, "192.0.2.10", nullptr, true));
    upnp->Destroy();
    EXPECT_EQ(receiver.results, 0);
    EXPECT_EQ(router->opens, 0);
}

TEST_F(VuqUPnPTest, MapsTheFirstFreePortAndRemovesItAtTheEnd) {
    Put(7882, "192.0.2.99", "Other|1");
    VuqUPnP* upnp = MapAndWait();
    EXPECT_EQ(receiver.last, 7883);
    EXPECT_EQ(upnp->GetMappedPort(), 7883);
    const Entry entry = router->With([&] { return router->table.at({7883, true}); });
    EXPECT_EQ(entry.client, "192.0.2.10");
    EXPECT_EQ(entry.internalPort, 5000);
    EXPECT_EQ(entry.description, Own());
    EXPECT_FALSE(upnp->AddPortMapping(7882, 5000, "192.0.2.10", "Zarik", true)) << "one mapping per object";
    upnp->Destroy();
    EXPECT_EQ(receiver.results, 1);
    EXPECT_EQ(Count(), 1u);
    EXPECT_EQ(router->table.count({7883, true}), 0u);
    // A UDP mapping is another entry.
    Receiver udpReceiver;
    VuqUPnP* udp = new VuqUPnP(&udpReceiver, std::make_unique<UPnPStubBackend>(router));
    ASSERT_TRUE(udp->AddPortMapping(7882, 5000, "192.0.2.10", "Zarik", false));
    ASSERT_TRUE(udpReceiver.WaitResult());
    EXPECT_EQ(udpReceiver.last, 7882);
    udp->Destroy();
}

TEST_F(VuqUPnPTest, TenPortsHeldByLiveProcessesGiveNoMapping) {
    // Other clients, other programs, and this program's live processes.
    const std::string ended = std::to_string(EndedProcessId());
    for (uint16_t port = 7882; port < 7892; ++port) {
        const int kind = port % 3;
        Put(port, kind == 0 ? "192.0.2.99" : "192.0.2.10",
            kind == 1 ? "Other|" + ended : Own());
    }
    VuqUPnP* upnp = MapAndWait();
    EXPECT_EQ(receiver.last, 0);
    EXPECT_EQ(router->adds, 0);
    upnp->Destroy();
    EXPECT_EQ(Count(), 10u);
    EXPECT_EQ(router->removes, 0);
}

TEST_F(VuqUPnPTest, AStaleMappingOfAnEndedProcessIsReplaced) {
    const uint32_t ended = EndedProcessId();
    ASSERT_NE(ended, 0u);
    Put(7882, "192.0.2.10", "Zarik|" + std::to_string(ended));
    VuqUPnP* upnp = MapAndWait();
    EXPECT_EQ(receiver.last, 7882);
    EXPECT_EQ(router->With([&] { return router->table.at({7882, true}).description; }), Own());
    upnp->Destroy();
    EXPECT_EQ(Count(), 0u);
}

TEST_F(VuqUPnPTest, StaleOnlyWhenTheClientPrefixAndAnEndedProcessMatch) {
    const std::string ended = std::to_string(EndedProcessId());
    const std::string live = std::to_string(plat::CurrentProcessId());
    struct Case {
        const char* client;
        std::string description;
        bool stale;
    } cases[] = {
        {"192.0.2.10", "Zarik|" + ended, true},
        {"192.0.2.11", "Zarik|" + ended, false},  // another client
        {"192.0.2.10", "Zarik|" + live, false},   // a live process
        {"192.0.2.10", "Zarik|", false},           // no process id
        {"192.0.2.10", "Zarik", false},
        {"192.0.2.10", "Zarikx" + ended, false},  // no separator
        {"192.0.2.10", "Other|" + ended, false},  // another prefix
        {"192.0.2.10", "Zarik|" + ended + "x", false},
        {"192.0.2.10", "Zarik|99999999999999", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VuqUPnP::IsStale(Entry{c.client, 1, c.description, true}, "192.0.2.10", "Zarik"), c.stale)
            << c.client << " " << c.description;
    }
}

TEST_F(VuqUPnPTest, ARouterWithoutUPnPIsAskedOnce) {
    router->supportsUPnP = false;
    VuqUPnP* upnp = MapAndWait();
    EXPECT_EQ(receiver.last, 0);
    upnp->Destroy();
    EXPECT_EQ(router->opens, 1);
    EXPECT_EQ(router->removes, 0);
}

TEST_F(VuqUPnPTest, NoClientGivenTakesTheAddressTheRouterSees) {
    VuqUPnP* upnp = Make();
    ASSERT_TRUE(upnp->AddPortMapping(7882, 5000, "", "Zarik", true));
    ASSERT_TRUE(receiver.WaitResult());
    EXPECT_EQ(router->With([&] { return router->table.at({7882, true}).client; }), "192.0.2.10");
    upnp->Destroy();
}

TEST_F(VuqUPnPTest, AMappingTheRouterLostIsAddedAgainAtTheSamePort) {
    VuqUPnP* upnp = MapAndWait(5);
    ASSERT_EQ(receiver.last, 7882);
    router->With([&] { return router->table.erase({7882, true}); });
    EXPECT_TRUE(router->monitor.WaitFor([&] { return router->table.count({7882, true}) == 1; }));
    // Taken over by someone else: ours again too.
    Put(7882, "192.0.2.99", "Other|1");
    EXPECT_TRUE(router->monitor.WaitFor(
        [&] { return router->table.count({7882, true}) == 1 && router->table.at({7882, true}).description == Own(); }));
    upnp->Destroy();
    EXPECT_EQ(Count(), 0u);
}

// The endpoint: the explicit switch, the listen port mapped, the mapping
// removed when the endpoint is deleted.
class EndpointUPnPTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZarikSheaf::ResetForTest();
        nexus = new ZarikMain();
        nexus->SetUPnPBackendForTest([this] { return std::make_unique<UPnPStubBackend>(router); }, 5);
        ASSERT_TRUE(nexus->GetListener().StartListen(0, pool.handle));
    }
    void TearDown() override {
        if (nexus != nullptr) nexus->SelfDelete();
        ZarikSheaf::ResetForTest();
    }

    tcptest::Pool pool;
    std::shared_ptr<UPnPStubRouter> router = std::make_shared<UPnPStubRouter>();
    ZarikMain* nexus = nullptr;
};

TEST_F(EndpointUPnPTest, SwitchedOnMapsTheListenPortUntilSelfDelete) {
    const uint16_t listenPort = nexus->GetListenPort();
    ASSERT_NE(listenPort, 0);
    nexus->SetUPnP(true);
    EXPECT_FALSE(nexus->IsUPnPEnabled());
    // Not advised by the NetChecker, but switched on by the host.
    EXPECT_EQ(nexus->NetChecker_OnRequestUPnP(false), listenPort);
    EXPECT_TRUE(nexus->IsUPnPEnabled());
    const Entry entry = router->With([&] { return router->table.at({listenPort, true}); });
    EXPECT_EQ(entry.internalPort, listenPort);
    EXPECT_EQ(entry.description, Own());
    // A second request keeps the one mapping.
    EXPECT_EQ(nexus->NetChecker_OnRequestUPnP(true), listenPort);
    EXPECT_EQ(router->opens, 1);
    nexus->SelfDelete();
    nexus = nullptr;
    EXPECT_EQ(router->With([&] { return router->table.size(); }), 0u);
    EXPECT_EQ(router->removes, 1);
}

TEST_F(EndpointUPnPTest, SwitchedOffNeverMaps) {
    nexus->SetUPnP(false);
    EXPECT_EQ(nexus->NetChecker_OnRequestUPnP(true), 0);
    EXPECT_FALSE(nexus->IsUPnPEnabled());
    EXPECT_EQ(router->opens, 0);
}

TEST_F(EndpointUPnPTest, NoRouterLeavesTheEndpointWithoutMapping) {
    router->supportsUPnP = false;
    EXPECT_EQ(nexus->NetChecker_OnRequestUPnP(true), 0);
    EXPECT_FALSE(nexus->IsUPnPEnabled());
}

}  // namespace
