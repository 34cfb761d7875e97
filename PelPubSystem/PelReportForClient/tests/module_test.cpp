// The shared library as its callers use it: loaded by name, every function
// found by its plain export name.
#include <gtest/gtest.h>

#include "plat/module.h"
#include "testsupport.h"

namespace {

TEST(PelReportForClientModule, LoadsByNameWithPlainExports) {
    pelmora::test::ScopedStateRoot root;
    plat::Module* module = plat::LoadModule("PelReportForClient.dll");
    ASSERT_NE(module, nullptr) << plat::LastModuleError();
    for (const char* name :
         {"PelReportInit", "PelReportInitWithDump", "PelReportInitGameString", "PelReportInitGameStringWithDump",
          "PelReportSend", "PelReportSendPosLog", "PelReportSendPosLogSync", "PelReportConvertMD5",
          "PelReportGetNationCode", "PelReportGetServiceTypeCode", "PelReportGetSiteCode"}) {
        EXPECT_NE(plat::GetExport(module, name), nullptr) << name;
    }
    using Init = int (*)(const char*, int, int);
    auto init = reinterpret_cast<Init>(plat::GetExport(module, "PelReportInit"));
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init("P", 0x205, 0), -20);
    EXPECT_EQ(init("P", 0x202, 0), 0);
    EXPECT_EQ(init("P", 0x202, 0), -2);
    EXPECT_TRUE(plat::FreeModule(module));
}

}  // namespace
