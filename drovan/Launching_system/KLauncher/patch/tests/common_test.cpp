#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "fixtures.h"
#include "klpatch/Miniunz.h"
#include "klpatch/PatchCommon.h"
#include "testsupport.h"

namespace klpatch {
namespace {

namespace fs = std::filesystem;

TEST(Checksum, ByteSums) {
    pelmora::test::TempDir dir;
    test::WriteText(dir.path() / "three", std::string("\xFF\x01\x02", 3));
    test::WriteText(dir.path() / "empty", "");
    EXPECT_EQ(GetFileChecksum((dir.path() / "three").string()), 258);
    EXPECT_EQ(GetFileChecksum((dir.path() / "empty").string()), 0);
    EXPECT_EQ(GetFileChecksum((dir.path() / "missing").string()), 0);
    // Larger than the first window: summed window by window, same result.
    std::mt19937 rng(1);
    std::string big(3 * 65536 + 123, '\0');
    uint32_t sum = 0;
    for (char& c : big) {
        c = static_cast<char>(rng());
        sum += static_cast<uint8_t>(c);
    }
    test::WriteText(dir.path() / "big", big);
    EXPECT_EQ(GetFileChecksum((dir.path() / "big").string()), static_cast<int32_t>(sum));
    EXPECT_EQ(GetFileChecksum((dir.path() / "big").string(), 65536), static_cast<int32_t>(sum));
}

TEST(FileHelpers, Table) {
    std::string s = "a/b/c";
    EXPECT_EQ(SubstituteChar(&s, 'x', 'y'), 0);
    EXPECT_EQ(s, "a/b/c");
    EXPECT_EQ(SubstituteChar(&s, '/', '\\'), 5);
    EXPECT_EQ(s, "a\\b\\c");
    struct K {
        const char* name;
        int kind;
    } kinds[] = {{"GAME.EXE", 1}, {"x.dll", 2}, {"x.dll.bak", 0}, {"noext", 0}, {"a.exe2", 0}};
    for (auto& k : kinds) EXPECT_EQ(FileKindOf(k.name), k.kind) << k.name;
    std::string out;
    GetParentFolder("a\\b/c", &out);
    EXPECT_EQ(out, "a");
    GetParentFolder("c:\\x\\y.txt", &out);
    EXPECT_EQ(out, "c:\\x");
    GetParentFolder("plain", &out);
    EXPECT_EQ(out, "plain");
    FileNameOf("a\\b/c.txt", &out);
    EXPECT_EQ(out, "c.txt");
    FileExtensionOf("a.b.TXT", &out);
    EXPECT_EQ(out, "TXT");
    FileExtensionOf("none", &out);
    EXPECT_EQ(out, "");
}

TEST(ErrorRecord, LongMessagesAreCut) {
    std::string path(400, 'p');
    RecordPatchError(13, 2, "FILE : %s, FAIL TO OPEN FIRST PARTITION FILE.", path.c_str());
    auto r = GetPatchErrorRecord();
    EXPECT_EQ(r.code, 13);
    EXPECT_EQ(r.systemCode, 2);
    EXPECT_EQ(std::string(r.message).size(), 255u);
}

TEST(Stamps, TimesToTheMinute) {
    pelmora::test::TempDir dir;
    auto f = (dir.path() / "f").string();
    test::WriteText(f, "x");
    int64_t stamp = StampFromLocalFields(2010, 5, 6, 7, 8, 9);
    EXPECT_TRUE(SetFileTimeFromStamp(f, stamp));
    uint64_t ft = 0;
    ASSERT_EQ(GetFileWriteTime(f, &ft), 0);
    EXPECT_TRUE(IsSameFileTimeToMinute(ft, stamp + 30));
    EXPECT_FALSE(IsSameFileTimeToMinute(ft, stamp + 60));
    EXPECT_FALSE(SetFileTimeFromStamp(f, UnsetStamp()));
    EXPECT_EQ(GetFileWriteTime((dir.path() / "none").string(), &ft), -2);
    EXPECT_EQ(SetFileWriteTime((dir.path() / "none").string(), ft), -2);
}

class ExtractTest : public ::testing::Test {
protected:
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    fs::path game() { return dir.path() / "game"; }
};

TEST_F(ExtractTest, FolderMembersWithAndWithoutPaths) {
    test::MakeZip(dir.path() / "a.zip", {{"sub/", ""}, {"sub/f.txt", "hello"}});
    CPelqMiniunz z;
    ASSERT_EQ(z.ExtractAll((dir.path() / "a.zip").string(), (game() / "with").string(), false), 0);
    EXPECT_EQ(test::ReadText(game() / "with/sub/f.txt"), "hello");
    ASSERT_EQ(z.ExtractAll((dir.path() / "a.zip").string(), (game() / "flat").string(), true), 0);
    EXPECT_EQ(test::ReadText(game() / "flat/f.txt"), "hello");
    EXPECT_FALSE(fs::exists(game() / "flat/sub"));
    EXPECT_EQ(z.ExtractAll((dir.path() / "none.zip").string(), game().string(), false), 71);
}

TEST_F(ExtractTest, EscapingMembersRefusedWith75AndTheRestExtracted) {
    test::MakeZip(dir.path() / "evil.zip",
                  {{"../x", "out"}, {"ok1.txt", "1"}, {"/abs.txt", "abs"}, {"a/../../y", "out"}, {"ok2.txt", "2"}});
    CPelqMiniunz z;
    EXPECT_EQ(z.ExtractAll((dir.path() / "evil.zip").string(), game().string(), false), 75);
    EXPECT_EQ(test::ReadText(game() / "ok1.txt"), "1");
    EXPECT_EQ(test::ReadText(game() / "ok2.txt"), "2");
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
    EXPECT_FALSE(fs::exists(dir.path() / "y"));
    EXPECT_FALSE(fs::exists("/abs.txt"));
}

TEST_F(ExtractTest, UncreatableMemberIsSkippedThenEndsWith75) {
    // A folder stands where a member's file should go.
    fs::create_directories(game() / "blocked.txt");
    test::MakeZip(dir.path() / "b.zip", {{"blocked.txt", "x"}, {"after.txt", "y"}});
    CPelqMiniunz z;
    EXPECT_EQ(z.ExtractAll((dir.path() / "b.zip").string(), game().string(), false), 75);
    EXPECT_EQ(test::ReadText(game() / "after.txt"), "y");
}

TEST_F(ExtractTest, OneMemberCancelAndPercent) {
    test::MakeZip(dir.path() / "c.zip", {{"deep/Member.TXT", std::string(100000, 'm')}, {"other", "o"}});
    std::vector<int> percents;
    CPelqMiniunz z({}, {}, {}, [&](int p) { percents.push_back(p); });
    EXPECT_EQ(z.ExtractOne((dir.path() / "c.zip").string(), game().string(), "DEEP/member.txt", true), 0);
    EXPECT_EQ(fs::file_size(game() / "Member.TXT"), 100000u);
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    EXPECT_EQ(z.ExtractOne((dir.path() / "c.zip").string(), game().string(), "absent", true), -1);
    EXPECT_EQ(z.ExtractOne((dir.path() / "none.zip").string(), game().string(), "x", true), 71);
    CPelqMiniunz cancelling([] { return 1; });
    EXPECT_EQ(cancelling.ExtractAll((dir.path() / "c.zip").string(), (game() / "cx").string(), false), 1);
}

}  // namespace
}  // namespace klpatch
