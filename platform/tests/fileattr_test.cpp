#include "plat/fileattr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>

#include "plat/errors.h"
#include "plat/host.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

TEST(FileAttributes, ReadOnlyIsTheWriteBitsAndHiddenAMark) {
    pelmora::test::ScopedStateRoot root;
    fs::path dir = root.path() / "drives" / "c" / "Games";
    fs::create_directories(dir);
    std::ofstream(dir / "game.cfg") << "x";
    ::chmod((dir / "game.cfg").c_str(), 0664);

    EXPECT_EQ(plat::GetFileAttributes("C:\\Games\\GAME.CFG"), plat::kAttrArchive);
    EXPECT_EQ(plat::GetFileAttributes("C:\\Games"), plat::kAttrDirectory);
    EXPECT_EQ(plat::GetFileAttributes("C:\\Games\\none"), plat::kInvalidAttributes);
    EXPECT_EQ(plat::GetLastError(), plat::err::kFileNotFound);

    ASSERT_TRUE(plat::SetFileAttributes("C:\\Games\\game.cfg", plat::kAttrReadOnly));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "game.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_EQ(plat::GetFileAttributes("C:\\Games\\game.cfg"), plat::kAttrReadOnly | plat::kAttrArchive);
    ASSERT_TRUE(plat::SetFileAttributes("C:\\Games\\game.cfg", plat::kAttrNormal));
    ASSERT_EQ(::stat((dir / "game.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // the owner may write again

    std::ofstream(dir / ".dotfile") << "x";
    EXPECT_EQ(plat::GetFileAttributes("C:\\Games\\.dotfile") & plat::kAttrHidden, plat::kAttrHidden);

    if (::setxattr((dir / "game.cfg").c_str(), "user.probe", "1", 1, 0) != 0) {
        EXPECT_FALSE(plat::SetFileAttributes("C:\\Games\\game.cfg", plat::kAttrHidden));
        GTEST_SKIP() << "no user extended attributes on this file system";
    }
    ASSERT_TRUE(plat::SetFileAttributes("C:\\Games\\game.cfg", plat::kAttrHidden | plat::kAttrReadOnly));
    EXPECT_EQ(plat::GetFileAttributes("C:\\Games\\game.cfg"),
              plat::kAttrHidden | plat::kAttrReadOnly | plat::kAttrArchive);
    ASSERT_TRUE(plat::SetFileAttributes("C:\\Games\\game.cfg", 0));
    EXPECT_EQ(plat::GetFileAttributes("C:\\Games\\game.cfg"), plat::kAttrArchive);
}

}  // namespace
