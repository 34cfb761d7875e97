#include "plat/version.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "plat/paths.h"
#include "testsupport.h"

namespace {

using namespace plat;
namespace fs = std::filesystem;

std::vector<uint8_t> ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Version, StampedLibraryReadsBack) {
    auto v = ReadFileVersion((pelmora::test::ProgramDir() / "libtestmod.so").string());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->ToString(), "1.2.3.4");
    EXPECT_EQ(v->High(), 0x00010002u);
    EXPECT_EQ(v->Low(), 0x00030004u);
    EXPECT_EQ(v->description, "Module \"test\" library");
}

TEST(Version, FilesWithoutStampHaveNone) {
    pelmora::test::TempDir dir;
    std::ofstream(dir.path() / "text.exe") << "MZ not an ELF file at all";
    EXPECT_FALSE(ReadFileVersion((pelmora::test::ProgramDir() / "platform_testchild").string()));
    EXPECT_FALSE(ReadFileVersion((dir.path() / "text.exe").string()));
    EXPECT_FALSE(ReadFileVersion((dir.path() / "missing.dll").string()));
    EXPECT_FALSE(ReadFileVersion(dir.path().string()));  // a folder
}

TEST(Version, DamagedImagesAreRejectedNotRead) {
    std::vector<uint8_t> image = ReadAll(pelmora::test::ProgramDir() / "libtestmod.so");
    ASSERT_TRUE(ParseFileVersion(image.data(), image.size()));
    // Every cut of the file parses without reading past its end.
    for (size_t cut : {size_t{0}, size_t{4}, size_t{63}, size_t{64}, image.size() / 2, image.size() - 1}) {
        ParseFileVersion(image.data(), cut);
    }
    // A broken magic is no stamp.
    const char magic[] = "PLVERS1";
    auto at = std::search(image.begin(), image.end(), magic, magic + 8);
    ASSERT_NE(at, image.end());
    *at = 'X';
    EXPECT_FALSE(ParseFileVersion(image.data(), image.size()));
}

TEST(Version, ParsesVersionTexts) {
    EXPECT_EQ(ParseVersionText("1.2.3.4")->ToString(), "1.2.3.4");
    EXPECT_EQ(ParseVersionText("1,2,3,4")->ToString(), "1.2.3.4");
    EXPECT_EQ(ParseVersionText("7.1")->ToString(), "7.1.0.0");
    for (const char* bad : {"", "1..2", "1.2.3.4.5", "65536.0.0.0", "a.b", "1.2 ", "-1.0"}) {
        EXPECT_FALSE(ParseVersionText(bad)) << bad;
    }
}

}  // namespace
