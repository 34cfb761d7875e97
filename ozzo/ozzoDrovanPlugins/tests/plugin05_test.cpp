#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "PluginTest.h"
#include "plat/paths.h"

namespace {

using Execute = bool (*)();

TEST(Plugin05, MakesTheTemporaryFolderOnce) {
    pelmora::test::ScopedStateRoot root;
    Plugin<Execute> plugin("ozzoDrovanPlugin05");
    ASSERT_NE(plugin.execute, nullptr);
    const auto folder = plat::TempDir() / "drovan";
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(plugin.execute());
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    std::ofstream(folder / "keep.txt") << "x";
    EXPECT_TRUE(plugin.execute());  // an existing folder stays as it is
    EXPECT_TRUE(std::filesystem::exists(folder / "keep.txt"));
}

}  // namespace
