// The update-list reader: header keys, sections, folder macros, entry lines
// and the field rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ozzopatch/QivReader.h"
#include "plat/paths.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using namespace ozzo;

namespace {

TEST(QivHeader, KeysCountUpToSixAndCompareInLowerCase) {
    struct Case {
        const char* what;
        const char* text;
        const char* prjName;
        uint32_t tChecksum;
        int headerKeys;
        size_t entriesInFirstFolder;
    } cases[] = {
        {"upper-case key", "PRJNAME Game\n/\na,1,2,3,080101-120000\n", "Game", 0, 1, 1},
        {"key=value is no key", "prjname=Game\n/\n", "", 0, 0, 0},
        {"signed and unsigned read alike", "tchksum -1\n/\n", "", 0xFFFFFFFFu, 1, 0},
        {"unsigned", "tchksum 4294967295\n/\n", "", 0xFFFFFFFFu, 1, 0},
        {"a key without value counts", "tchksum\nprjname\n/\n", "", 0, 2, 0},
        // Seven keys: the seventh is an entry line with no folder yet.
        {"seven keys", "prjname P\npubdate 080101-120000\ntchksum 5\ntfileno 1\ntzipsize 9\n"
                       "daylightsaving 1\ndownloadurl \"http://x/\"\n/\n", "P", 5, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CQivReader r;
        r.LoadText(c.text);
        EXPECT_EQ(r.prjName, c.prjName);
        EXPECT_EQ(r.tChecksum, c.tChecksum);
        EXPECT_EQ(r.headerKeys, c.headerKeys);
        ASSERT_EQ(r.FolderCount(), 1u);
        EXPECT_EQ(r.GetFolder(0)->entries.size(), c.entriesInFirstFolder);
    }
    CQivReader r;
    r.LoadText("pubdate 080101-120000\ndaylightsaving 1\ndownloadurl \"http://h/x\"\ntzipsize 7\n");
    EXPECT_EQ(r.pubDate, MakeTimeValue(2008, 1, 1, 12, 0, 0));
    EXPECT_EQ(r.daylightSaving, 1);
    EXPECT_EQ(r.downloadUrl, "http://h/x");
    EXPECT_EQ(r.tZipSize, 7u);
}

TEST(QivFolders, PlainMacroAndSectionFolders) {
    std::string temp = plat::WindowsFolderName(plat::SpecialFolder::kTemp);
    while (!temp.empty() && temp.back() == '\\') temp.pop_back();
    CQivReader r;
    r.LoadText(
        "/data/maps\n"
        "<TEMP>\\cache\n"
        "<PROGRAMS>\\x\n"      // unknown macro: no folder, the cache folder stays
        "a.dat,1,2,3,080101-120000\n"
        "[UNINSTALL]\n"
        "/old\n"
        "gone.dat\n"
        "[SECOND]\n"
        "/more dir\n"
        "b c.dat,1,2,3,20080101-120000\n"
        "[LAST]\n"
        "[MORE]\n"
        "/n\n"
        "name only\n"
        "! a comment\n");
    EXPECT_EQ(r.section, 3);
    ASSERT_EQ(r.FolderCount(), 3u);
    EXPECT_EQ(r.GetFolder(0)->text, "\\data\\maps");
    EXPECT_EQ(r.GetFolder(1)->text, temp + "\\cache");
    EXPECT_TRUE(r.GetFolder(1)->macro);
    ASSERT_EQ(r.GetFolder(1)->entries.size(), 1u);
    EXPECT_EQ(r.GetFolder(2)->text, "\\more dir");
    ASSERT_EQ(r.GetFolder(2)->entries.size(), 1u);
    EXPECT_EQ(r.GetFolder(2)->entries[0].name, "b c.dat");
    EXPECT_EQ(r.GetFolder(3), nullptr);
    ASSERT_EQ(r.nameFolders.size(), 2u);
    EXPECT_EQ(r.nameFolders[0].entries.at(0).name, "gone.dat");
    EXPECT_EQ(r.nameFolders[1].entries.at(0).name, "name only");
}

TEST(QivEntries, FieldsDatesAndLineEnds) {
    const TimeValue noon = MakeTimeValue(2008, 1, 1, 12, 0, 0);
    struct Case {
        const char* what;
        const char* line;
        bool kept;
        const char* name;
        uint32_t digest, size, archiveSize;
        TimeValue time;
    } cases[] = {
        {"blanks in names", "my file.dat,12345,2048,1024,080101-120000\n", true, "my file.dat", 12345, 2048, 1024, noon},
        {"long date form", "a.dat,1,2,3,20080101-120000\n", true, "a.dat", 1, 2, 3, noon},
        {"tabs separate", "a.dat\t-1\t2\t3\t080101-120000\n", true, "a.dat", 0xFFFFFFFFu, 2, 3, noon},
        {"CR LF line", "a.dat,1,2,3,080101-120000\r\n", true, "a.dat", 1, 2, 3, noon},
        {"other date length: no time", "a.dat,1,2,3,0801-1200\n", true, "a.dat", 1, 2, 3, 0},
        {"no line break loses the date", "a.dat,1,2,3,080101-120000", false, "", 0, 0, 0, 0},
        {"missing date", "a.dat,1,2,3\n", false, "", 0, 0, 0, 0},
        {"name of 100 characters refused", nullptr, false, "", 0, 0, 0, 0},
    };
    const std::string longName = std::string(100, 'n') + ",1,2,3,080101-120000\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CQivReader r;
        r.LoadText(std::string("/\n") + (c.line ? c.line : longName.c_str()));
        ASSERT_EQ(r.FolderCount(), 1u);
        const auto& entries = r.GetFolder(0)->entries;
        ASSERT_EQ(entries.size(), c.kept ? 1u : 0u);
        if (!c.kept) continue;
        EXPECT_EQ(entries[0].name, c.name);
        EXPECT_EQ(entries[0].digest, c.digest);
        EXPECT_EQ(entries[0].size, c.size);
        EXPECT_EQ(entries[0].archiveSize, c.archiveSize);
        EXPECT_EQ(entries[0].time, c.time);
    }
}

TEST(QivLoad, MissingFileFailsAndAFileReadsLikeItsText) {
    pelmora::test::ScopedStateRoot root;
    CQivReader r;
    EXPECT_EQ(r.Load((root.path() / "none.qiv").string()), 0);
    const fs::path file = root.path() / "g.qiv";
    std::ofstream(file, std::ios::binary) << "prjname G\r\n/\r\na.dat,1,2,3,080101-120000\r\n";
    EXPECT_EQ(r.Load(file.string()), 1);
    EXPECT_EQ(r.prjName, "G");
    EXPECT_EQ(r.EntryCount(), 1u);
    EXPECT_EQ(r.lineCount, 3);
    r.Clear();
    EXPECT_EQ(r.FolderCount(), 0u);
    EXPECT_TRUE(r.prjName.empty());
}

// An error page as servers and front ends send it with 200: a style sheet
// and a script whose comment lines start with "/".
const char kStyledErrorPage[] =
    "<!DOCTYPE html>\n<html><head>\n<style>\n/* the page's own look */\nbody { font: 14px sans-serif }\n</style>\n"
    "<script>\n  // try again in a minute\n  setTimeout(function () { location.reload() }, 60000)\n</script>\n"
    "</head><body>Bad Gateway</body></html>\n";

// A page on one line longer than a read piece (4095 bytes): the second piece
// starts at "/p>".
std::string OneLinePage() {
    const std::string head = "<!DOCTYPE html><html><body><p>";
    return head + std::string(4094 - head.size(), 'x') + "</p><p>Service Unavailable</p></body></html>\n";
}

// An answer that is no list (an error page served with 200, a compressed
// body, nothing) fails to load with its reason: on Windows it read as a list
// of nothing and the patch ended "up to date". Every real list, a header
// alone or folders alone, still reads.
TEST(QivLoad, AnAnswerThatIsNoListFails) {
    pelmora::test::ScopedStateRoot root;
    const std::string gzipHead("\x1f\x8b\x08\x08\x00\x00\x00\x00\x00\x03g.qiv\0", 16);
    struct Case {
        const char* what;
        std::string text;
        int result;
        const char* why;
    } cases[] = {
        {"an error page", "<!DOCTYPE html>\r\n<html><head><title>502</title></head>\r\n<body>Bad Gateway</body>\r\n</html>\r\n",
         0, "no header key and no folder line"},
        {"an unknown folder macro only", "<PROGRAMS>\\x\na.dat,1,2,3,080101-120000\n", 0,
         "no header key and no folder line"},
        {"a compressed list", gzipHead + "prjname G\n/\na.dat,1,2,3,080101-120000\n", 0, "zero byte"},
        {"nothing", "", 0, "no header key and no folder line"},
        {"a header alone", "prjname G\r\npubdate 080101-120000\r\n", 1, nullptr},
        {"a folder alone", "/data\r\na.dat,1,2,3,080101-120000\r\n", 1, nullptr},
        {"a macro folder", "<TEMP>\\x\na.dat,1,2,3,080101-120000\n", 1, nullptr},
        // Lines of a page start with "/" too: no folder names those.
        {"an error page with a style sheet and a script", kStyledErrorPage, 0, "no header key and no folder line"},
        {"a page on one line, cut into read pieces", OneLinePage(), 0, "no header key and no folder line"},
        {"a zero byte after a real list", "prjname G\n/\na.dat,1,2,3,080101-120000\n" + std::string(1, '\0'), 0,
         "zero byte"},
        {"a real list after a byte order mark", "\xEF\xBB\xBFprjname G\npubdate 080101-120000\n/\na.dat,1,2,3,080101-120000\n",
         1, nullptr},
        {"a real list after a blank first line", "\r\n\r\nprjname G\r\n/Data Files\\sub\r\na.dat,1,2,3,080101-120000\r\n", 1,
         nullptr},
        {"folders alone, the top and a nested one", "/\na.dat,1,2,3,080101-120000\n/data/sub\nb.dat,1,2,3,080101-120000\n",
         1, nullptr},
    };
    const fs::path file = root.path() / "g.qiv";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        CQivReader r;
        EXPECT_EQ(r.Load(file.string()), c.result);
        if (c.why) {
            EXPECT_NE(r.LoadError().find(c.why), std::string::npos) << r.LoadError();
        }
    }
}

TEST(TokenLineFields, SeparatorsAndTheLastField) {
    TokenLine t;
    t.SetLine("\r  one, two\tthree\n");
    std::string f;
    ASSERT_TRUE(t.NextToken(&f, true));
    EXPECT_EQ(f, "one");
    ASSERT_TRUE(t.NextToken(&f, false));
    EXPECT_EQ(f, "two");
    ASSERT_TRUE(t.NextToken(&f, true));
    EXPECT_EQ(f, "three");
    EXPECT_FALSE(t.NextToken(&f, true));
    t.SetLine("last");
    f = "kept";
    EXPECT_FALSE(t.NextToken(&f, true));
    EXPECT_EQ(f, "kept");
    EXPECT_TRUE(TokenLine::IsSeparator(' ', true));
    EXPECT_FALSE(TokenLine::IsSeparator(' ', false));
}

}  // namespace
