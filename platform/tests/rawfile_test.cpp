#include "plat/host.h"
#include "plat/paths.h"
#include "plat/rawfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>

#include "testsupport.h"

TEST(Program, DirIsTheFolderOfTheExecutable) {
    std::string path = plat::ProgramPath().string();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(plat::ProgramDir(), pelmora::test::ProgramDir());
    EXPECT_EQ(path.rfind(plat::ProgramDir().string() + "/", 0), 0u);
}

TEST(RawFile, OpenReadDuplicateAreCloseOnExec) {
    pelmora::test::TempDir dir;
    std::string name = (dir.path() / "f.bin").string();
    std::ofstream(name) << "hello";
    int fd = plat::rawfile::Open(name.c_str(), plat::rawfile::kRead, plat::rawfile::kOpenExisting);
    ASSERT_NE(fd, plat::rawfile::kInvalid);
    int copy = plat::rawfile::Duplicate(fd);
    ASSERT_NE(copy, plat::rawfile::kInvalid);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(copy, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(plat::rawfile::IsInheritable(copy));
    EXPECT_EQ(plat::rawfile::Size(copy), 5);
    char buf[8] = {};
    uint32_t got = 0;
    EXPECT_TRUE(plat::rawfile::Read(copy, buf, 8, &got));
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(plat::rawfile::Position(fd), 5);  // shared offset, like a duplicated handle
    EXPECT_TRUE(plat::rawfile::Close(copy));
    EXPECT_TRUE(plat::rawfile::Close(fd));
}

TEST(RawFile, MissingFileSetsFileNotFound) {
    pelmora::test::TempDir dir;
    std::string name = (dir.path() / "missing").string();
    EXPECT_EQ(plat::rawfile::Open(name.c_str(), plat::rawfile::kRead, plat::rawfile::kOpenExisting),
              plat::rawfile::kInvalid);
    EXPECT_EQ(plat::GetLastError(), plat::err::kFileNotFound);
}
