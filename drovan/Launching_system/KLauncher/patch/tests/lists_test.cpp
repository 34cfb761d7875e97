#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures.h"
#include "klpatch/DroList.h"
#include "klpatch/Miniunz.h"
#include "klpatch/PatchCommon.h"
#include "klpatch/QivList.h"
#include "plat/paths.h"
#include "testsupport.h"

namespace klpatch {
namespace {

namespace fs = std::filesystem;

TEST(LineTokenizer, SeparatorsAndSpaces) {
    struct Case {
        const char* line;
        bool spaces;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a b,c\td", true, {"a", "b", "c", "d"}},
        {"a b,c\td", false, {"a b", "c", "d"}},
        {"\r\rname with space ,\t 4\r", false, {"name with space ", "4"}},
        {"  \tkey   value", true, {"key", "value"}},
        {",x", true, {"", "x"}},
        {"", true, {}},
    };
    for (auto& c : cases) {
        LineTokenizer t;
        t.SetLine(c.line);
        std::vector<std::string> got;
        std::string tok;
        while (t.NextToken(&tok, c.spaces)) got.push_back(tok);
        EXPECT_EQ(got, c.tokens) << c.line;
    }
}

TEST(PatchVersion, SetZipNameAndCompare) {
    Patch_Version v;
    EXPECT_EQ(v.text, "0.0.0");
    EXPECT_EQ(v.major, 0xFF);
    v.Set("1.9.500");
    EXPECT_EQ(v.major, 1);
    EXPECT_EQ(v.minor, 9);
    EXPECT_EQ(v.build, 500);
    v.Set("1.100.5");  // refused parts keep the old ones, text replaced
    EXPECT_EQ(v.minor, 9);
    EXPECT_EQ(v.text, "1.100.5");
    v.Set("7");
    EXPECT_EQ(v.major, 7);
    EXPECT_EQ(v.build, 7);

    struct Z {
        const char* name;
        bool ok;
    } names[] = {{"patch_2.0.1.zip", true}, {"patch_99.99.999.zip", true}, {"patch_1.100.0.zip", false},
                 {"patch_1.2.zip", false}, {"patch_-1.2.3.zip", false}, {"patch_1.2.3.zip/../x", false},
                 {"patch_1.2.3.rar", false}, {"patch_01.02.003.zip", true}, {"patch_0.0.0.zip", true},
                 // No blank and no sign before a number: a scanf-style reading skips and takes them.
                 {"patch_\v1.0.1.zip", false}, {"patch_ 1.0.1.zip", false}, {"patch_\f1.0.1.zip", false},
                 {"patch_\t1.0.1.zip", false}, {"patch_+1.0.1.zip", false}, {"patch_1.+0.1.zip", false},
                 {"patch_1.0. 1.zip", false}, {"patch_1.0.-0.zip", false}, {"patch_1.0.1 .zip", false},
                 {"patch_99999999999.0.1.zip", false}, {"patch_.0.1.zip", false}, {"patch_1.0.1.zip ", false},
                 {"Patch_1.0.1.zip", false}, {"patch_1.0.1.ZIP", false}, {"patch_1.0.1.zip\n", false}};
    for (auto& z : names) {
        Patch_Version p;
        EXPECT_EQ(p.FromZipName(z.name), z.ok) << z.name;
    }
    Patch_Version a, b;
    a.Set("1.9.500");
    b.FromZipName("patch_2.0.1.zip");
    EXPECT_EQ(Patch_Version::Compare(a, b), 1);
    EXPECT_EQ(Patch_Version::Compare(b, a), -1);
    Patch_Version c;
    c.Set("2.0.1");
    EXPECT_EQ(Patch_Version::Compare(c, b), 0);
}

class DroTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetPatchNoticeHandler([this](const std::string& t, const std::string& c) { notices.push_back(c + "|" + t); });
    }
    void TearDown() override { SetPatchNoticeHandler({}); }
    int Load(const std::string& text) {
        test::WriteText(dir.path() / "list.dro", text);
        notices.clear();
        return dro.LoadFile((dir.path() / "list.dro").string());
    }
    pelmora::test::TempDir dir;
    CDroBase dro;
    std::vector<std::string> notices;
};

TEST_F(DroTest, LinesTable) {
    const std::string head = "[HEADER]\nVERSION 1.0.0\nDIRECTORY patches\nPURPOSE PATCH\n";
    const std::string rb = "[HEADER]\nversion 1.0.0\ndirectory patches\npurpose ROLLBACK\n";
    struct Case {
        const char* what;
        std::string text;
        int result;
        size_t patches, rollbacks;
        const char* notice;
    } cases[] = {
        {"header only", head, 1, 0, 0, nullptr},
        // Nothing to read is no list: never "nothing to patch".
        {"empty", "", 0, 0, 0, nullptr},
        {"comments only", "! note\n\n", 0, 0, 0, nullptr},
        {"sections only", "[HEADER]\n[LIST_PATCH]\n", 0, 0, 0, nullptr},
        {"comment and blanks", "! note\n\n   \n" + head, 1, 0, 0, nullptr},
        {"lower-case keys", "purpose PATCH\nversion 1.0.0\ndirectory d\n", 1, 0, 0, nullptr},
        {"value case", "PURPOSE rollback\n", 0, 0, 0, "Error!|Line Parsing Error"},
        {"unknown key", "COLOR red\n", 0, 0, 0, "Error!|Line Parsing Error"},
        {"unknown section", "[OTHER]\n", 0, 0, 0, "Error!|Line Parsing Error"},
        {"patch types", head + "[LIST_PATCH]\npatch_1.0.1.zip\t4\npatch_1.0.2.zip,1\npatch_1.0.3.zip\t8\n", 1, 3, 0,
         nullptr},
        {"type 2", head + "[LIST_PATCH]\npatch_1.0.1.zip\t2\n", 0, 0, 0, "Error!|Line Parsing Error"},
        {"minor 100", head + "[LIST_PATCH]\npatch_1.100.1.zip\t4\n", 0, 0, 0, "Error!|Line Parsing Error"},
        {"blank before a number", rb + "[LIST_PATCH]\npatch_\v1.0.1.zip\t4\n", 0, 0, 0, "Error!|Line Parsing Error"},
        {"sign before a number", head + "[LIST_PATCH]\npatch_1.0.+1.zip\t4\n", 0, 0, 0, "Error!|Line Parsing Error"},
        {"space separated type", head + "[LIST_PATCH]\npatch_1.0.1.zip 4\n", 0, 0, 0, "Error!|Line Parsing Error"},
        {"item before three keys", "VERSION 1.0.0\n[LIST_PATCH]\npatch_1.0.1.zip\t4\n", 0, 0, 0,
         "Error!|Line Parsing Error"},
        {"rollback under PATCH", head + "[ROLLBACK_COMMAND]\n\\bin\\a.dll\tx\t1\n", 0, 0, 0,
         "Error!|Line Parsing Error"},
        {"rollback", rb + "[ROLLBACK_COMMAND]\n\\bin\\a.dll\tx\t1\npatch_1.0.0.zip\tbin\\a.dll\t2\n", 1, 0, 2, nullptr},
        {"rollback type 3", rb + "[ROLLBACK_COMMAND]\n\\a\tx\t3\n", 0, 0, 0, "Error!|Line Parsing Error"},
        {"rollback escaping folder dropped", rb + "[ROLLBACK_COMMAND]\n\\..\\..\\etc\\x\tx\t1\n", 1, 0, 0, nullptr},
        {"rollback absolute member dropped", rb + "[ROLLBACK_COMMAND]\n\\\\host\\x\tx\t1\na.zip\t..\t2\n", 1, 0, 0,
         nullptr},
        {"rollback sibling of the game folder dropped", rb + "[ROLLBACK_COMMAND]\nbin\\x.dll\tx\t1\n", 1, 0, 0,
         nullptr},
        {"directory escaping", "VERSION 1.0.0\nDIRECTORY ..\\up\nPURPOSE PATCH\n", 0, 0, 0,
         "Error!|Line Parsing Error"},
    };
    for (auto& c : cases) {
        dro.Clear();
        EXPECT_EQ(Load(c.text), c.result) << c.what;
        EXPECT_EQ(dro.patchItems.size(), c.patches) << c.what;
        EXPECT_EQ(dro.rollbackCommands.size(), c.rollbacks) << c.what;
        if (c.notice) {
            ASSERT_FALSE(notices.empty()) << c.what;
            EXPECT_EQ(notices.back(), c.notice) << c.what;
        } else {
            EXPECT_TRUE(notices.empty()) << c.what;
        }
    }
}

TEST_F(DroTest, BadZipNameNoticeAndMissingFile) {
    Load("VERSION 1.0.0\nDIRECTORY d\nPURPOSE PATCH\n[LIST_PATCH]\npatch_1.100.1.zip\t4\n");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0], "Zip Name Error!|Invalid Zip File Name : patch_1.100.1.zip");
    notices.clear();
    EXPECT_EQ(dro.LoadFile((dir.path() / "none.dro").string()), 0);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "Error!|DRO File Open Error");
}

TEST_F(DroTest, SecondLoadKeepsVersionAndFileStays) {
    ASSERT_EQ(Load("VERSION 3.2.1\nDIRECTORY d\nPURPOSE PATCH\n"), 1);
    dro.Clear();
    ASSERT_EQ(Load("DIRECTORY e\nPURPOSE ROLLBACK\n! only two\n"), 1);
    EXPECT_EQ(dro.version.text, "3.2.1");
    EXPECT_EQ(dro.purpose, CDroBase::kRollbackPurpose);
    EXPECT_TRUE(fs::exists(dir.path() / "list.dro"));
}

class QivTest : public ::testing::Test {
protected:
    pelmora::test::ScopedStateRoot root;
    CPelqBase qiv;
    const std::string header =
        "[HEADER]\nPRJNAME game\nPUBDATE 080401-120000\nTCHKSUM 5\nTFILENO 2\nTZIPSIZE 9\n"
        "DOWNLOADURL \"http://x/y\"\nQIVVERSION 2.0.0\n";
};

TEST(QivDate, Forms) {
    int64_t shortForm = 0, longForm = 0, other = 1;
    ASSERT_TRUE(ParseQivDate("080401-120000", &shortForm));
    ASSERT_TRUE(ParseQivDate("20080401-120000", &longForm));
    EXPECT_EQ(shortForm, longForm);
    EXPECT_EQ(FormatStampText(shortForm), "20080401-120000");
    EXPECT_TRUE(ParseQivDate("2008-04-01", &other));
    EXPECT_EQ(other, 0);
    EXPECT_TRUE(ParseQivDate("0804011120000", &other));  // 13 characters, no '-' in place
    EXPECT_EQ(other, 0);
    EXPECT_FALSE(ParseQivDate("", &other));
    EXPECT_TRUE(IsUnsetStamp(UnsetStamp()));
}

TEST_F(QivTest, HeaderAndSections) {
    qiv.LoadText(header +
                 "[INSTALL]\n/\na.exe,10,3,2,080401-120000\n/bin\nb.dll,0,4,2,20080401-120000\n"
                 "c.txt,0,1,1,\n"  // empty date: dropped
                 "[UNINSTALL]\n/old\ngone.txt\n"
                 "[PARTITION_FILE]\n/bin/big.dat\nbig.dat_PARTITION1,5,3\nbig.dat_PARTITION2,5,3\n"
                 "[SETUP_INSTALL]\n/\nsetup.exe,0,1,1,080401-120000\n"
                 "[STRANGE]\n/x\nignored.txt\n");
    EXPECT_EQ(qiv.prjName, "game");
    EXPECT_EQ(qiv.downloadUrl, "http://x/y");
    EXPECT_EQ(qiv.qivVersion, "2.0.0");
    EXPECT_EQ(qiv.tChecksum, 5);
    EXPECT_EQ(qiv.tFileNo, 2);
    EXPECT_EQ(qiv.tZipSize, 9);
    EXPECT_EQ(FormatStampText(qiv.pubDate), "20080401-120000");
    ASSERT_EQ(qiv.installFolders.size(), 3u);  // "\", "\bin", and the folder after the unknown section
    EXPECT_EQ(qiv.installFolders[0]->text, "\\");
    EXPECT_EQ(qiv.installFolders[1]->text, "\\bin");
    EXPECT_EQ(qiv.installFolders[1]->items.size(), 1u);
    EXPECT_EQ(qiv.installFolders[2]->text, "\\x");
    EXPECT_EQ(qiv.installFolders[2]->items.size(), 0u);  // unknown sections swallow their items
    ASSERT_EQ(qiv.uninstallFolders.size(), 1u);
    EXPECT_EQ(qiv.uninstallFolders[0]->items[0].name, "gone.txt");
    ASSERT_EQ(qiv.partitionFolders.size(), 1u);
    EXPECT_EQ(qiv.partitionFolders[0]->text, "\\bin\\big.dat");
    EXPECT_EQ(qiv.partitionFolders[0]->items.size(), 2u);
    EXPECT_EQ(qiv.setupFolders.size(), 1u);
}

TEST_F(QivTest, SixKeysKeepTheHeaderOpenUntilAFolder) {
    qiv.LoadText("PRJNAME g\nPUBDATE 080401-120000\nTCHKSUM 1\nTFILENO 1\nTZIPSIZE 1\nQIVVERSION 1.0.0\n"
                 "a.exe,1,1,1,080401-120000\n/\nb.exe,1,1,1,080401-120000\n");
    EXPECT_EQ(qiv.headerKeyCount, 7);
    ASSERT_EQ(qiv.installFolders.size(), 1u);
    EXPECT_EQ(qiv.installFolders[0]->items.size(), 1u);
    EXPECT_EQ(qiv.installFolders[0]->items[0].name, "b.exe");
}

TEST_F(QivTest, MacroFoldersAndEscapes) {
    qiv.LoadText(header +
                 "[INSTALL]\n<WINDOWS>\\fonts\nf.ttf,0,1,1,080401-120000\n<TEMP>\nt.tmp,0,1,1,080401-120000\n"
                 "<SYSTEM>\ns.dll,0,1,1,080401-120000\n<windows>\nlower.txt,0,1,1,080401-120000\n"
                 "<WINDOWS>\\..\\..\\etc\nevil.txt,0,1,1,080401-120000\n<WINDOWS>x\nsib.txt,0,1,1,080401-120000\n"
                 "/..\\up\nup.txt,0,1,1,080401-120000\n/ok\n..\\esc.txt,0,1,1,080401-120000\n");
    std::string win = plat::Folder(plat::SpecialFolder::kWindows).string();
    std::string tmp = plat::Folder(plat::SpecialFolder::kTemp).string();
    std::string sys = plat::Folder(plat::SpecialFolder::kSystem).string();
    auto expect = [](std::string s) {
        while (!s.empty() && s.back() == '/') s.pop_back();
        SubstituteChar(&s, '/', '\\');
        return s;
    };
    ASSERT_EQ(qiv.installFolders.size(), 4u);
    EXPECT_EQ(qiv.installFolders[0]->text, expect(win) + "\\fonts");
    EXPECT_EQ(qiv.installFolders[0]->macro, 1);
    EXPECT_EQ(qiv.installFolders[1]->text, expect(tmp));
    EXPECT_EQ(qiv.installFolders[2]->text, expect(sys));
    EXPECT_EQ(qiv.installFolders[3]->text, "\\ok");
    EXPECT_TRUE(qiv.installFolders[3]->items.empty());
    auto rec = GetPatchErrorRecord();
    EXPECT_NE(std::string(rec.message).find(".."), std::string::npos) << rec.message;
}

TEST_F(QivTest, PackagesEntitiesAndFileGoneAfterLoad) {
    pelmora::test::TempDir dir;
    test::WriteText(dir.path() / "list.qiv",
                    header +
                        "[TPK_PACKAGE_INSTALL]\n/data\npack.tpk,0,100,50,080401-120000,TPAK,18,2,36,36,1,2,3,4294967295\n"
                        "[TPK_ENTITY_INSTALL]\n/DATA/PACK.TPK_TPK\nsub^e.txt,0,10,5,080401-120000,36,10,10,256,1,2,7\n"
                        "/data/other_tpk\nlost.txt,0,1,1,080401-120000,0,0,0,0,0,0,0\n"
                        "[TPK_ENTITY_UNINSTALL]\n/data/old.tpk\nx.txt\n"
                        "[TPK_PACKAGE_UNINSTALL]\n/\nwhole.tpk\n");
    ASSERT_EQ(qiv.LoadFile((dir.path() / "list.qiv").string()), 1);
    EXPECT_FALSE(fs::exists(dir.path() / "list.qiv"));
    ASSERT_EQ(qiv.packageInstallBags.size(), 1u);
    auto& pkg = *qiv.packageInstallBags[0]->packages.at(0);
    EXPECT_EQ(std::string(pkg.magic, 4), "TPAK");
    EXPECT_EQ(pkg.formatVersion, 18);
    EXPECT_EQ(pkg.key[3], 0xFFFFFFFFu);
    ASSERT_EQ(pkg.entities.size(), 1u);
    EXPECT_EQ(pkg.entities[0]->record.flags, 256u);
    EXPECT_EQ(pkg.entities[0]->record.writeTime, (1ull << 32) | 2);
    ASSERT_EQ(qiv.packageUninstallBags.size(), 2u);
    EXPECT_EQ(qiv.packageUninstallBags[0]->text, "\\data");
    EXPECT_EQ(qiv.packageUninstallBags[0]->packages.at(0)->name, "old.tpk");
    EXPECT_EQ(qiv.packageUninstallBags[0]->packages[0]->entities.size(), 1u);
    EXPECT_EQ(qiv.packageUninstallBags[1]->packages.at(0)->name, "whole.tpk");
    EXPECT_EQ(qiv.LoadFile((dir.path() / "list.qiv").string()), 0);
}

// An answer that is no list (an error page served with 200, a compressed
// body, nothing at all) fails to load with its reason recorded, instead of
// reading as a list of nothing (an update with nothing to do); a list with a
// header alone or folders alone still loads.
TEST_F(QivTest, AnAnswerThatIsNoListFailsToLoad) {
    pelmora::test::TempDir dir;
    const std::string gzipHead("\x1f\x8b\x08\x08\x00\x00\x00\x00\x00\x03list.qiv\0", 19);
    struct Case {
        const char* what;
        std::string text;
        int result;
        const char* why;
    } cases[] = {
        {"an error page", "<!DOCTYPE html>\n<html><body>\n<h1>Service Unavailable</h1>\nTry later.\n</body></html>\n",
         0, "no header key and no folder line"},
        {"a compressed list", gzipHead + header + "[INSTALL]\n/\na.exe,1,1,1,080401-120000\n", 0, "zero byte"},
        {"nothing", "", 0, "no header key and no folder line"},
        {"comments and sections", "! nothing\n[INSTALL]\n\n", 0, "no header key and no folder line"},
        {"a header alone", header, 1, nullptr},
        {"folders alone", "[INSTALL]\n/\na.exe,1,1,1,080401-120000\n", 1, nullptr},
        {"one key", "prjname g\n", 1, nullptr},
        // Lines of a page start with "/" too: no folder names those.
        {"an error page with a style sheet and a script",
         "<!DOCTYPE html>\n<html><head>\n<style>\n/* the page's own look */\n</style>\n<script>\n"
         "  // try again in a minute\n</script>\n</head><body>Bad Gateway</body></html>\n",
         0, "no header key and no folder line"},
        {"a page on one line, cut into read pieces at \"/p>\"",
         "<html><body><p>" + std::string(4094 - 15, 'x') + "</p><p>Service Unavailable</p></body></html>\n", 0,
         "no header key and no folder line"},
        {"a real list after a byte order mark", "\xEF\xBB\xBF" + header + "[INSTALL]\n/\na.exe,1,1,1,080401-120000\n", 1,
         nullptr},
        {"folders alone after a blank first line", "\r\n[INSTALL]\r\n/Data Files/sub\r\na.exe,1,1,1,080401-120000\r\n",
         1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CPelqBase list;
        test::WriteText(dir.path() / "list.qiv", c.text);
        ClearPatchErrorRecord();
        EXPECT_EQ(list.LoadFile((dir.path() / "list.qiv").string()), c.result);
        if (c.why) {
            const PatchErrorRecord record = GetPatchErrorRecord();
            EXPECT_EQ(record.code, 2);
            EXPECT_NE(std::string(record.message).find(c.why), std::string::npos) << record.message;
        }
    }
}

TEST_F(QivTest, ClearKeepsNamesAndUrl) {
    qiv.LoadText(header + "/\na.exe,1,1,1,080401-120000\n");
    qiv.Clear();
    EXPECT_TRUE(qiv.installFolders.empty());
    EXPECT_EQ(qiv.prjName, "game");
    EXPECT_EQ(qiv.downloadUrl, "http://x/y");
    EXPECT_EQ(qiv.tChecksum, 0);
}


// What the engine passes over is logged with its name and the reason, not
// only left in the error record for the next failure to overwrite.
TEST_F(QivTest, RefusalsAreLoggedWithNameAndReason) {
    std::vector<std::string> lines;
    SetPatchLogHandler([&](const std::string& line) { lines.push_back(line); });
    qiv.LoadText(header + "[INSTALL]\n/\n..\\evil.dll,0,1,1,080401-120000\nno-date.txt,0,1,1,\nfine.txt,0,1,1,080401-120000\n");
    pelmora::test::TempDir dir;
    test::MakeZip(dir.path() / "a.zip", {{"../escaped.txt", "x"}, {"inside.txt", "y"}});
    CPelqMiniunz unzip;
    EXPECT_EQ(unzip.ExtractAll((dir.path() / "a.zip").string(), (dir.path() / "out").string(), false), 75);
    SetPatchLogHandler({});

    struct Want {
        const char* name;
        const char* reason;
    } wants[] = {
        {"..\\evil.dll", "DROPPED"},
        {"no-date.txt", "date refused"},
        {"../escaped.txt", "REFUSED"},
    };
    ASSERT_EQ(lines.size(), std::size(wants));
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(lines[i].rfind("[WARNING] ", 0), 0u);
        EXPECT_NE(lines[i].find(wants[i].name), std::string::npos);
        EXPECT_NE(lines[i].find(wants[i].reason), std::string::npos);
    }
    ASSERT_EQ(qiv.installFolders.size(), 1u);
    EXPECT_EQ(qiv.installFolders[0]->items.size(), 1u);
    EXPECT_TRUE(fs::exists(dir.path() / "out" / "inside.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "escaped.txt"));
}

}  // namespace
}  // namespace klpatch
