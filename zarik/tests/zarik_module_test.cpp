// The built Zarik library as its host sees it: loaded by name from the
// programs' folder, its C functions found by name, the endpoint made by
// CreateZarikNexus.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Zarik.h"
#include "ZarikTestSupport.h"
#include "plat/module.h"

namespace {

class Events : public _IZarikNexusEvents {
public:
    int GetVersion() override { return 1; }
    void ZarikNexus_OnInitComplete(IZarikNexus*) override {}
    void ZarikNexus_OnInitFail(IZarikNexus*, int, const char*) override {}
    void ZarikNexus_OnAcceptedTcpSession(IZarikNexus*, IZarikTcpSession*, const char*, const uint8_t*,
                                         uint32_t) override {}
    void ZarikNexus_OnAcceptedUdpSession(IZarikNexus*, IZarikUdpSession*, const char*, const uint8_t*,
                                         uint32_t) override {}
};

class ZarikModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        module = plat::LoadModule("Zarik.dll");
        ASSERT_NE(module, nullptr) << plat::LastModuleError();
        create = Find<decltype(&CreateZarikNexus)>("CreateZarikNexus");
        uninit = Find<decltype(&Zarik_ModuleUninit)>("Zarik_ModuleUninit");
        lastError = Find<decltype(&Zarik_GetLastError)>("Zarik_GetLastError");
        lastMessage = Find<decltype(&Zarik_GetLastErrorMessage)>("Zarik_GetLastErrorMessage");
        setLogInfo = Find<decltype(&Zarik_SetLogInfo)>("Zarik_SetLogInfo");
    }
    void TearDown() override {
        if (module != nullptr) {
            if (uninit != nullptr) {
                EXPECT_TRUE(uninit());
            }
            plat::FreeModule(module);
        }
    }
    template <class F>
    F Find(const char* name) {
        auto function = reinterpret_cast<F>(plat::GetExport(module, name));
        EXPECT_NE(function, nullptr) << name;
        return function;
    }

    plat::Module* module = nullptr;
    decltype(&CreateZarikNexus) create = nullptr;
    decltype(&Zarik_ModuleUninit) uninit = nullptr;
    decltype(&Zarik_GetLastError) lastError = nullptr;
    decltype(&Zarik_GetLastErrorMessage) lastMessage = nullptr;
    decltype(&Zarik_SetLogInfo) setLogInfo = nullptr;
};

TEST_F(ZarikModuleTest, EveryCFunctionIsFoundByName) {
    for (const char* name :
         {"CreateZarikNexus", "Zarik_ModuleUninit", "Zarik_GetLastError", "Zarik_GetLastErrorMessage",
          "Zarik_SetLogInfo", "Zarik_SetCrestpeer", "Zarik_SetAuthKey", "Zarik_GetDefaultGW", "Zarik_IsUPnPEnabled", "Zarik_SetUPnP",
          "Zarik_MemAlloc", "Zarik_MemClone", "Zarik_MemCopy", "Zarik_MemFree", "Zarik_MemGetSize",
          "Zarik_MemRealloc"}) {
        EXPECT_NE(plat::GetExport(module, name), nullptr) << name;
    }
    // The library's inner classes stay inside it.
    EXPECT_EQ(plat::GetExport(module, "_ZN9ZarikMain4InitEtPKcS1_S1_i"), nullptr);
    EXPECT_EQ(plat::GetExport(module, "_ZN7Vuq_Log8InstanceEv"), nullptr);
}

TEST_F(ZarikModuleTest, CreateZarikNexusGivesVersionFive) {
    IZarikNexus* nexus = create();
    ASSERT_NE(nexus, nullptr);
    EXPECT_EQ(nexus->GetVersion(), 5);
    auto* nexus5 = static_cast<IZarikNexus5*>(nexus);
    nexus5->SetNetCheckerMaxRetryNumber(2);
    EXPECT_EQ(nexus5->GetNetCheckerRetriedNumber(), 0);
    EXPECT_STREQ(nexus5->GetPublicIP(), "");
    auto defaultGateway = Find<decltype(&Zarik_GetDefaultGW)>("Zarik_GetDefaultGW");
    auto upnpEnabled = Find<decltype(&Zarik_IsUPnPEnabled)>("Zarik_IsUPnPEnabled");
    auto setUpnp = Find<decltype(&Zarik_SetUPnP)>("Zarik_SetUPnP");
    EXPECT_STREQ(defaultGateway(nexus), "");
    EXPECT_EQ(defaultGateway(nullptr), nullptr);
    EXPECT_FALSE(upnpEnabled(nexus));
    EXPECT_TRUE(setUpnp(nexus, false));
    EXPECT_FALSE(setUpnp(nullptr, true));
    nexus->SelfDelete();
}

TEST_F(ZarikModuleTest, InitChecksReportThroughTheLastError) {
    IZarikNexus* nexus = create();
    ASSERT_NE(nexus, nullptr);
    EXPECT_FALSE(nexus->Init(7882, "10.0.0.1:7000", "TAMVEX", "peer", 3));
    EXPECT_EQ(lastError(), 82);
    EXPECT_STREQ(lastMessage(), "m_pEvents is NULL. Before call Init(), you must set event receiver by SetEvents().");
    Events events;
    nexus->SetEvents(&events);
    EXPECT_FALSE(nexus->Init(7882, "1.2.3", "TAMVEX", "peer", 3));
    EXPECT_EQ(nexus->GetLastErrorCode(), 4);
    EXPECT_STREQ(nexus->GetErrorMsg(), "szNetCheckerAddr is empty.");
    EXPECT_FALSE(nexus->Init(7882, "10.0.0.1:7000", "TAMVEX", "peer", 0));
    EXPECT_EQ(lastError(), 4);
    EXPECT_STREQ(lastMessage(), "nZarikListenType is zero.");
    nexus->SelfDelete();
}

TEST_F(ZarikModuleTest, SheafLineLeavesByteExactWithTheBuildsVersion) {
    zariktest::UdpSink sink;
    IZarikNexus* nexus = create();
    ASSERT_NE(nexus, nullptr);
    ASSERT_TRUE(nexus->SetSheafInfo("127.0.0.1", sink.port, 0));
    const std::string data("event data\n\x01\x02", 13);
    const std::string before = "T INFO unknown_user 0 unknown_ver\n" + data;
    EXPECT_EQ(nexus->SendToSheaf("T", 1, data.data(), static_cast<int>(data.size())), static_cast<int>(before.size()));
    auto line = sink.Receive();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, before);
    EXPECT_EQ(nexus->SendToSheaf("T", 4, "x", 1), 0);

    // Init reads the library file's version; its failed start is an event line.
    Events events;
    nexus->SetEvents(&events);
    ASSERT_TRUE(nexus->SetSheafTestId("case9"));
    // (A NetChecker host name too long to keep: the session cannot start.)
    EXPECT_FALSE(nexus->Init(0, "netchecker-with-a-far-too-long-host-name.example:7000", "TAMVEX", "peer", 3));
    EXPECT_EQ(lastError(), 85);
    line = sink.Receive();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, std::string("ZARIK ERROR TAMVEX|peer case9 ") + ZARIK_TEST_VERSION + "\nm_pNetChecker.Start() fail");
    EXPECT_NE(static_cast<IZarikNexus3*>(nexus)->GetListenPort(), 0);
    nexus->SelfDelete();
}

TEST_F(ZarikModuleTest, SetLogInfoTable) {
    struct Case {
        int type;
        uintptr_t parameter;
        bool result;
    };
    const Case cases[] = {{0, 0, true}, {3, 0, true}, {4, 100, true}, {5, 0, false},
                          {6, 0, false}, {42, 0, false}, {0, 0, true}};
    for (const Case& c : cases) EXPECT_EQ(setLogInfo(c.type, c.parameter, 60), c.result) << c.type;
}

TEST_F(ZarikModuleTest, MemoryBlocksAndCrestpeer) {
    auto alloc = Find<decltype(&Zarik_MemAlloc)>("Zarik_MemAlloc");
    auto clone = Find<decltype(&Zarik_MemClone)>("Zarik_MemClone");
    auto copy = Find<decltype(&Zarik_MemCopy)>("Zarik_MemCopy");
    auto release = Find<decltype(&Zarik_MemFree)>("Zarik_MemFree");
    auto size = Find<decltype(&Zarik_MemGetSize)>("Zarik_MemGetSize");
    auto realloc = Find<decltype(&Zarik_MemRealloc)>("Zarik_MemRealloc");
    auto setCrestpeer = Find<decltype(&Zarik_SetCrestpeer)>("Zarik_SetCrestpeer");
    OrbalCore::_XMemory* block = alloc(10);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(size(block), 10u);
    std::memcpy(block, "abcdefghij", 10);
    EXPECT_EQ(copy(block), block);
    OrbalCore::_XMemory* twin = clone(block);
    ASSERT_NE(twin, block);
    EXPECT_EQ(std::memcmp(twin, "abcdefghij", 10), 0);
    // Shared: a resize copies.
    OrbalCore::_XMemory* grown = realloc(block, 20);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(size(grown), 20u);
    EXPECT_EQ(size(block), 10u);
    release(block);
    release(grown);
    release(twin);
    EXPECT_EQ(size(nullptr), 0u);
    EXPECT_TRUE(setCrestpeer("127.0.0.1:7100", false));
}

}  // namespace
