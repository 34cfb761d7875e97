// Restoration: the repair scan of a game's files into its hash cache, the
// caller's window records, position logs, the busy flag, and both modes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QivPortal.h"
#include "Restoration.h"
#include "httpstub.h"
#include "ozzopatch/FileHashCache.h"
#include "ozzopatch/PatchUtil.h"
#include "ozzowendway/Messenger.h"
#include "plat/dialogs.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "portal_fixture.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using namespace ozzo;
using ozzotest::Record;

namespace {

void WriteFile(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

constexpr char kKey[] = "Software\\Pelmora\\QivDemo";

class Restoration : public ::testing::Test {
public:
    void SetUp() override {
        setenv("PELMORA_HEADLESS", "1", 1);
        reports_.Route("/kelvo/post.php", httpstub::Reply{});
        const std::string key = "Software\\Pelmora.Com\\PelReportForClient\\Site2\\Real";
        plat::reg::SetString(plat::reg::kLocalMachine, key, "ReportHost", "127.0.0.1");
        plat::reg::SetDword(plat::reg::kLocalMachine, key, "Port", reports_.port());
        ozzotest::SetInstallFolder("C:\\Games\\G");
        WriteFile(Game("readme.txt"), readme_);
        WriteFile(Game("data\\level.dat"), level_);
    }

    void WriteList() {
        const std::string list = "prjname g\n/\nreadme.txt," + std::to_string(klportal::QivDigest(readme_, "CRC32")) +
                                 ",8,1,080101-120000\n/data\nlevel.dat,1,3,1,080101-120000\n";
        WriteFile(fs::path(GetQivFolder()) / "g.qiv", list);
    }

    int Call(bool restart, const std::string& window, const std::string& root = "HKCU",
             const std::string& trim = "none", const std::string& value = "InstallPath") {
        const std::string gs = "pelmora://x;k22e:1=G&k3e:2=m1&klii:21=https://127.0.0.1:1/s";
        auto fn = restart ? &RestoreAtDivuvez : &Restore;
        return fn(window.c_str(), gs.c_str(), root.c_str(), kKey, value.c_str(), trim.c_str());
    }
    int Call(bool restart = false) { return Call(restart, std::to_string(window_.Window())); }

    std::vector<int> PosLogs() const {
        std::vector<int> values;
        for (const auto& r : reports_.RequestsFor("/kelvo/post.php")) {
            const size_t at = r.target.find("value=");
            if (at != std::string::npos) values.push_back(std::atoi(r.target.c_str() + at + 6));
        }
        return values;
    }

    fs::path Game(const std::string& rel) const { return plat::ResolvePath("C:\\Games\\G\\" + rel); }

    pelmora::test::ScopedStateRoot root_;
    httpstub::Server reports_;
    ozzotest::LauncherWindow window_;
    std::string readme_ = "read me\n";
    std::string level_ = "LLL";
};

TEST_F(Restoration, NoListGives1100AndAFailedCallDoesNotBlockTheNext) {
    EXPECT_EQ(Call(), 0);
    EXPECT_EQ(PosLogs(), (std::vector<int>{1000, 1100}));
    ASSERT_FALSE(window_.Records().empty());
    EXPECT_EQ(window_.Records().back().text, "Recovery has failed.");
    // On Windows the busy flag stayed set and this call answered 1 unworked.
    WriteList();
    EXPECT_EQ(Call(), 1);
    const auto records = window_.Records();
    EXPECT_EQ(records.back().text, "Successfully recovered. Please re-launch the game from the web.");
}

// A stored answer that is no list (an error page kept as the list) is an
// unreadable list: 1100 and "Recovery has failed.", never a scan of nothing
// reported as a successful recovery.
TEST_F(Restoration, AListThatIsNoListGives1100) {
    WriteFile(fs::path(GetQivFolder()) / "g.qiv", "<html><body>\n<h1>404 Not Found</h1>\n</body></html>\n");
    EXPECT_EQ(Call(), 0);
    EXPECT_EQ(PosLogs(), (std::vector<int>{1000, 1100}));
    ASSERT_FALSE(window_.Records().empty());
    EXPECT_EQ(window_.Records().back().text, "Recovery has failed.");
}

TEST_F(Restoration, AGameCodeThatIsNoPlainNameIsRefusedBeforeAnyFileIsNamed) {
    WriteList();
    for (const std::string code : {"../g", "g.qiv", "a\\b"}) {
        SCOPED_TRACE(code);
        const std::string gs = "pelmora://x;k22e:" + std::to_string(code.size()) + "=" + code +
                               "&k3e:2=m1&klii:21=https://127.0.0.1:1/s";
        const std::string window = std::to_string(window_.Window());
        EXPECT_EQ(Restore(window.c_str(), gs.c_str(), "HKCU", kKey, "InstallPath", "none"), 0);
        EXPECT_TRUE(PosLogs().empty());  // it stopped before the cache and the list were named
        ASSERT_FALSE(window_.Records().empty());
        EXPECT_EQ(window_.Records().back().text, "Recovery has failed.");
    }
}

TEST_F(Restoration, RootNamesTrimAndWindowArguments) {
    WriteList();
    plat::reg::SetString(plat::reg::kCurrentUser, kKey, "Program", "C:\\Games\\G\\game.exe");
    plat::reg::SetString(plat::reg::kLocalMachine, kKey, "InstallPath", "C:\\Games\\G");
    struct Case {
        const char* what;
        std::string window;
        const char* root;
        const char* trim;
        const char* value;
        int result;
    } cases[] = {
        {"lower-case hkcu", "", "hkcu", "none", "InstallPath", 1},
        {"HKLM", "", "HKLM", "none", "InstallPath", 1},
        {"HKCR refused", "", "HKCR", "none", "InstallPath", 0},
        {"trim_right takes the parent", "", "HKCU", "TRIM_RIGHT", "Program", 1},
        {"missing value", "", "HKCU", "none", "Nothing", 0},
        {"window not decimal", "0x10", "HKCU", "none", "InstallPath", 0},
        {"window with a second word", "12 13", "HKCU", "none", "InstallPath", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string window = c.window.empty() ? std::to_string(window_.Window()) : c.window;
        EXPECT_EQ(Call(false, window, c.root, c.trim, c.value), c.result);
    }
}

TEST_F(Restoration, TheScanWritesTrueDigestsAndLogsWhatItFound) {
    WriteList();
    fs::remove(Game("readme.txt"));
    CFileHashCache before;
    before.Set("/data", "level.dat", 7);  // differs from the file
    ASSERT_TRUE(before.Save("g", GetHashCacheFolder()));
    WriteFile(Game("extra.dat"), "x");
    EXPECT_EQ(Call(), 1);
    EXPECT_EQ(PosLogs(), (std::vector<int>{1000, 1010, 1012}));
    CFileHashCache after;
    ASSERT_TRUE(after.Load("g", GetHashCacheFolder()));
    uint32_t digest = 0;
    ASSERT_TRUE(after.Lookup("/data", "level.dat", &digest));
    EXPECT_EQ(digest, klportal::QivDigest(level_, "CRC32"));
    EXPECT_FALSE(after.Lookup("/", "readme.txt", &digest));
    // Records: the status text, a count and percent per entry, the end pair.
    const auto records = window_.Records();
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[0].text, "Recovery in progress.");
    bool sawEnd = false;
    for (const Record& r : records)
        if (r.code == kRecCount && r.value == CountPair(2, 2)) sawEnd = true;
    EXPECT_TRUE(sawEnd);
    // The own mode shows its notice and asks the caller's window to close.
    auto boxes = plat::DialogRecorder::Records();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().caption, "Notification");
    bool closeAsked = false;
    for (const auto& [message, wParam] : window_.Messages())
        if (message == 0x0112 && wParam == 0xF060) closeAsked = true;
    EXPECT_TRUE(closeAsked);
}

TEST_F(Restoration, MatchingFilesSendNoFindingsAndKeepTheCache) {
    WriteList();
    CFileHashCache before;
    before.Set("/", "readme.txt", klportal::QivDigest(readme_, "CRC32"));
    before.Set("/data", "level.dat", klportal::QivDigest(level_, "CRC32"));
    ASSERT_TRUE(before.Save("g", GetHashCacheFolder()));
    EXPECT_EQ(Call(), 1);
    EXPECT_EQ(PosLogs(), (std::vector<int>{1000}));
    CFileHashCache after;
    ASSERT_TRUE(after.Load("g", GetHashCacheFolder()));
    uint32_t digest = 0;
    ASSERT_TRUE(after.Lookup("/", "readme.txt", &digest));
    EXPECT_EQ(digest, klportal::QivDigest(readme_, "CRC32"));
}

TEST_F(Restoration, AByteSumGameGetsByteSums) {
    WriteList();
    WriteFile(plat::TempDir() / "g_alinfo.ini", "[Patch]\nINTEGRITY_ALGORITHM=CHECKSUM\n");
    EXPECT_EQ(Call(), 1);
    CFileHashCache after;
    ASSERT_TRUE(after.Load("g", GetHashCacheFolder()));
    uint32_t digest = 0;
    ASSERT_TRUE(after.Lookup("/data", "level.dat", &digest));
    EXPECT_EQ(digest, 3u * 'L');
}

TEST_F(Restoration, TheRestartModeStartsTheRepairBuildBesideTheLibrary) {
    WriteList();
    EXPECT_EQ(Call(true), 1);
    // The repair build reports to the same window: the patch start, then its
    // end (the game string's patch server is unreachable).
    ASSERT_TRUE(window_.WaitFor(kRecPatchStart));
    ASSERT_TRUE(window_.WaitFor(kRecEnd));
    EXPECT_TRUE(plat::DialogRecorder::Records().empty());
}

}  // namespace
