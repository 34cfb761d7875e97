// The DRO patch list reader, the versions and the download items built
// from a list.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "klpatch/PatchCommon.h"
#include "wendway/DownloadList.h"
#include "wendway/DroPatchInfo.h"

namespace wendway {
namespace {

namespace fs = std::filesystem;

class DroListTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/wendway-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        setenv("PELMORA_ROOT", root_.c_str(), 1);
        fs::create_directories(root_ / "game");
        list_.SetLock(&lock_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string WriteList(const std::string& text, const std::string& name = "list.dro") {
        fs::path p = root_ / name;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        return p.string();
    }
    std::string Game() const { return (root_ / "game").string(); }
    CDroPatchInfo Info(const std::string& installedText) {
        CDroPatchInfo info;
        std::string t = installedText;
        info.SetText(t.data());
        info.SetLocalRoot(Game());
        info.SetRemoteBase("https://cdn.example/game");
        info.SetDownloadList(&list_);
        return info;
    }

    fs::path root_;
    std::recursive_mutex lock_;
    CBDownloadList list_;
};

TEST(PatchVersion, ParsesPacksAndCompares) {
    struct Case {
        const char* text;
        uint32_t packed;
    } cases[] = {
        {"1.2.3", 0x01020003u},
        {"99.99.999", 0x636303E7u},
        {"01.2.3", 0x01020003u},
        {"1.2", 0xFFFFFFFFu},        // one dot only
        {"100.0.0", 0xFFFFFFFFu},    // major limit
        {"1.100.0", 0xFFFFFFFFu},
        {"1.2.1000", 0xFFFFFFFFu},
        {"1.-2.3", 0xFFFFFFFFu},
        {"1.2.3.4", 0x01020004u},    // first and last dot: minor "2.3" reads as 2
        {"", 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        Patch_Version v(c.text);
        EXPECT_EQ(v.packed, c.packed) << c.text;
        EXPECT_EQ(v.text, c.text);
    }
    Patch_Version fresh;
    EXPECT_EQ(fresh.text, "0.0.0");
    EXPECT_FALSE(fresh.IsParsed());

    EXPECT_EQ(Patch_Version::Compare(Patch_Version("1.2.3"), Patch_Version("1.2.3")), 0);
    EXPECT_EQ(Patch_Version::Compare(Patch_Version("1.2.3"), Patch_Version("1.2.4")), 1);
    EXPECT_EQ(Patch_Version::Compare(Patch_Version("1.3.0"), Patch_Version("1.2.999")), -1);
    // Same numbers spelled differently: not equal, -1 both ways.
    EXPECT_EQ(Patch_Version::Compare(Patch_Version("1.2.3"), Patch_Version("1.2.03")), -1);
    EXPECT_EQ(Patch_Version::Compare(Patch_Version("1.2.03"), Patch_Version("1.2.3")), -1);
}

TEST_F(DroListTest, ReadsOrRefusesHeadersAndDropsOutsideNames) {
    struct Case {
        const char* what;
        std::string text;
        bool loads;
        const char* directory;
    } cases[] = {
        {"plain", "[HEADER]\nVERSION=1.0.1\nDIRECTORY=patches\nPURPOSE=PATCH\n", true, "patches"},
        {"no DIRECTORY", "[HEADER]\nVERSION=1.0.1\nPURPOSE=ROLLBACK\n", true, "TEMP"},
        {"empty DIRECTORY", "[HEADER]\nVERSION=1.0.1\nDIRECTORY=\nPURPOSE=PATCH\n", false, ""},
        {"lower-case PURPOSE", "[HEADER]\nVERSION=1.0.1\nPURPOSE=patch\n", false, ""},
        {"no VERSION", "[HEADER]\nPURPOSE=PATCH\n", false, ""},
        {"DIRECTORY ..\\x", "[HEADER]\nVERSION=1.0.1\nDIRECTORY=..\\x\nPURPOSE=PATCH\n", false, ""},
        {"DIRECTORY absolute", "[HEADER]\nVERSION=1.0.1\nDIRECTORY=\\tmp\nPURPOSE=PATCH\n", false, ""},
        // Answers that are no list, and real lists in other spellings.
        {"an error page", "<!DOCTYPE html>\r\n<html><body>\r\n<h1>502 Bad Gateway</h1>\r\n</body></html>\r\n", false, ""},
        {"a compressed list", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + "[HEADER]\nVERSION=1.0.1\n", false,
         ""},
        // Zeros where a section began (a file cut short and filled up): the
        // patches after them would be lost and the list read as nothing to do.
        {"a zero byte in a real list",
         "[HEADER]\nVERSION=1.0.1\nPURPOSE=PATCH\n" + std::string(4, '\0') +
             "[LIST_PATCH]\nNumOfItems=1\nitem1=g_1.0.1.zip\t4\t0\t1\n",
         false, ""},
        {"CRLF lines", "[HEADER]\r\nVERSION=1.0.1\r\nDIRECTORY=patches\r\nPURPOSE=PATCH\r\n", true, "patches"},
        {"a blank first line", "\n\n[HEADER]\nVERSION=1.0.1\nDIRECTORY=patches\nPURPOSE=PATCH\n", true, "patches"},
    };
    for (const auto& c : cases) {
        CDroBase dro;
        EXPECT_EQ(dro.LoadList(WriteList(c.text)), c.loads) << c.what;
        if (c.loads) {
            EXPECT_EQ(dro.directory, c.directory) << c.what;
        } else {
            EXPECT_FALSE(dro.loadError.empty()) << c.what;
        }
    }

    std::string list =
        "[HEADER]\nVERSION=1.0.3\nPURPOSE=ROLLBACK\n"
        "[DRO_ITEMS]\nNumOfItems=6\n"
        "item1=\\bin\\a.dll\t4294967295\t0x10\t010\t20000101-010101\t1.0.0\t7\n"
        "item2=..\\x\t1\t1\t1\t20000101-010101\t1.0.0\t0\n"
        "item3=\\..\\x\t1\t1\t1\t20000101-010101\t1.0.0\t0\n"
        "item4=bin\\b.dll\t1\t1\t1\t20000101-010101\t1.0.0\t0\n"
        "item6=\\bin\\a.dll\t-5\t3\t4\t20000101-010101\t1.0.1\t0\n"
        "[LIST_PATCH]\nNumOfItems=3\n"
        "item1=game_1.0.2.zip\t4\t3000000000\t100\n"
        "item2=..\\x_1.0.3.zip\t4\t0\t1\n"
        "item3=\\abs_1.0.3.zip\t4\t0\t1\n"
        "[ROLLBACK_COMMAND]\nNumOfItems=4\n"
        "item1=\\bin\\old.dll\tx\t1\n"
        "item2=\\..\\old.dll\tx\t1\n"
        "item3=\\bin\\m.dll\t..\\a.zip\t2\n"
        "item4=\\bin\\m.dll\tarc.zip\t2\n";
    CDroBase dro;
    ASSERT_TRUE(dro.LoadList(WriteList(list)));
    EXPECT_EQ(dro.purpose, CDroBase::kRollback);
    ASSERT_EQ(dro.items.size(), 1u);  // a later entry of the same name replaces the earlier
    const DroItem& item = dro.items.at("\\bin\\a.dll");
    EXPECT_EQ(item.checksum, -5);
    EXPECT_EQ(item.size, 3u);
    ASSERT_EQ(dro.patchEntries.size(), 1u);
    EXPECT_EQ(dro.patchEntries[0].checksum, 3000000000u);
    EXPECT_EQ(dro.patchEntries[0].version.packed, 0x01000002u);
    ASSERT_EQ(dro.rollbackCommands.size(), 2u);
    EXPECT_EQ(dro.rollbackCommands[0].name, "\\bin\\old.dll");
    EXPECT_EQ(dro.rollbackCommands[1].archiveName, "arc.zip");
    EXPECT_NE(std::string(klpatch::GetPatchErrorRecord().message).find("dropped"), std::string::npos);

    // Checksum saturation and base-0 sizes.
    CDroBase sat;
    ASSERT_TRUE(sat.LoadList(WriteList(
        "[HEADER]\nVERSION=1.0.0\nPURPOSE=PATCH\n[DRO_ITEMS]\nNumOfItems=1\n"
        "item1=\\a\t4294967295\t0x10\t010\t20000101-010101\t1.0.0\t0\n")));
    EXPECT_EQ(sat.items.at("\\a").checksum, 2147483647);
    EXPECT_EQ(sat.items.at("\\a").size, 16u);
    EXPECT_EQ(sat.items.at("\\a").archiveSize, 8u);
}

TEST_F(DroListTest, ACountPastTheItemsHeldReadsOnlyWhatTheListHolds) {
    std::vector<std::string> warnings;
    klpatch::SetPatchLogHandler([&](const std::string& line) { warnings.push_back(line); });
    // On Windows the reader asked for every "item%d" up to the count, reading
    // the whole file again for each: this list never finished loading.
    CDroBase dro;
    ASSERT_TRUE(dro.LoadList(WriteList("[HEADER]\nVERSION=1.0.0\nPURPOSE=PATCH\n"
                                       "[DRO_ITEMS]\nNumOfItems=2147483647\n"
                                       "item1=\\a\t1\t1\t1\t20000101-010101\t1.0.0\t0\n"
                                       "ITEM7=\\b\t1\t1\t1\t20000101-010101\t1.0.0\t0\n"
                                       "item07=\\zero\t1\t1\t1\t20000101-010101\t1.0.0\t0\n"
                                       "[LIST_PATCH]\nNumOfItems=2\n"
                                       "item1=g_1.0.1.zip\t4\t0\t1\n"
                                       "item3=g_1.0.3.zip\t4\t0\t1\n")));
    klpatch::SetPatchLogHandler(nullptr);
    EXPECT_EQ(dro.items.size(), 2u);
    EXPECT_EQ(dro.items.count("\\b"), 1u);      // any case of "item"
    EXPECT_EQ(dro.items.count("\\zero"), 0u);   // "item07" is not what "item%d" names
    ASSERT_EQ(dro.patchEntries.size(), 1u);    // item3 lies past the count of 2
    EXPECT_EQ(dro.patchEntries[0].fileName, "g_1.0.1.zip");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("NumOfItems=2147483647"), std::string::npos) << warnings[0];
}

// A count that is no count would read as some other number (0 for most, so
// the section would apply nothing and the run pass for a finished update):
// the list is refused, saying which text it was, in every numbered section
// its purpose uses. [ROLLBACK_COMMAND] serves only a ROLLBACK list: in a
// PATCH list such a count loads, with no commands (a count of 0 or less
// loads, by the format). What the profile's integer read takes as a count
// ("+1", "1 ; one item") is that count, as it was on Windows.
TEST_F(DroListTest, ACountThatIsNoCountRefusesTheList) {
    struct Case {
        const char* count;
        bool loads;
        size_t items;  // read from a section holding items 1 and 2
    } cases[] = {
        {"-1", false, 0}, {"abc", false, 0}, {"4294967297", false, 0}, {"99999999999", false, 0},
        {"2147483648", false, 0}, {"-", false, 0}, {"+", false, 0},
        {"2", true, 2},   {"0", true, 0},    {"1", true, 1},
        // What the profile's integer read gives a count for counts as that.
        {"+1", true, 1}, {"1 ; one item", true, 1}, {"2x", true, 2}, {"-0", true, 0}, {"007", true, 2},
    };
    const struct {
        const char* section;
        const char* purpose;
        bool used;  // by a list of that purpose
    } sections[] = {
        {"DRO_ITEMS", "PATCH", true},
        {"LIST_PATCH", "PATCH", true},
        {"ROLLBACK_COMMAND", "ROLLBACK", true},
        {"ROLLBACK_COMMAND", "PATCH", false},
    };
    for (const auto& s : sections) {
        const std::string section = s.section;
        for (const Case& c : cases) {
            SCOPED_TRACE(section + " in a " + s.purpose + " list: " + c.count);
            const std::string line = section == "DRO_ITEMS"    ? "\\a\t1\t1\t1\t20000101-010101\t1.0.0\t0"
                                     : section == "LIST_PATCH" ? "g_1.0.1.zip\t4\t0\t1"
                                                               : "\\a\tx\t1";
            CDroBase dro;
            const bool loaded = dro.LoadList(WriteList(std::string("[HEADER]\nVERSION=1.0.0\nPURPOSE=") + s.purpose +
                                                       "\n[" + section + "]\nNumOfItems=" + c.count + "\nitem1=" + line +
                                                       "\nitem2=" + line + "\n"));
            EXPECT_EQ(loaded, c.loads || !s.used) << dro.loadError;
            if (!loaded) {
                EXPECT_NE(dro.loadError.find("[" + section + "] NumOfItems=" + c.count), std::string::npos)
                    << dro.loadError;
                continue;
            }
            const size_t read = section == "DRO_ITEMS"    ? dro.items.size()
                                : section == "LIST_PATCH" ? dro.patchEntries.size()
                                                          : dro.rollbackCommands.size();
            // Two equal DRO item names are one item; a count that is none
            // reads no commands.
            EXPECT_EQ(read, !c.loads ? 0 : section == "DRO_ITEMS" ? std::min<size_t>(c.items, 1) : c.items);
        }
    }
}

TEST_F(DroListTest, LoadTellsWhenARestoreIsDue) {
    std::string text = "[HEADER]\nVERSION=1.0.1\nPURPOSE=PATCH\n";
    struct Case {
        const char* installed;
        const char* file;
        int result;
    } cases[] = {
        {"1.0.0", "list.dro", 0}, {"0.9.9", "list.txt", 0}, {"0.0.0", "list.DrO", 3},
        {"0.9.9", "list.dro", 3}, {"garbage", "list.txt", 3},
    };
    for (const auto& c : cases) {
        CDroPatchInfo info = Info(c.installed);
        EXPECT_EQ(info.Load(WriteList(text, c.file)), c.result) << c.installed << " " << c.file;
    }
    CDroPatchInfo info = Info("1.0.0");
    EXPECT_EQ(info.Load(WriteList("[HEADER]\nVERSION=1.0.1\nPURPOSE=Patch\n")), 2);
    EXPECT_EQ(klpatch::GetPatchErrorRecord().code, 2);
}

TEST_F(DroListTest, UpdateFetchesNewerType4EntriesAndKeepsTheirChecksum) {
    CDroPatchInfo info = Info("1.0.1");
    ASSERT_EQ(info.Load(WriteList("[HEADER]\nVERSION=1.0.3\nDIRECTORY=p\nPURPOSE=PATCH\n"
                                  "[LIST_PATCH]\nNumOfItems=4\n"
                                  "item1=g_1.0.1.zip\t4\t1\t10\n"
                                  "item2=g_1.0.2.zip\t1\t2\t20\n"
                                  "item3=g_1.0.3.zip\t4\t-1\t30\n")),
              0);
    info.BuildDownloadList(1);
    ASSERT_EQ(list_.GetCount(), 1);
    auto* item = list_.GetAt(0);
    EXPECT_EQ(item->kind, 1);
    EXPECT_EQ(item->localPath, Game() + "\\p\\g_1.0.3.zip");
    EXPECT_EQ(item->url, "https://cdn.example/game/g_1.0.3.zip");
    EXPECT_EQ(item->size, 30);
    EXPECT_EQ(item->applyInfo()->kind, klpatch::kApplyExtractPatch);
    EXPECT_EQ(item->applyInfo()->checksum, -1);
    EXPECT_EQ(item->applyInfo()->targetFolder, Game());
    EXPECT_EQ(list_.GetTotal(), 30);
}

TEST_F(DroListTest, RestoreFetchesFailingFilesOnlyUnderSetFlags) {
    fs::create_directories(root_ / "game" / "bin");
    std::ofstream(root_ / "game" / "bin" / "same.dll", std::ios::binary) << "abc";
    std::string text =
        "[HEADER]\nVERSION=1.0.0\nPURPOSE=PATCH\n[DRO_ITEMS]\nNumOfItems=3\n"
        "item1=\\bin\\same.dll\t294\t3\t9\t20000101-010101\t1.0.0\t0\n"
        "item2=\\bin\\gone.dll\t0\t3\t7\t20000101-010101\t1.0.0\t0\n"
        "item3=\\bin\\same.dll\t0\t0\t9\t20000101-010101\t1.0.0\t0\n";
    {
        CDroPatchInfo info = Info("1.0.0");
        ASSERT_EQ(info.Load(WriteList(text)), 0);
        info.BuildDownloadList(2);  // default flags 0: nothing, even missing files
        EXPECT_EQ(list_.GetCount(), 0);
    }
    CDroPatchInfo info = Info("1.0.0");
    info.SetValue(0, 1 | 2 | 4);
    ASSERT_EQ(info.Load(WriteList(text.substr(0, text.rfind("item3")))), 0);
    info.BuildDownloadList(2);
    ASSERT_EQ(list_.GetCount(), 1);
    EXPECT_EQ(list_.GetAt(0)->localPath, Game() + "\\TEMP\\bin\\gone.dll.zip");
    EXPECT_EQ(list_.GetAt(0)->url, "https://cdn.example/game/original/bin/gone.dll.zip");
    EXPECT_EQ(list_.GetAt(0)->size, 7);
    EXPECT_EQ(info.items.at("\\bin\\gone.dll").status, 1);
    EXPECT_EQ(info.items.at("\\bin\\same.dll").status, 0);  // byte sum 294 of "abc"

    info.SetValue(1, 1);  // CRC-32 no longer matches the byte sum
    EXPECT_TRUE(info.CheckFile(&info.items.at("\\bin\\same.dll")));
    EXPECT_EQ(info.items.at("\\bin\\same.dll").status, 4);
    EXPECT_EQ(GetFileCrc32((root_ / "game" / "bin" / "same.dll").string()), 0x352441C2u);
}

TEST_F(DroListTest, VerifyListsMismatchesAndPatchFilesAreDeleted) {
    fs::create_directories(root_ / "game" / "bin");
    std::ofstream(root_ / "game" / "bin" / "same.dll", std::ios::binary) << "abc";
    std::ofstream(root_ / "game" / "g_1.0.1.zip", std::ios::binary) << "x";
    std::ofstream(root_ / "game" / "g_1.0.2.zip", std::ios::binary) << "x";
    CDroPatchInfo info = Info("1.0.0");
    ASSERT_EQ(info.Load(WriteList("[HEADER]\nVERSION=1.0.2\nPURPOSE=PATCH\n[DRO_ITEMS]\nNumOfItems=2\n"
                                  "item1=\\bin\\same.dll\t294\t3\t9\t20000101-010101\t1.0.0\t0\n"
                                  "item2=\\bin\\gone.dll\t0\t3\t7\t20000101-010101\t1.0.2\t0\n"
                                  "[LIST_PATCH]\nNumOfItems=2\n"
                                  "item1=g_1.0.1.zip\t1\t0\t1\nitem2=g_1.0.2.zip\t4\t0\t1\n")),
              0);
    info.SetValue(0, 7);
    EXPECT_EQ(info.Verify(), 0);  // no rule yet: nothing checked
    info.SetCheckRule("DLL", 4);  // rules are kept as given; extensions look up lower-cased
    info.SetCheckRule("dll", 7);
    EXPECT_EQ(info.Verify(), 500);
    ASSERT_EQ(info.GetMismatchCount(), 1);
    std::string name, version;
    int result = 5;
    info.GetMismatch(0, &name, &result, &version);
    EXPECT_EQ(name, "\\bin\\gone.dll");
    EXPECT_EQ(version, "1.0.2");
    EXPECT_EQ(result, 0);
    info.GetMismatch(1, &name, &result, &version);
    EXPECT_EQ(name, "");
    EXPECT_EQ(result, -1);

    info.DeletePatchFiles();
    EXPECT_FALSE(fs::exists(root_ / "game" / "g_1.0.1.zip"));
    EXPECT_TRUE(fs::exists(root_ / "game" / "g_1.0.2.zip"));
}

// Files are checked and deleted beneath the game folder without following
// links: a file reached through a link counts as missing, and a patch file
// that is a link is removed itself, never what it points at.
TEST_F(DroListTest, LinksInTheGameFolderAreNeverFollowed) {
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    fs::create_directories(root_ / "game");
    std::ofstream(outside / "same.dll", std::ios::binary) << "abc";
    std::ofstream(outside / "g_1.0.1.zip", std::ios::binary) << "x";
    fs::create_directory_symlink(outside, root_ / "game" / "bin");
    fs::create_symlink(outside / "g_1.0.1.zip", root_ / "game" / "g_1.0.1.zip");
    CDroPatchInfo info = Info("1.0.0");
    info.SetValue(0, 1 | 4);
    ASSERT_EQ(info.Load(WriteList("[HEADER]\nVERSION=1.0.1\nPURPOSE=PATCH\n[DRO_ITEMS]\nNumOfItems=1\n"
                                  "item1=\\bin\\same.dll\t294\t3\t9\t20000101-010101\t1.0.0\t0\n"
                                  "[LIST_PATCH]\nNumOfItems=1\nitem1=g_1.0.1.zip\t1\t0\t1\n")),
              0);
    EXPECT_TRUE(info.CheckFile(&info.items.at("\\bin\\same.dll")));
    EXPECT_EQ(info.items.at("\\bin\\same.dll").status, 1);
    info.DeletePatchFiles();
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "game" / "g_1.0.1.zip")));
    EXPECT_TRUE(fs::exists(outside / "g_1.0.1.zip"));
}

TEST_F(DroListTest, RollbackDependsOnTheVersionDistance) {
    std::string body =
        "PURPOSE=ROLLBACK\n[LIST_PATCH]\nNumOfItems=1\nitem1=g_1.0.9.zip\t4\t0\t5\n"
        "[ROLLBACK_COMMAND]\nNumOfItems=3\n"
        "item1=\\bin\\old.dll\tx\t1\n"
        "item2=\\bin\\m.dll\tarc.zip\t2\n"
        "item3=\\bin\\n.dll\tarc.zip\t2\n";
    struct Case {
        const char* listVersion;
        int count;
    } cases[] = {{"1.0.0", 0}, {"1.0.1", 3}, {"1.0.2", 0}, {"1.0.3", 1}, {"0.9.999", 0}};
    for (const auto& c : cases) {
        list_.Clear();
        CDroPatchInfo info = Info("1.0.0");
        ASSERT_EQ(info.Load(WriteList(std::string("[HEADER]\nVERSION=") + c.listVersion + "\n" + body)), 0);
        info.BuildDownloadList(1);
        ASSERT_EQ(list_.GetCount(), c.count) << c.listVersion;
        if (c.count == 3) {
            auto* del = list_.GetAt(0);
            EXPECT_EQ(del->kind, 2);
            EXPECT_EQ(del->localPath, Game() + "\\bin\\old.dll");
            EXPECT_EQ(del->applyInfo()->kind, klpatch::kApplyDelete);
            auto* first = list_.GetAt(1);
            EXPECT_EQ(first->kind, 1);
            EXPECT_EQ(first->localPath, Game() + "\\TEMP\\arc.zip");
            EXPECT_EQ(first->url, "https://cdn.example/game/arc.zip");
            EXPECT_EQ(first->applyInfo()->kind, klpatch::kApplyExtractMember);
            EXPECT_EQ(first->applyInfo()->sourcePath, "/bin/m.dll");
            EXPECT_EQ(first->applyInfo()->packagePath, first->localPath);
            EXPECT_EQ(list_.GetAt(2)->kind, 2);  // the same archive is fetched once
        }
        if (c.count == 1) {
            EXPECT_EQ(list_.GetAt(0)->url, "https://cdn.example/game/g_1.0.9.zip");
        }
    }
}

TEST(DownloadList, LockCursorAndTotal) {
    CBDownloadList unlocked;
    EXPECT_THROW(unlocked.GetAt(0), std::runtime_error);
    try {
        unlocked.Clear();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CLock Constructer NULL Pointer");
    }

    std::recursive_mutex lock;
    CBDownloadList list;
    list.SetLock(&lock);
    for (int i = 0; i < 3; ++i) {
        auto item = std::make_unique<klpatch::CBDownloadFileInfo>();
        item->size = 10 + i;
        item->localPath = "p" + std::to_string(i);
        list.Add(std::move(item));
    }
    EXPECT_EQ(list.GetTotal(), 33);
    EXPECT_EQ(list.GetAt(-1), nullptr);
    EXPECT_EQ(list.GetAt(3), nullptr);
    EXPECT_EQ(list.GetNext()->localPath, "p0");
    EXPECT_EQ(list.GetNext()->localPath, "p1");
    EXPECT_EQ(list.GetNext()->localPath, "p2");
    EXPECT_EQ(list.GetNext(), nullptr);
    EXPECT_EQ(list.StepBack(), 2);
    EXPECT_EQ(list.GetNext()->localPath, "p2");
    EXPECT_TRUE(list.ContainsLocalPath("p1"));
    EXPECT_FALSE(list.ContainsLocalPath("P1"));

    // The lock really guards: held elsewhere, an add waits for it.
    std::unique_lock<std::recursive_mutex> held(lock);
    std::thread adder([&] { list.Add(std::make_unique<klpatch::CBDownloadFileInfo>()); });
    EXPECT_EQ(list.GetCount(), 3);
    held.unlock();
    adder.join();
    EXPECT_EQ(list.GetCount(), 4);

    list.Clear();
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.GetTotal(), 0);
    EXPECT_EQ(list.StepBack(), 0);
    list.Clear();
    EXPECT_EQ(list.GetTotal(), 0);
}

}  // namespace
}  // namespace wendway
