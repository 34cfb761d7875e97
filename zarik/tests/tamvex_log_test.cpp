// The download engine's copy of the base layer: its log never turns on.
#include "VuqBase/Vuq_Log.h"
#include "VuqBase/Vuq_LogStorage.h"

#include <gtest/gtest.h>

namespace {
int g_calls = 0;
void Count(int, const char*, int) { ++g_calls; }
}  // namespace

TEST(TamvexVariant, LogStaysOff) {
    Vuq_Log* log = Vuq_Log::Instance();
    EXPECT_FALSE(log->SetFileStorage("_tamvex", false, VUQ_LOG_TRACE));
    EXPECT_FALSE(log->SetStdoutStorage(VUQ_LOG_TRACE));
    auto* storage = new Vuq_MemoryLogStorage(Count, 4096);
    EXPECT_FALSE(log->SetStorage(storage, "", VUQ_LOG_TRACE));
    EXPECT_TRUE(log->IsTurnedOff());
    VUQ_LOG(VUQ_LOG_FATAL, "never");
    Vuq_Assert("never", __FILE__, __LINE__);
    EXPECT_EQ(g_calls, 0);
    EXPECT_EQ(storage->Release(), 0);
    Vuq_Log::DestroyInstance();
}
