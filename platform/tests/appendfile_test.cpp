#include "plat/appendfile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testsupport.h"

namespace {

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(AppendFile, AppendsToTheEndAcrossHandles) {
    pelmora::test::TempDir dir;
    const auto path = dir.path() / "a.log";
    { std::ofstream(path) << "start\n"; }
    plat::AppendFile first, second;
    ASSERT_TRUE(first.Open(path.string()));
    ASSERT_TRUE(second.Open(path.string()));
    EXPECT_TRUE(first.Append("one\n", 4));
    EXPECT_TRUE(second.Append("two\n", 4));
    EXPECT_TRUE(first.Append("three\n", 6));
    EXPECT_EQ(ReadAll(path), "start\none\ntwo\nthree\n");
}

TEST(AppendFile, CreatesFilesButNotFolders) {
    pelmora::test::TempDir dir;
    plat::AppendFile file;
    EXPECT_TRUE(file.Open((dir.path() / "new.log").string()));
    EXPECT_TRUE(file.IsOpen());
    EXPECT_FALSE(file.Open((dir.path() / "missing" / "x.log").string()));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(file.Append("x", 1));
    EXPECT_FALSE(file.Open(dir.path().string()));  // a folder
}

}  // namespace
