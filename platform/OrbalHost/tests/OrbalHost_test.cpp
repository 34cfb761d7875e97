#include "OrbalHost.h"

#include <gtest/gtest.h>

#include <thread>

TEST(OrbalHostLastError, IsPerThreadAndStartsAtZero) {
    OrbalHost::SetLastError(0x03000002);
    uint32_t seenOnOther = 1;
    std::thread([&] {
        seenOnOther = OrbalHost::GetLastError();
        OrbalHost::SetLastError(0x1101);
    }).join();
    EXPECT_EQ(seenOnOther, 0u);
    EXPECT_EQ(OrbalHost::GetLastError(), 0x03000002u);
    OrbalHost::SetLastError(0xFFFFFFFF);
    EXPECT_EQ(OrbalHost::GetLastError(), 0xFFFFFFFFu);
}

TEST(OrbalHostMachine, ProcessorCountIsPositive) { EXPECT_GE(OrbalHost::GetProcessorCount(), 1u); }

TEST(OrbalHostMachine, LegacySwitchFollowsEnvironment) {
    const char* legacy = std::getenv("PELMORA_LEGACY_OS");
    bool expectLegacy = legacy != nullptr && std::string(legacy) == "1";
    EXPECT_EQ(OrbalHost::IsWindows2000(), !expectLegacy);
}
