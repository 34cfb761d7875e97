#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures.h"
#include "klpatch/PatchInfo.h"
#include "testsupport.h"

namespace klpatch {
namespace {

namespace fs = std::filesystem;

class DroSelectTest : public ::testing::Test {
protected:
    std::unique_ptr<CDroPatchInfo> Load(const std::string& installed, const std::string& text) {
        auto info = std::make_unique<CDroPatchInfo>();
        test::WriteText(dir.path() / "l.dro", text);
        info->SetDownloadList(&list);
        info->SetCurrentVersion(installed.c_str());
        info->SetLocalFolder(game().c_str());
        info->SetRemoteBase("http://h/p");
        EXPECT_EQ(info->LoadListFile((dir.path() / "l.dro").string().c_str()), 0);
        return info;
    }
    std::string game() { return (dir.path() / "game").string(); }
    pelmora::test::TempDir dir;
    SimpleDownloadList list;
};

TEST_F(DroSelectTest, MajorDecides) {
    auto info = Load("1.9.500", "VERSION 2.0.1\nDIRECTORY\nPURPOSE PATCH\n[LIST_PATCH]\npatch_2.0.1.zip\t4\n"
                                "patch_1.9.400.zip\t4\npatch_2.0.0.zip\t1\n");
    EXPECT_EQ(info->BuildLists(), 0);
    ASSERT_EQ(list.items.size(), 1u);
    auto& it = *list.items[0];
    EXPECT_EQ(it.kind, 1);
    EXPECT_EQ(it.url, "http://h/p/patch_2.0.1.zip");
    EXPECT_EQ(it.localPath, game() + "/patch_2.0.1.zip");
    EXPECT_EQ(it.applyInfo()->kind, kApplyExtractPatch);
    EXPECT_EQ(it.applyInfo()->targetFolder, game());
    EXPECT_STREQ(info->GetListVersion(), "2.0.1");
}

TEST_F(DroSelectTest, RollbackDistance) {
    const std::string body =
        "DIRECTORY pd\nPURPOSE ROLLBACK\n[LIST_PATCH]\npatch_1.0.3.zip\t4\n[ROLLBACK_COMMAND]\n\\bin\\new.dll\tx\t1\n"
        "patch_1.0.0.zip\tbin\\old.dll\t2\n";
    struct Case {
        const char* listed;
        int result;
        size_t items;
    } cases[] = {{"1.0.0", 0, 0}, {"1.0.1", 0, 2}, {"1.0.2", 0, 0}, {"1.0.3", 0, 1}, {"0.9.999", 1, 0}};
    for (auto& c : cases) {
        list.items.clear();
        auto info = Load("1.0.0", std::string("VERSION ") + c.listed + "\n" + body);
        EXPECT_EQ(info->BuildLists(), c.result) << c.listed;
        EXPECT_EQ(list.items.size(), c.items) << c.listed;
    }
    list.items.clear();
    auto info = Load("1.0.0", "VERSION 1.0.1\n" + body);
    info->BuildLists();
    ASSERT_EQ(list.items.size(), 2u);
    EXPECT_EQ(list.items[0]->kind, 2);
    EXPECT_EQ(list.items[0]->applyInfo()->kind, kApplyDelete);
    EXPECT_EQ(list.items[0]->applyInfo()->sourcePath, game() + "/bin/new.dll");
    EXPECT_EQ(list.items[1]->kind, 1);  // archive not there yet
    EXPECT_EQ(list.items[1]->applyInfo()->kind, kApplyExtractMember);
    EXPECT_EQ(list.items[1]->applyInfo()->sourcePath, "bin/old.dll");
    EXPECT_EQ(list.items[1]->applyInfo()->packagePath, game() + "/pd/patch_1.0.0.zip");
    EXPECT_EQ(list.items[1]->url, "http://h/p/patch_1.0.0.zip");
}

TEST_F(DroSelectTest, ObsoleteFilesAndUnknownPurpose) {
    test::WriteText(fs::path(game()) / "patch_1.0.1.zip", "x");
    test::WriteText(fs::path(game()) / "patch_1.0.2.zip", "x");
    auto info = Load("1.0.0", "VERSION 1.0.2\nDIRECTORY\nPURPOSE PATCH\n[LIST_PATCH]\npatch_1.0.1.zip\t8\n"
                              "patch_1.0.2.zip\t4\n");
    info->RemoveObsoleteFiles();
    EXPECT_FALSE(fs::exists(fs::path(game()) / "patch_1.0.1.zip"));
    EXPECT_TRUE(fs::exists(fs::path(game()) / "patch_1.0.2.zip"));
    info->purpose = 3;
    EXPECT_EQ(info->BuildLists(), 2);
    std::unique_ptr<I_PatchInfo, void (*)(I_PatchInfo*)> q(CreatePatchInfo(0), [](I_PatchInfo* p) { p->Release(); });
    EXPECT_NE(dynamic_cast<CPelqPatchInfo*>(q.get()), nullptr);
    EXPECT_EQ(CreatePatchInfo(2), nullptr);
}

class QivItemsTest : public ::testing::Test {
protected:
    void SetUp() override {
        info.SetDownloadList(&list);
        info.SetLocalFolder(game().c_str());
        info.SetRemoteBase("http://h/r");
    }
    void Build(const std::string& text) {
        test::WriteText(dir.path() / "l.qiv", text);
        ASSERT_EQ(info.LoadListFile((dir.path() / "l.qiv").string().c_str()), 0);
        ASSERT_EQ(info.BuildLists(), 0);
    }
    std::string game() { return (dir.path() / "game").string(); }
    fs::path G(const std::string& rel) { return fs::path(game()) / rel; }
    void Stamp(const std::string& rel, const char* date) {
        int64_t s = 0;
        ParseQivDate(date, &s);
        SetFileTimeFromStamp(G(rel).string(), s);
    }
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    SimpleDownloadList list;
    CPelqPatchInfo info;
    const std::string head = "QIVVERSION 2.0.0\n";
};

TEST_F(QivItemsTest, InstallChecksChecksumOnlyForExeAndDll) {
    for (auto n : {"a.exe", "b.dll", "c.txt", "d.exe"}) {
        test::WriteText(G(std::string("bin/") + n), "abc");  // byte sum 294
        Stamp(std::string("bin/") + n, "080401-120000");
    }
    Build(head + "[INSTALL]\n/bin\na.exe,294,3,1,080401-120000\nb.dll,1,3,1,080401-120000\n"
                 "c.txt,1,3,1,080401-120000\nd.exe,0,4,1,080401-120000\nmissing.dat,0,0,1,080401-120000\n"
                 "e.exe,294,3,1,080401-123000\n");
    std::vector<std::string> fetched;
    for (auto& i : list.items) fetched.push_back(fs::path(i->localPath).filename().string());
    // b.dll: checksum; d.exe: size; missing.dat: absence; e.exe: absent too.
    EXPECT_EQ(fetched, (std::vector<std::string>{"b.dll.zip", "d.exe.zip", "missing.dat.zip", "e.exe.zip"}));
    auto& b = *list.items[0];
    EXPECT_EQ(b.url, "http://h/r/bin/b.dll.zip");
    EXPECT_EQ(b.applyInfo()->kind, kApplyExtractFile);
    EXPECT_EQ(b.applyInfo()->targetFolder, G("bin").string());
    EXPECT_EQ(b.applyInfo()->sourcePath, G("bin/b.dll.zip").string());
}

TEST_F(QivItemsTest, TimeDifferenceToTheMinuteAndFlatLayout) {
    test::WriteText(G("bin/t.exe"), "abc");
    Stamp("bin/t.exe", "080401-120000");
    Build("QIVVERSION 1.5.0\n[INSTALL]\n/bin\nt.exe,0,3,1,080401-120059\nu.exe,0,3,1,080401-120000\n");
    ASSERT_EQ(list.items.size(), 1u);
    EXPECT_EQ(list.items[0]->url, "http://h/r/u.exe.zip");  // layout flag clear: flat URL
    EXPECT_EQ(info.layout, 0);
}

TEST_F(QivItemsTest, PartsGetIndexesFromTheirNames) {
    Build(head + "[INSTALL]\n/bin\nbig.dat,0,30,9,080401-120000\n[PARTITION_FILE]\n/bin/BIG.DAT\n"
                 "big.dat_partition1,10,3\nbig.dat_PARTITION2,10,3\nbig.dat_Partition3,10,3\nbig.dat_x,10,3\n");
    ASSERT_EQ(list.items.size(), 4u);
    int expected[] = {0, 1, 2, -1};
    for (size_t i = 0; i < 4; ++i) {
        auto* a = list.items[i]->applyInfo();
        EXPECT_EQ(a->partIndex, expected[i]);
        EXPECT_EQ(a->partCount, 4);
        EXPECT_EQ(a->partitioned, 1);
        EXPECT_EQ(a->partitionTarget, G("bin/big.dat").string());
        EXPECT_EQ(a->size, 10);
        EXPECT_EQ(list.items[i]->size, 3);
    }
    EXPECT_EQ(list.items[0]->url, "http://h/r/bin/big.dat_partition1.zip");
}

TEST_F(QivItemsTest, PackageKeyAndEntityItems) {
    test::MakePackage(G("data/p.tpk"), {{"same.txt", "same", 0}, {"flags.txt", "flags", 0}, {"sub\\size.txt", "x", 0}});
    TpkEntryRecord same, flags;
    {
        TpkArchive a;
        ASSERT_EQ(a.Open(G("data/p.tpk").string(), false), 0);
        same = a.FindEntry("same.txt")->record;
        flags = a.FindEntry("flags.txt")->record;
    }
    auto rec = [](const TpkEntryRecord& r, uint32_t flagsValue, uint32_t original) {
        return std::to_string(r.dataOffset) + "," + std::to_string(r.storedSize) + "," + std::to_string(original) +
               "," + std::to_string(flagsValue) + "," + std::to_string(r.writeTime >> 32) + "," +
               std::to_string(r.writeTime & 0xFFFFFFFF) + ",4";
    };
    Build(head + "[TPK_PACKAGE_INSTALL]\n/data\np.tpk,0,1,1,080401-120000,TPAK,18,3,0,36,1,2,3,4\n"
                 "nolines.tpk,0,1,1,080401-120000,TPAK,18,0,0,36,0,0,0,0\n"
                 "[TPK_ENTITY_INSTALL]\n/data/p.tpk_tpk\n"
                 "same.txt,0,4,2,080401-120000," + rec(same, 0, 4) + "\n"
                 "flags.txt,0,5,2,080401-120000," + rec(flags, 0x100, 5) + "\n"
                 "sub^size.txt,7,2,2,080401-120000," + rec(flags, 0, 2) + "\n");
    ASSERT_EQ(list.items.size(), 3u);
    auto* key = list.items[0]->applyInfo();
    EXPECT_EQ(list.items[0]->kind, 2);
    EXPECT_EQ(key->kind, kApplyPackageKey);
    EXPECT_EQ(key->packageKey[0], 1);
    EXPECT_EQ(key->packageKey[4], 2);
    EXPECT_EQ(list.items[1]->kind, 2);
    EXPECT_EQ(list.items[1]->applyInfo()->kind, kApplyEntityFlags);
    EXPECT_EQ(list.items[1]->applyInfo()->entityName, "flags.txt");
    auto* ent = list.items[2]->applyInfo();
    EXPECT_EQ(list.items[2]->kind, 1);
    EXPECT_EQ(ent->kind, kApplyReplaceEntity);
    EXPECT_EQ(ent->entityName, "sub\\size.txt");
    EXPECT_EQ(ent->checksum, 7);
    EXPECT_EQ(list.items[2]->localPath, G("__tpk_entity/data/p.tpk_tpk/sub^size.txt.zip").string());
    EXPECT_EQ(list.items[2]->url, "http://h/r/__tpk_entity/data/p.tpk_tpk/sub^size.txt.zip");
}

TEST_F(QivItemsTest, MissingPackageIsFetchedWhole) {
    Build(head + "[TPK_PACKAGE_INSTALL]\n/\nq.tpk,0,1,8,080401-120000,TPAK,18,1,0,36,0,0,0,0\n"
                 "[TPK_ENTITY_INSTALL]\n/q.tpk_tpk\ne.txt,0,1,1,080401-120000,36,1,1,0,0,0,5\n");
    ASSERT_EQ(list.items.size(), 1u);
    EXPECT_EQ(list.items[0]->applyInfo()->kind, kApplyExtractPackage);
    EXPECT_EQ(list.items[0]->size, 8);
    EXPECT_EQ(list.items[0]->localPath, G("q.tpk.zip").string());
}

TEST_F(QivItemsTest, VerifyCountsFailures) {
    test::WriteText(G("ok.exe"), "abc");
    info.AddCheckRule("exe", 0x111);
    info.AddCheckRule("dll", 0x11);
    Build(head + "[INSTALL]\n/\nok.exe,294,3,1,20000101-010101\nbad.exe,0,3,1,20000101-010101\nnoext,0,3,1,20000101-010101\n");
    EXPECT_EQ(info.VerifyLocalFiles(), 500);
    test::WriteText(G("bad.exe"), "abc");
    EXPECT_EQ(info.VerifyLocalFiles(), 0);
}

TEST_F(QivItemsTest, UninstallStaysInsideTheGameFolder) {
    test::WriteText(G("old/gone.txt"), "x");
    test::WriteText(dir.path() / "outside.txt", "keep");
    test::MakePackage(G("data/s.tpk"), {{"drop.txt", "d", 0}, {"keep.txt", "k", 0}});
    info.LoadText(head + "[UNINSTALL]\n/old\ngone.txt\n..\\..\\outside.txt\n/..\nouttoo.txt\n"
                         "[TPK_ENTITY_UNINSTALL]\n/data/s.tpk\ndrop.txt\n");
    info.RemoveObsoleteFiles();
    EXPECT_FALSE(fs::exists(G("old/gone.txt")));
    EXPECT_EQ(test::ReadText(dir.path() / "outside.txt"), "keep");
    TpkArchive a;
    ASSERT_EQ(a.Open(G("data/s.tpk").string(), false), 0);
    EXPECT_EQ(a.FindEntry("drop.txt"), nullptr);
    EXPECT_NE(a.FindEntry("keep.txt"), nullptr);
}

}  // namespace
}  // namespace klpatch
