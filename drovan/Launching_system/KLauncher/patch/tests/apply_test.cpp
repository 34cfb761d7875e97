#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "fixtures.h"
#include "klpatch/Apply.h"
#include "klpatch/PatchCommon.h"
#include "plat/paths.h"
#include "testsupport.h"

namespace klpatch {
namespace {

namespace fs = std::filesystem;
using test::EntryText;
using test::MakePackage;
using test::MakeZip;
using test::ReadText;
using test::WriteText;

class ApplyTest : public ::testing::Test {
protected:
    fs::path G(const std::string& rel) { return dir.path() / "game" / rel; }
    std::string S(const std::string& rel) { return G(rel).string(); }
    CPelqApplyInfo Flags(const std::string& pkg, const std::string& entity, uint32_t flags) {
        CPelqApplyInfo i;
        i.kind = kApplyEntityFlags;
        i.packagePath = S(pkg);
        i.entityName = entity;
        i.entryRecord.flags = flags;
        i.packageStamp = UnsetStamp();
        return i;
    }
    // A zipped part "name_PARTITIONn" of `target` holding `content`.
    CPelqApplyInfo Part(const std::string& target, int index, int count, const std::string& content, int size = -1) {
        std::string name = target + "_PARTITION" + std::to_string(index + 1);
        MakeZip(G(name + ".zip"), {{fs::path(name).filename().string(), content}});
        CPelqApplyInfo i;
        i.kind = kApplyExtractFile;
        i.sourcePath = S(name + ".zip");
        i.targetFolder = G(name).parent_path().string();
        i.size = size < 0 ? static_cast<int>(content.size()) : size;
        i.stamp = StampFromLocalFields(2011, 2, 3, 4, 5, 6);
        i.partitioned = 1;
        i.partitionTarget = S(target);
        i.partIndex = index;
        i.partCount = count;
        return i;
    }
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    CPelqApply engine;
};

TEST_F(ApplyTest, PackagesAThenBThenAReopenA) {
    MakePackage(G("a.tpk"), {{"x", std::string(300, 'a'), 0}});
    MakePackage(G("b.tpk"), {{"y", std::string(300, 'b'), 0}});
    auto a1 = Flags("a.tpk", "x", 0x1000), b = Flags("b.tpk", "y", 0x1000), a2 = Flags("a.tpk", "x", 0x1100);
    EXPECT_EQ(engine.ApplyItem(&a1), 0);
    EXPECT_EQ(engine.ApplyItem(&b), 0);
    {  // A was saved before B was opened
        TpkArchive check;
        ASSERT_EQ(check.Open(S("a.tpk"), false), 0);
        EXPECT_EQ(check.FindEntry("x")->record.flags, 0x1000u);
    }
    EXPECT_EQ(engine.ApplyItem(&a2), 0);
    EXPECT_EQ(engine.packageOpens(), 3);
    EXPECT_EQ(engine.Finish(), 0);
    TpkArchive check;
    ASSERT_EQ(check.Open(S("a.tpk"), false), 0);
    EXPECT_EQ(check.FindEntry("x")->record.flags, 0x1100u);
    EXPECT_EQ(EntryText(check, "x"), std::string(300, 'a'));
    EXPECT_FALSE(fs::exists(G("a.tpk_")));
    auto missing = Flags("a.tpk", "nothing", 0);
    EXPECT_EQ(engine.ApplyItem(&missing), 101);
    auto nopkg = Flags("none.tpk", "x", 0);
    EXPECT_EQ(engine.ApplyItem(&nopkg), 100);
}

TEST_F(ApplyTest, PartsRegistered201AreJoined012AndReplaceTheTarget) {
    WriteText(G("bin/big.dat"), "old content");
    auto p2 = Part("bin/big.dat", 2, 3, "CC"), p0 = Part("bin/big.dat", 0, 3, "AAAA"), p1 = Part("bin/big.dat", 1, 3, "BBB");
    for (auto* p : {&p2, &p0, &p1}) EXPECT_EQ(engine.ApplyItem(p), 0);
    EXPECT_FALSE(fs::exists(G("bin/big.dat_PARTITION1.zip")));
    ASSERT_EQ(engine.groups().size(), 1u);
    EXPECT_EQ(engine.Finish(), 0);
    EXPECT_EQ(ReadText(G("bin/big.dat")), "AAAABBBCC");
    EXPECT_FALSE(fs::exists(G("bin/big.dat_PARTITION2")));
    uint64_t ft = 0;
    ASSERT_EQ(GetFileWriteTime(S("bin/big.dat"), &ft), 0);
    EXPECT_TRUE(IsSameFileTimeToMinute(ft, p0.stamp));
}

TEST_F(ApplyTest, JoinFailures) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::pair<std::string, int>>> parts;  // index, content, recorded size
        int count;
        int code;
        std::string message;
    } cases[] = {
        {"two of three", {{0, {"AA", 2}}, {1, {"BB", 2}}}, 3, 150, "LIST COUNT / TOTAL COUNT : 2 / 3"},
        {"first part short", {{0, {"AA", 3}}, {1, {"BB", 2}}}, 2, 15, "SIZE OF MOVED FILE POINTER"},
        {"later part short", {{0, {"AA", 2}}, {1, {"BB", 5}}}, 2, 151, "READ AND WRITE SIZE DIFFERENT"},
        {"index missing", {{0, {"AA", 2}}, {2, {"BB", 2}}}, 2, 152, "CANNOT FIND INFORMATION OF INDEX : 1"},
    };
    int n = 0;
    for (auto& c : cases) {
        CPelqApply e;
        std::string target = "f" + std::to_string(n++) + ".dat";
        for (auto& [index, data] : c.parts) {
            auto p = Part(target, index, c.count, data.first, data.second);
            ASSERT_EQ(e.ApplyItem(&p), 0) << c.what;
        }
        EXPECT_EQ(e.Finish(), c.code) << c.what;
        auto rec = GetPatchErrorRecord();
        EXPECT_EQ(rec.code, c.code) << c.what;
        EXPECT_NE(std::string(rec.message).find(c.message), std::string::npos) << c.what << ": " << rec.message;
        EXPECT_FALSE(fs::exists(G(target))) << c.what;
    }
}

TEST_F(ApplyTest, ReplaceEntityExtractsAndAddsAtFinish) {
    MakePackage(G("p.tpk"), {{"dir\\e.txt", "old", 0x100}, {"other", "o", 0}});
    MakeZip(G("__tpk_entity/p.tpk_tpk/dir^e.txt.zip"), {{"dir^e.txt", "brand new"}});
    CPelqApplyInfo i;
    i.kind = kApplyReplaceEntity;
    i.sourcePath = S("__tpk_entity/p.tpk_tpk/dir^e.txt.zip");
    i.targetFolder = G("__tpk_entity/p.tpk_tpk").string();
    i.packagePath = S("p.tpk");
    i.entityName = "dir\\e.txt";
    i.entryRecord.flags = 0x100;
    i.entryRecord.writeTime = 0x01D0000000000000ull;
    i.packageStamp = StampFromLocalFields(2012, 1, 1, 0, 0, 0);
    EXPECT_EQ(engine.ApplyItem(&i), 0);
    EXPECT_EQ(engine.Finish(), 0);
    TpkArchive a;
    ASSERT_EQ(a.Open(S("p.tpk"), false), 0);
    EXPECT_EQ(EntryText(a, "DIR\\E.TXT"), "brand new");
    EXPECT_EQ(a.FindEntry("dir\\e.txt")->record.writeTime, 0x01D0000000000000ull);
    EXPECT_EQ(EntryText(a, "other"), "o");
    uint64_t ft = 0;
    ASSERT_EQ(GetFileWriteTime(S("p.tpk"), &ft), 0);
    EXPECT_TRUE(IsSameFileTimeToMinute(ft, i.packageStamp));
}

TEST_F(ApplyTest, ReplaceEntityCancelledLeavesThePackage) {
    MakePackage(G("p.tpk"), {{"e.txt", "old", 0}});
    MakeZip(G("e.txt.zip"), {{"e.txt", "new"}});
    CPelqApplyInfo i;
    i.kind = kApplyReplaceEntity;
    i.sourcePath = S("e.txt.zip");
    i.targetFolder = G("").string();
    i.packagePath = S("p.tpk");
    i.entityName = "e.txt";
    engine.SetCancelCheck([] { return 1; });
    EXPECT_EQ(engine.ApplyItem(&i), 1);
    EXPECT_EQ(engine.Finish(), 0);
    TpkArchive a;
    ASSERT_EQ(a.Open(S("p.tpk"), false), 0);
    EXPECT_EQ(EntryText(a, "e.txt"), "old");
}

TEST_F(ApplyTest, FailedSaveAtFinishGives100AndNoTemporary) {
    MakePackage(G("d.tpk"), {{"e", std::string(1000, 'z'), 0x1000}});
    std::string bytes = ReadText(G("d.tpk"));
    for (size_t k = 38; k < 44; ++k) bytes[k] = static_cast<char>(~bytes[k]);
    WriteText(G("d.tpk"), bytes);
    auto i = Flags("d.tpk", "e", 0x1100);
    EXPECT_EQ(engine.ApplyItem(&i), 0);
    EXPECT_EQ(engine.Finish(), 100);
    EXPECT_EQ(GetPatchErrorRecord().code, 100);
    EXPECT_FALSE(fs::exists(G("d.tpk_")));
    EXPECT_EQ(ReadText(G("d.tpk")), bytes);
}

TEST_F(ApplyTest, ExtractKindsDeleteAndMemberResults) {
    MakeZip(G("f.txt.zip"), {{"f.txt", "file"}});
    CPelqApplyInfo one;
    one.kind = kApplyExtractFile;
    one.sourcePath = S("f.txt.zip");
    one.targetFolder = G("").string();
    one.stamp = StampFromLocalFields(2009, 9, 9, 9, 9, 0);
    EXPECT_EQ(engine.ApplyItem(&one), 0);
    EXPECT_EQ(ReadText(G("f.txt")), "file");
    EXPECT_FALSE(fs::exists(G("f.txt.zip")));
    EXPECT_EQ(engine.lastExtracted(), S("f.txt"));
    uint64_t ft = 0;
    ASSERT_EQ(GetFileWriteTime(S("f.txt"), &ft), 0);
    EXPECT_TRUE(IsSameFileTimeToMinute(ft, one.stamp));

    MakeZip(G("patch_1.0.1.zip"), {{"bin/", ""}, {"bin/x.dll", "x"}, {"../escape.txt", "no"}});
    CPelqApplyInfo patch;
    patch.kind = kApplyExtractPatch;
    patch.sourcePath = S("patch_1.0.1.zip");
    patch.targetFolder = G("").string();
    EXPECT_EQ(engine.ApplyItem(&patch), 75);
    EXPECT_EQ(ReadText(G("bin/x.dll")), "x");
    EXPECT_FALSE(fs::exists(dir.path() / "escape.txt"));

    CPelqApplyInfo member;
    member.kind = kApplyExtractMember;
    member.packagePath = S("patch_1.0.1.zip");
    member.targetFolder = G("restored").string();
    member.sourcePath = "bin/x.dll";
    EXPECT_EQ(engine.ApplyItem(&member), 0);
    EXPECT_EQ(ReadText(G("restored/x.dll")), "x");
    member.sourcePath = "bin/absent.dll";
    EXPECT_EQ(engine.ApplyItem(&member), -1);
    EXPECT_EQ(GetPatchErrorRecord().code, -1);

    WriteText(dir.path() / "outside.txt", "keep");
    CPelqApplyInfo del;
    del.kind = kApplyDelete;
    del.targetFolder = G("").string();
    del.sourcePath = S("f.txt");
    EXPECT_EQ(engine.ApplyItem(&del), 0);
    EXPECT_FALSE(fs::exists(G("f.txt")));
    del.sourcePath = G("").string() + "/../outside.txt";
    EXPECT_EQ(engine.ApplyItem(&del), 0);
    EXPECT_TRUE(fs::exists(dir.path() / "outside.txt"));
    EXPECT_EQ(GetPatchErrorRecord().code, 9);

    CPelqApplyInfo nothing;
    nothing.kind = kApplyNothing;
    EXPECT_EQ(engine.ApplyItem(&nothing), 0);
}


int32_t ByteSum(const std::string& s) {
    uint32_t v = 0;
    for (unsigned char c : s) v += c;
    return static_cast<int32_t>(v);
}

// No working copy of a package outlives its update.
std::vector<std::string> WorkCopies() {
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(plat::TempDir(), ec))
        if (e.path().filename().string().rfind("tpk-", 0) == 0) left.push_back(e.path().string());
    return left;
}

// A package whose key block is not the key its entries were enciphered
// with decodes them to garbage; re-keying it must not save that garbage.
TEST_F(ApplyTest, PackageKeyChangeIsCheckedAgainstTheListsByteSums) {
    const TpkKey real{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const TpkKey other{9, 9, 9, 9, 8, 8, 8, 8, 7, 7, 7, 7, 6, 6, 6, 6};
    const TpkKey listed{0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A, 17, 0, 0, 0, 34, 0, 0, 0};
    const std::string content = "entity content that is enciphered, and long enough to cover many blocks";
    struct Case {
        const char* what;
        const TpkKey& keyBlock;  // what the package's header claims
        int finish;
    } cases[] = {
        {"wrong key block", other, 100},
        {"right key block", real, 0},
    };
    ASSERT_TRUE(engine.SetGameFolder(G("").string()));
    std::vector<std::string> logged;
    SetPatchLogHandler([&](const std::string& line) { logged.push_back(line); });
    for (const Case& c : cases) {
        logged.clear();
        SCOPED_TRACE(c.what);
        const fs::path pkg = G("data/p.tpk");
        MakePackage(pkg, {{"sub\\e.txt", content, kTpkEnciphered}, {"plain.txt", "plain", 0}}, real);
        std::string bytes = ReadText(pkg);
        bytes.replace(20, 16, reinterpret_cast<const char*>(c.keyBlock.data()), 16);
        WriteText(pkg, bytes);

        CPelqApplyInfo item;
        item.kind = kApplyPackageKey;
        item.packagePath = pkg.string();
        item.packageKey = listed;
        item.packageStamp = UnsetStamp();
        item.entityChecks = std::make_shared<std::vector<EntityCheck>>(
            std::vector<EntityCheck>{{"sub\\e.txt", ByteSum(content)}, {"plain.txt", ByteSum("plain")}});
        EXPECT_EQ(engine.ApplyItem(&item), 0);
        EXPECT_EQ(engine.Finish(), c.finish);
        if (c.finish != 0) {
            EXPECT_EQ(ReadText(pkg), bytes);  // byte for byte as it was
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_NE(logged[0].find("e.txt"), std::string::npos);
        } else {
            TpkArchive check;
            ASSERT_EQ(check.Open(pkg.string(), false), 0);
            EXPECT_EQ(check.packageKey(), listed);
            EXPECT_EQ(EntryText(check, "sub\\e.txt"), content);
        }
        EXPECT_EQ(WorkCopies(), std::vector<std::string>{});
    }
    SetPatchLogHandler({});
}

// A list that declares no byte sums (0) leaves nothing to check a new key
// against: on Windows a package with a wrong key was re-keyed into garbage
// and success shown. An enciphered entity is now rewritten through its key
// only when a byte sum can check it; otherwise the package stays as it was
// and the close fails with the reason logged.
TEST_F(ApplyTest, EncipheredEntityIsReKeyedOrDecipheredOnlyWhenASumChecksIt) {
    const TpkKey real{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const TpkKey other{9, 9, 9, 9, 8, 8, 8, 8, 7, 7, 7, 7, 6, 6, 6, 6};
    const TpkKey listed{0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A, 17, 0, 0, 0, 34, 0, 0, 0};
    const std::string content = "keep.txt: enciphered entity content, several blocks long";
    const std::string big(4000, 'k');  // compressed when stored with 0x1000
    struct Case {
        const char* what;
        uint32_t flags;           // the entity's flags in the package
        const std::string* text;  // its content
        bool rekey;               // a key item, else a flags item
        uint32_t newFlags;        // for a flags item
        int finish;
    } cases[] = {
        {"stored entity, new key", kTpkEnciphered, &content, true, 0, 100},
        {"compressed entity, new key", kTpkEnciphered | kTpkCompressed, &big, true, 0, 100},
        {"stored entity loses its cipher", kTpkEnciphered, &content, false, 0, 100},
        // The same key on both sides gives back the stored bytes: nothing to check.
        {"enciphered entity gains compression", kTpkEnciphered, &big, false, kTpkEnciphered | kTpkCompressed, 0},
        {"plain entity gains a cipher", 0, &content, false, kTpkEnciphered, 0},
    };
    ASSERT_TRUE(engine.SetGameFolder(G("").string()));
    std::vector<std::string> logged;
    SetPatchLogHandler([&](const std::string& line) { logged.push_back(line); });
    const fs::path pkg = G("data/p.tpk");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logged.clear();
        MakePackage(pkg, {{"sub\\keep.txt", *c.text, c.flags}, {"plain.txt", "plain", 0}}, real);
        std::string before = ReadText(pkg);
        before.replace(20, 16, reinterpret_cast<const char*>(other.data()), 16);  // a key block that does not fit
        WriteText(pkg, before);

        CPelqApplyInfo item = Flags("data/p.tpk", "sub\\keep.txt", c.newFlags);
        if (c.rekey) {
            item.kind = kApplyPackageKey;
            item.packageKey = listed;
        }
        item.entityChecks = std::make_shared<std::vector<EntityCheck>>();  // the list says 0 for each
        EXPECT_EQ(engine.ApplyItem(&item), 0);
        EXPECT_EQ(engine.Finish(), c.finish);
        if (c.finish != 0) {
            EXPECT_EQ(ReadText(pkg), before);  // byte for byte as it was
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_NE(logged[0].find("p.tpk"), std::string::npos) << logged[0];
            EXPECT_NE(logged[0].find("keep.txt"), std::string::npos) << logged[0];
            EXPECT_NE(logged[0].find("WITHOUT A BYTE SUM"), std::string::npos) << logged[0];
        } else {
            EXPECT_EQ(logged, std::vector<std::string>{});
            TpkArchive check;
            ASSERT_EQ(check.Open(pkg.string(), false), 0);
            EXPECT_EQ(check.FindEntry("sub\\keep.txt")->record.flags, c.newFlags);
            // Read with the key its stored bytes were enciphered with (the
            // package's own for a newly enciphered one), it is intact.
            const TpkKey key = (c.flags & kTpkEnciphered) ? real : check.packageKey();
            std::vector<uint8_t> plain;
            TpkEntry* e = check.FindEntry("sub\\keep.txt");
            ASSERT_EQ(e->ReadData(check.file(), &plain, -1, &key, false), 0);
            EXPECT_EQ(std::string(plain.begin(), plain.end()), *c.text);
        }
        EXPECT_FALSE(fs::exists(G("data/p.tpk.previous")));
        EXPECT_EQ(WorkCopies(), std::vector<std::string>{});
    }
    SetPatchLogHandler({});
}

// A working copy is a whole package: one a killed run left (its process is
// gone) goes when the engine next makes a copy in that folder; a live
// process's stays.
TEST_F(ApplyTest, WorkingCopiesOfAKilledRunGoWithTheNextCopy) {
    const pid_t ended = [] {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return pid;
    }();
    fs::create_directories(plat::TempDir());
    const fs::path left[] = {plat::TempDir() / ("tpk-" + std::to_string(ended) + "-0.work"),
                             plat::TempDir() / ("tpk-" + std::to_string(ended) + "-0.work_")};
    for (const fs::path& p : left) WriteText(p, std::string(100000, 'p'));
    const fs::path live = plat::TempDir() / ("tpk-" + std::to_string(::getppid()) + "-0.work");
    WriteText(live, "a live run's copy");
    MakePackage(G("a.tpk"), {{"x", std::string(300, 'a'), 0}});
    auto flags = Flags("a.tpk", "x", 0x1000);
    EXPECT_EQ(engine.ApplyItem(&flags), 0);
    EXPECT_EQ(engine.Finish(), 0);
    EXPECT_EQ(WorkCopies(), std::vector<std::string>{live.string()});
}

// Every write of the engine stays beneath the game folder and passes no
// link in it, wherever the link points.
TEST_F(ApplyTest, LinkedFolderInsideTheGameFolderIsNeverWrittenThrough) {
    pelmora::test::TempDir outside;
    const fs::path elsewhere[] = {outside.path() / "bin", G("other")};
    for (const fs::path& target : elsewhere) {
        SCOPED_TRACE(target.string());
        fs::create_directories(G(""));
        fs::create_directories(target);
        WriteText(target / "keep.txt", "keep");
        MakePackage(target / "p.tpk", {{"x", std::string(300, 'x'), 0}});
        const std::string packageBefore = ReadText(target / "p.tpk");
        fs::create_directory_symlink(target, G("bin"));
        MakeZip(G("up/new.txt.zip"), {{"new.txt", "new"}});

        CPelqApply apply;
        ASSERT_TRUE(apply.SetGameFolder(G("").string()));
        CPelqApplyInfo extract;
        extract.kind = kApplyExtractFile;
        extract.sourcePath = S("up/new.txt.zip");
        extract.targetFolder = S("bin");
        extract.stamp = UnsetStamp();
        CPelqApplyInfo remove;
        remove.kind = kApplyDelete;
        remove.sourcePath = S("bin/keep.txt");
        remove.targetFolder = S("");
        CPelqApplyInfo flags = Flags("bin/p.tpk", "x", 0x1000);
        EXPECT_EQ(apply.ApplyItem(&extract), 75);
        EXPECT_EQ(apply.ApplyItem(&remove), 0);  // refused, and passed over as the Windows build does
        EXPECT_EQ(apply.ApplyItem(&flags), 100);
        EXPECT_EQ(apply.Finish(), 0);
        EXPECT_FALSE(fs::exists(target / "new.txt"));
        EXPECT_EQ(ReadText(target / "keep.txt"), "keep");
        EXPECT_EQ(ReadText(target / "p.tpk"), packageBefore);
        fs::remove(G("bin"));
        fs::remove_all(target);
    }
    // The folders that lists name by macro are written beneath as well.
    CPelqApply apply;
    ASSERT_TRUE(apply.SetGameFolder(G("").string()));
    MakeZip(G("up/new.txt.zip"), {{"new.txt", "new"}});
    CPelqApplyInfo toTemp;
    toTemp.kind = kApplyExtractFile;
    toTemp.sourcePath = S("up/new.txt.zip");
    toTemp.targetFolder = (plat::TempDir() / "macro").string();
    toTemp.stamp = UnsetStamp();
    EXPECT_EQ(apply.ApplyItem(&toTemp), 0);
    EXPECT_EQ(ReadText(plat::TempDir() / "macro" / "new.txt"), "new");
    EXPECT_FALSE(fs::exists(G("up/new.txt.zip")));
}

}  // namespace
}  // namespace klpatch
