// The shared library as its callers use it: loaded by name, every function
// found by its plain export name.
#include <gtest/gtest.h>

#include "plat/module.h"
#include "testsupport.h"

namespace {

TEST(PelAuthForClientModule, LoadsByNameWithPlainExports) {
    pelmora::test::ScopedStateRoot root;
    plat::Module* module = plat::LoadModule("PelAuthForClient.dll");
    ASSERT_NE(module, nullptr) << plat::LastModuleError();
    for (const char* name :
         {"PelAuthInit", "PelAuthInitGameString", "PelAuthForClientGameString", "PelAuthForClientDirect",
          "GetAuthString", "UpdateGameString", "PelAuthRegisterWebPageURL", "PelAuthChangeRegisteredGameID",
          "PelAuthRefresh", "PelForceAuthRefresh", "PelAuthStopRefresh", "PelAuthGetId", "PelAuthGetUSN",
          "PelAuthGetBillUserNo", "PelAuthGetValue", "PelAuthGetNationCode", "PelAuthGetServiceTypeCode",
          "PelAuthGetSiteCode", "PelAuthMiniExplorer", "PelAuthMarketingTag", "PelAuthRegisterBrowserWindow",
          "PelAuthUnregisterBrowserWindow"}) {
        EXPECT_NE(plat::GetExport(module, name), nullptr) << name;
    }
    // The parser stays inside the library.
    EXPECT_EQ(plat::GetExport(module, "_ZN3pmx11CMetpParserC1EPKcii"), nullptr);

    using GetSiteCode = int (*)(const char*, int*);
    auto getSiteCode = reinterpret_cast<GetSiteCode>(plat::GetExport(module, "PelAuthGetSiteCode"));
    ASSERT_NE(getSiteCode, nullptr);
    int site = 0;
    EXPECT_EQ(getSiteCode("metp://h/a/b/c;pub10e:4=8706", &site), 0);
    EXPECT_EQ(site, 0x2000);
    using Init = int (*)(const char*, int);
    auto init = reinterpret_cast<Init>(plat::GetExport(module, "PelAuthInit"));
    EXPECT_EQ(init("K_GAME", 0x202), 0);
    EXPECT_EQ(init("K_GAME", 0x202), -2);
    using Stop = int (*)();
    EXPECT_EQ(reinterpret_cast<Stop>(plat::GetExport(module, "PelAuthStopRefresh"))(), 0);
    EXPECT_TRUE(plat::FreeModule(module));
}

}  // namespace
