// Zarik_SetLogInfo's targets, and log lines forwarded as Sheaf event lines.
#include <gtest/gtest.h>

#include <string>

#include "VuqBase/Vuq_Log.h"
#include "VuqBase/Vuq_LogStorage.h"
#include "ZarikTestSupport.h"
#include "zarik/ZarikModule.h"
#include "zarik/ZarikSheaf.h"

namespace {

TEST(ZarikLogInfoTest, TargetsAndResults) {
    struct Case {
        int type;
        uintptr_t parameter;
        bool result;
    };
    const Case cases[] = {{0, 0, true}, {1, 0, true}, {2, 0, true}, {3, 0, true}, {4, 100, true},
                          {5, 0, false}, {6, 0, false}, {8, 0, false}, {-1, 0, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(ZarikModule::SetLogInfo(c.type, c.parameter, VUQ_LOG_FATAL), c.result) << c.type;
    }
    EXPECT_EQ(Vuq_Log::Instance()->GetLevel(), VUQ_LOG_FATAL);
    ZarikModule::SetLogInfo(0, 0, 0);
    EXPECT_TRUE(Vuq_Log::Instance()->IsTurnedOff());
}

TEST(ZarikLogInfoTest, FileTargetIsNamedAfterTheModule) {
    // In a test program the module is the program itself.
    EXPECT_EQ(ZarikModule::ModuleBaseName(), "Zarik_zarik_log_info_test");
    ASSERT_TRUE(ZarikModule::SetLogInfo(1, 0, VUQ_LOG_FATAL));
    EXPECT_FALSE(Vuq_Log::Instance()->IsTurnedOff());
    ZarikModule::SetLogInfo(0, 0, 0);
}

TEST(ZarikLogInfoTest, SheafTargetHasAtLeastFourKilobytes) {
    EXPECT_EQ(ZarikModule::SheafLogBufferSize(100), 4096u);
    EXPECT_EQ(ZarikModule::SheafLogBufferSize(0), 4096u);
    EXPECT_EQ(ZarikModule::SheafLogBufferSize(8192), 8192u);
}

TEST(ZarikLogInfoTest, SheafTargetSendsEachLineAsAnEventLine) {
    ZarikSheaf::ResetForTest();
    zariktest::UdpSink sink;
    ASSERT_TRUE(ZarikSheaf::SetInfo("127.0.0.1", sink.port, 0));
    ASSERT_TRUE(ZarikModule::SetLogInfo(4, 100, VUQ_LOG_INFO));
    VUQ_LOG(VUQ_LOG_WARN, "hello %d", 42);
    auto line = sink.Receive();
    ASSERT_TRUE(line);
    const std::string head = "ZARIK WARN unknown_user 0 unknown_ver\n";
    EXPECT_EQ(line->substr(0, head.size()), head);
    EXPECT_NE(line->find("hello 42"), std::string::npos) << *line;
    EXPECT_NE(line->find("_WARN"), std::string::npos) << *line;
    ZarikModule::SetLogInfo(0, 0, 0);
}

TEST(ZarikLogInfoTest, CallersStorageAndLogger) {
    auto* storage = new Vuq_StdoutStorage();
    EXPECT_TRUE(ZarikModule::SetLogInfo(6, reinterpret_cast<uintptr_t>(storage), VUQ_LOG_FATAL));
    storage->Release();  // the logger holds its own reference
    ZarikModule::SetLogInfo(0, 0, 0);
    // A logger exists now: the caller's cannot be installed.
    Vuq_Log own;
    EXPECT_FALSE(ZarikModule::SetLogInfo(7, reinterpret_cast<uintptr_t>(&own), 0));
    Vuq_Log::DestroyInstance();
    EXPECT_TRUE(ZarikModule::SetLogInfo(7, reinterpret_cast<uintptr_t>(&own), 0));
    EXPECT_EQ(Vuq_Log::Instance(), &own);
    Vuq_Log::DestroyInstance();  // forgets the caller's
}

}  // namespace
