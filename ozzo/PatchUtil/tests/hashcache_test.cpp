// The file-hash cache: keys and names without case, unsigned digests, the
// order on disk, broken files, and saving over a hidden read-only file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ozzopatch/FileHashCache.h"
#include "ozzopatch/PatchUtil.h"
#include "plat/fileattr.h"
#include "testfiles.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using namespace ozzo;

namespace {

using pelmora::test::ReadAll;

TEST(HashCache, LookupIgnoresCaseAndNullTextsAreRefused) {
    CFileHashCache cache;
    ASSERT_TRUE(cache.Set("/Data", "Game.EXE", 5));
    uint32_t digest = 0;
    ASSERT_TRUE(cache.Lookup("/data", "GAME.exe", &digest));
    EXPECT_EQ(digest, 5u);
    EXPECT_FALSE(cache.Lookup("/data", "other", &digest));
    EXPECT_FALSE(cache.Lookup("/other", "game.exe", &digest));
    EXPECT_FALSE(cache.Set(nullptr, "a", 1));
    EXPECT_FALSE(cache.Set("a", nullptr, 1));
    EXPECT_FALSE(cache.Lookup(nullptr, "a", &digest));
    cache.Set("/DATA", "game.exe", 6);
    ASSERT_TRUE(cache.Lookup("/data", "game.exe", &digest));
    EXPECT_EQ(digest, 6u);
    EXPECT_EQ(cache.lists().at("/data").Count(), 1u);
}

TEST(HashCache, SavesInKeyOrderAndReadsBackUnsigned) {
    pelmora::test::ScopedStateRoot root;
    const std::string folder = GetHashCacheFolder();
    CFileHashCache cache;
    cache.Set("/b", "z.dat", 1);
    cache.Set("/b", "a.dat", 2);
    cache.Set("/a", "big.dat", 0xFFFFFFFFu);
    ASSERT_TRUE(cache.Save("GameID", folder));
    const fs::path file = fs::path(folder) / "gameid.xml";
    const std::string text = ReadAll(file);
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << text;
    EXPECT_NE(text.find("<!--Cache for file hash-->"), std::string::npos);
    EXPECT_NE(text.find(">4294967295</file>"), std::string::npos);
    const size_t a = text.find("value=\"/a\""), b = text.find("value=\"/b\"");
    const size_t z = text.find("name=\"z.dat\""), firstA = text.find("name=\"a.dat\"");
    EXPECT_LT(a, b);
    EXPECT_LT(z, firstA);  // names keep the order they were first set in
    EXPECT_NE(plat::GetFileAttributes(file.string()) & plat::kAttrHidden, 0u);

    CFileHashCache back;
    back.Set("/keep", "k", 9);
    ASSERT_TRUE(back.Load("GAMEID", folder));
    uint32_t digest = 0;
    ASSERT_TRUE(back.Lookup("/a", "big.dat", &digest));
    EXPECT_EQ(digest, 0xFFFFFFFFu);
    EXPECT_TRUE(back.Lookup("/keep", "k", &digest));  // loading adds to what is there
}

TEST(HashCache, BrokenFilesLoadNothingOrSkipEmptyEntries) {
    pelmora::test::ScopedStateRoot root;
    const std::string folder = GetHashCacheFolder();
    struct Case {
        const char* what;
        const char* xml;
        bool loads;
        size_t records;
    } cases[] = {
        {"no filelist", "<cache><filepath value=\"/a\"><file name=\"x\">1</file></filepath></cache>", false, 0},
        {"no cache", "<filelist/>", false, 0},
        {"not XML", "<cache><filelist>", false, 0},
        {"empty file text skipped, signed text read",
         "<cache><filelist><filepath value=\"/a\"><file name=\"x\"/><file name=\"y\">-1</file>"
         "<file>3</file></filepath><filepath><file name=\"w\">4</file></filepath></filelist></cache>",
         true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(fs::path(folder) / "g.xml", std::ios::binary | std::ios::trunc) << c.xml;
        CFileHashCache cache;
        EXPECT_EQ(cache.Load("g", folder), c.loads);
        size_t records = 0;
        for (const auto& [key, list] : cache.lists()) records += list.Count();
        EXPECT_EQ(records, c.records);
    }
    CFileHashCache cache;
    EXPECT_FALSE(cache.Load("missing", folder));
}

TEST(HashCache, SavingOverAHiddenReadOnlyFileKeepsItHidden) {
    pelmora::test::ScopedStateRoot root;
    const std::string folder = GetHashCacheFolder();
    CFileHashCache cache;
    cache.Set("/a", "x", 1);
    ASSERT_TRUE(cache.Save("g", folder));
    const std::string file = (fs::path(folder) / "g.xml").string();
    ASSERT_TRUE(plat::SetFileAttributes(file, plat::kAttrHidden | plat::kAttrReadOnly));
    cache.Set("/a", "x", 2);
    ASSERT_TRUE(cache.Save("g", folder));
    EXPECT_NE(plat::GetFileAttributes(file) & plat::kAttrHidden, 0u);
    CFileHashCache back;
    ASSERT_TRUE(back.Load("g", folder));
    uint32_t digest = 0;
    ASSERT_TRUE(back.Lookup("/a", "x", &digest));
    EXPECT_EQ(digest, 2u);
}

}  // namespace
