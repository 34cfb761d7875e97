// The user a process runs as.
#include <gtest/gtest.h>

#include <unistd.h>

#include "plat/process.h"

namespace {

TEST(ProcessOwner, OwnAndMissingProcesses) {
    EXPECT_EQ(plat::ProcessOwner(plat::CurrentProcessId()), static_cast<uint32_t>(::getuid()));
    EXPECT_EQ(plat::CurrentUserId(), static_cast<uint32_t>(::geteuid()));
    // Past the kernel's largest process id: nobody.
    EXPECT_FALSE(plat::ProcessOwner(0x7FFFFFF0u).has_value());
    EXPECT_TRUE(plat::IsOwnProcess(plat::CurrentProcessId()));
    EXPECT_FALSE(plat::IsOwnProcess(0x7FFFFFF0u));
    // Process 1 is root's: ours only when we are root.
    EXPECT_EQ(plat::IsOwnProcess(1), ::geteuid() == 0);
}

}  // namespace
