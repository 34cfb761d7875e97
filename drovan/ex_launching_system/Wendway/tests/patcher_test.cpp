// The standalone patcher: its command line, and whole runs of the program
// against the demo portal with a window that takes its progress records.
#include "wendway/Patcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "childprocess.h"
#include "httpstub.h"
#include "plat/inet.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "plat/window.h"
#include "plat/zip.h"
#include "testsupport.h"

#ifndef WENDWAY_PORTAL
#define WENDWAY_PORTAL ""
#define WENDWAY_PATCH_DEMO ""
#endif

namespace fs = std::filesystem;

namespace {

using wendway::CommandLine;
using wendway::ParseCommandLine;

TEST(WendwayCommandLine, SplitsTenTokens) {
    struct Case {
        const char* line;
        bool ok;
        int window;
        const char* folder;
        int method;
        int option;
        bool restore;
        const char* wrongRoot;
    };
    const Case cases[] = {
        // The launcher's form: the game folder quoted, a blank inside it.
        {"123 \"C:\\Games\\My Game\" https://h/l.dro https://h/p 1.2.3.4:9000 HKCU Software\\X CRC32 5 "
         "DRO_RESTORE",
         true, 123, "C:\\Games\\My Game", 1, 5, true, ""},
        {"7 \"C:\\g\" u p n HKLM k CHECKSUM 4 DRO_RESTORE_TEST", true, 7, "C:\\g", 0, 4, true, ""},
        // Nine tokens: the check flags are taken again as the tenth.
        {"7 \"C:\\g\" u p n HKLM k CHECKSUM 1", true, 7, "C:\\g", 0, 1, false, ""},
        {"-1 C:\\g u p n HKCU k crc32 2 dro_restore", true, -1, "C:\\g", 0, 2, false, ""},
        // A quote opens a token only right after the delimiter.
        {"7  \"x\" u p n HKCU k CRC32 4", true, 7, "\"x\"", 1, 4, false, ""},
        // A trailing blank or a closing quote before ten tokens: refused.
        {"7 \"C:\\g\" u p n HKLM k CHECKSUM 1 ", false, 0, "", 0, 0, false, ""},
        {"7 \"C:\\g\"", false, 0, "", 0, 0, false, ""},
        {"", false, 0, "", 0, 0, false, ""},
        {"   ", false, 0, "", 0, 0, false, ""},
        // The registry root is exact; the window is known already.
        {"42 C:\\g u p n hklm k CRC32 1 DRO_RESTORE", false, 42, "", 0, 0, false, "hklm"},
        {"42 C:\\g u p n HKEY_LOCAL_MACHINE k CRC32 1", false, 42, "", 0, 0, false, "HKEY_LOCAL_MACHINE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CommandLine out;
        std::string wrong;
        EXPECT_EQ(ParseCommandLine(c.line, &out, &wrong), c.ok);
        EXPECT_EQ(wrong, c.wrongRoot);
        EXPECT_EQ(out.window, c.window);
        if (!c.ok) continue;
        EXPECT_EQ(out.gameFolder, c.folder);
        EXPECT_EQ(out.checkMethod, c.method);
        EXPECT_EQ(out.checkOption, c.option);
        EXPECT_EQ(out.restore, c.restore);
    }
    CommandLine out;
    ASSERT_TRUE(
        ParseCommandLine("9 C:\\g https://h/l.dro https://h/p 1.2.3.4:9000 HKCU Software\\X CRC32 5", &out));
    EXPECT_EQ(out.listUrl, "https://h/l.dro");
    EXPECT_EQ(out.remotePath, "https://h/p");
    EXPECT_EQ(out.netCheck, "1.2.3.4:9000");
    EXPECT_EQ(out.registryRoot, "HKCU");
    EXPECT_EQ(out.subkey, "Software\\X");
}

TEST(WendwayCommandLine, ListFileIsAPlainBaseName) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/a/game.dro", "game.dro"},
        {"https://h/game.dro?v=1/../../x#y", "game.dro"},
        {"https://h/a/..", ""},
        {"https://h/a/.", ""},
        {"https://h/", ""},
        {"https://h/a\\..\\..\\x.dro", ""},
        {"https://h/C:x.dro", ""},
        {"game.dro", "game.dro"},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(wendway::BaseNameOfUrl(url), name) << url;
}

// Progress of two files of 100000 bytes in an update of 200000, with the
// callback times given: records come once 600 ms have gathered, the 100 of
// a complete file at once; the speed is the mean of the non-zero samples
// averaged with the previous mean.
TEST(WendwaySpeed, RecordsAndAverages) {
    using Due = std::vector<std::pair<uint32_t, int32_t>>;
    struct Step {
        uint64_t received;
        uint64_t nowMs;
        Due due;
    };
    const Step steps[] = {
        {0, 1000, {}},
        {30000, 1300, {}},                                // sample 100 B/ms
        {90000, 1600, {{18, 90}, {27, 75}, {31, 733}}},   // mean 150, (150 + 0) / 2; 110000 / 150
        {100000, 1700, {{18, 100}}},                      // complete: at once
        {20000, 2300, {{18, 20}, {27, 129}, {31, 740}}},  // next file: mean 108, (108 + 150) / 2; 80000 / 108
        {20000, 2300, {}},                                // no time passed
    };
    wendway::SpeedStats stats;
    stats.Reset(200000);
    for (const Step& step : steps) {
        Due got;
        for (const auto& d : stats.OnProgress(100000, step.received, step.nowMs))
            got.emplace_back(d.code, d.value);
        EXPECT_EQ(got, step.due) << "at " << step.nowMs;
    }
}

// ---- whole runs -------------------------------------------------------------

struct Record {
    uint32_t code;
    int32_t value;
    std::string text;
};

// A window on its own thread that keeps every progress record. With
// closeOn set it answers that record with 0 and destroys itself, as a
// caller that goes away mid-run.
class RecordWindow {
public:
    explicit RecordWindow(uint32_t closeOn = 0) : closeOn_(closeOn) {
        std::promise<plat::Hwnd> made;
        auto future = made.get_future();
        thread_ = std::thread([this, &made] {
            tid_ = plat::MessageThreadId();
            plat::CreateParams params;
            params.className = "WendwayCaller";
            params.title = "caller";
            params.proc = [this](plat::Hwnd hwnd, uint32_t message, uintptr_t wParam,
                                 intptr_t lParam) -> intptr_t {
                if (message != plat::wm::kCopyData) return plat::DefWindowProc(hwnd, message, wParam, lParam);
                const auto* data = reinterpret_cast<const plat::CopyData*>(lParam);
                if (data->cbData != 164) return 0;
                Record r;
                r.code = static_cast<uint32_t>(data->dwData);
                const char* bytes = static_cast<const char*>(data->lpData);
                r.text.assign(bytes, strnlen(bytes, 160));
                std::memcpy(&r.value, bytes + 160, 4);
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    records_.push_back(r);
                }
                if (closeOn_ != 0 && r.code == closeOn_) {
                    plat::DestroyWindow(hwnd);
                    return 0;
                }
                return 1;
            };
            made.set_value(plat::CreateWindow(params));
            plat::Msg m;
            while (plat::GetMessage(&m)) plat::DispatchMessage(m);
        });
        hwnd_ = future.get();
    }
    ~RecordWindow() {
        plat::PostThreadMessage(tid_, plat::wm::kQuit);
        thread_.join();
    }
    plat::Hwnd hwnd() const { return hwnd_; }
    std::vector<Record> records() {
        std::lock_guard<std::mutex> hold(lock_);
        return records_;
    }

private:
    uint32_t closeOn_;
    std::thread thread_;
    std::atomic<uint32_t> tid_{0};
    plat::Hwnd hwnd_ = 0;
    std::mutex lock_;
    std::vector<Record> records_;
};

std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// The first log line that starts with `start` (from there to its end), or
// nothing.
std::string LineOf(const std::string& log, const std::string& start) {
    const size_t at = log.find(start);
    return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
}

std::vector<uint32_t> Codes(const std::vector<Record>& records) {
    std::vector<uint32_t> out;
    for (const Record& r : records) out.push_back(r.code);
    return out;
}

std::vector<Record> Only(const std::vector<Record>& records, uint32_t code) {
    std::vector<Record> out;
    for (const Record& r : records)
        if (r.code == code) out.push_back(r);
    return out;
}

constexpr char kSubkey[] = "Software\\Pelmora\\DroDemo";
// The game folder as the page names it: a path on a drive.
constexpr char kGameFolder[] = "C:\\Games\\DroDemo";

class WendwayRun : public ::testing::Test {
protected:
    void SetUp() override {
        game_ = plat::ResolvePath(kGameFolder);
        fs::create_directories(game_ / "data");
        logFolder_ = plat::ResolvePath("C:\\PelDrovan\\Debug");
        fs::create_directories(logFolder_);
        setenv("FAKE_TAMVEX_FETCH", "1", 1);
    }
    void TearDown() override { unsetenv("FAKE_TAMVEX_FETCH"); }

    // Starts the demo portal; false (with the test skipped) when this build has none.
    void StartPortal() {
        if (std::string(WENDWAY_PORTAL).empty()) GTEST_SKIP() << "no demo portal in this build";
        const std::string bin = fs::path(WENDWAY_PORTAL).parent_path().string();
        ASSERT_TRUE(portal_.Start({WENDWAY_PORTAL, bin, WENDWAY_PATCH_DEMO}, true, true));
        for (;;) {
            std::optional<std::string> line = portal_.ReadLine(120000);
            ASSERT_TRUE(line) << "the portal did not come up";
            if (line->rfind("dro list ", 0) == 0) listUrl_ = line->substr(9);
            if (line->rfind("dro base ", 0) == 0) base_ = line->substr(9);
            if (*line == "portal ready") break;
        }
        ASSERT_FALSE(listUrl_.empty());
        ASSERT_FALSE(base_.empty());
    }

    // Runs the patcher (beside the engine stand-in) to its end; its exit code.
    int RunPatcher(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {WENDWAY_UNDER_FAKE};
        argv.insert(argv.end(), args.begin(), args.end());
        httpstub::Child patcher;
        httpstub::ChildOptions options;
        if (!patcher.Start(argv, options)) return -1;
        const std::optional<int> status = patcher.Wait(180000);
        if (!status || !WIFEXITED(*status)) return -2;
        return WEXITSTATUS(*status);
    }

    std::vector<std::string> Args(int64_t window, const std::string& listUrl, const std::string& last = "") {
        std::vector<std::string> a = {std::to_string(window),
                                      kGameFolder,
                                      listUrl,
                                      base_,
                                      "127.0.0.1:9000",
                                      "HKCU",
                                      kSubkey,
                                      "CHECKSUM",
                                      "1"};
        if (!last.empty()) a.push_back(last);
        return a;
    }

    // "gone.dro" on the portal: one archive, which the portal does not have.
    static void ServeListOfAMissingArchive() {
        WriteText(plat::ResolvePath("C:\\portal\\www\\dro") / "gone.dro",
                  "[HEADER]\nVERSION=1.0.2\nPURPOSE=PATCH\n[DRO_ITEMS]\nNumOfItems=1\n"
                  "item1=\\data\\gone.bin\t0\t0\t140\t20000101-010101\t1.0.2\t0\n");
    }

    std::string Log() {
        std::string all;
        for (const auto& e : fs::directory_iterator(logFolder_)) all += ReadText(e.path());
        return all;
    }

    static std::optional<std::string> Installed() {
        return plat::reg::GetString(plat::reg::kCurrentUser, kSubkey, "DroVersion");
    }
    static void Install(const std::string& version) {
        plat::reg::SetString(plat::reg::kCurrentUser, kSubkey, "DroVersion", version);
    }

    pelmora::test::ScopedStateRoot root_;
    httpstub::Child portal_;
    fs::path game_;
    fs::path logFolder_;
    std::string listUrl_;
    std::string base_;
};

// Update mode over the engine: both archives above the installed version
// are fetched and applied in list order, the version is stored and the
// caller sees the whole sequence of records.
TEST_F(WendwayRun, UpdateAppliesTheArchivesAndReports) {
    StartPortal();
    if (IsSkipped()) return;
    Install("1.0.0");
    WriteText(game_ / "data" / "a.txt", "a before\n");
    WriteText(game_ / "temp" / "left.zip", "left over");
    RecordWindow window;

    ASSERT_EQ(RunPatcher(Args(window.hwnd(), listUrl_)), 0) << Log();

    EXPECT_EQ(ReadText(game_ / "data" / "a.txt"), "a of 1.0.1\n");
    EXPECT_EQ(ReadText(game_ / "data" / "b.txt"), "b of 1.0.2\n");
    EXPECT_EQ(Installed(), "1.0.2");
    EXPECT_FALSE(fs::exists(game_ / "temp")) << "the game folder's temp goes at every end";

    const std::vector<Record> records = window.records();
    const std::vector<uint32_t> codes = Codes(records);
    ASSERT_GE(codes.size(), 8u);
    EXPECT_EQ((std::vector<uint32_t>(codes.begin(), codes.begin() + 3)), (std::vector<uint32_t>{54, 45, 36}));
    EXPECT_EQ((std::vector<uint32_t>(codes.end() - 2, codes.end())), (std::vector<uint32_t>{63, 31}));
    const auto counts = Only(records, 54), overall = Only(records, 45), names = Only(records, 36);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0].value, 2 * 65536 + 1);
    EXPECT_EQ(counts[1].value, 2 * 65536 + 2);
    ASSERT_EQ(overall.size(), 2u);
    EXPECT_EQ(overall[0].value, 50);
    EXPECT_EQ(overall[1].value, 100);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].text, "patch_1.0.1.zip");
    EXPECT_EQ(names[1].text, "patch_1.0.2.zip");
    const auto files = Only(records, 18);
    ASSERT_FALSE(files.empty());
    for (const Record& r : files) EXPECT_TRUE(r.value >= 0 && r.value <= 100) << r.value;
    EXPECT_EQ(files.back().value, 100);
    EXPECT_EQ(records[records.size() - 2].value, 0);
    EXPECT_EQ(records[records.size() - 2].text, "");
    EXPECT_EQ(records.back().value, 0);

    // The second archive's list checksum is wrong: logged, still applied.
    const std::string log = Log();
    EXPECT_NE(log.find("UPDATE MODE: UPDATE<PROTOCOL TAMVEX>"), std::string::npos);
    EXPECT_NE(log.find("ARCHIVE CHECKSUM MISMATCH: patch_1.0.2.zip list 12345"), std::string::npos) << log;
    EXPECT_EQ(log.find("MISMATCH: patch_1.0.1.zip"), std::string::npos) << log;
}

// Restore mode over HTTP: the missing file's "original" archive is fetched
// and applied; a "temp" that is a link is removed, never what it points at.
TEST_F(WendwayRun, RestoreFetchesTheOriginalOfAMissingFile) {
    StartPortal();
    if (IsSkipped()) return;
    Install("1.0.1");
    WriteText(game_ / "data" / "b.txt", "b of 1.0.2\n");  // the size the list gives: kept
    const fs::path outside = root_.path() / "outside";
    WriteText(outside / "keep.txt", "keep");
    fs::create_directory_symlink(outside, game_ / "temp");
    RecordWindow window;

    ASSERT_EQ(RunPatcher(Args(window.hwnd(), listUrl_, "DRO_RESTORE")), 0) << Log();

    EXPECT_EQ(ReadText(game_ / "data" / "a.txt"), "a as shipped\n");
    EXPECT_EQ(ReadText(game_ / "data" / "b.txt"), "b of 1.0.2\n");
    EXPECT_EQ(Installed(), "1.0.2");
    EXPECT_FALSE(fs::exists(fs::symlink_status(game_ / "temp")));
    EXPECT_EQ(ReadText(outside / "keep.txt"), "keep");
    const std::vector<Record> records = window.records();
    const auto names = Only(records, 36);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].text, "a.txt.zip");
    EXPECT_EQ(Only(records, 54).at(0).value, 65536 + 1);
    EXPECT_EQ(Only(records, 45).at(0).value, 100);
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2].code, 63u);
    EXPECT_EQ(records[records.size() - 2].value, 0);
    EXPECT_NE(Log().find("UPDATE MODE: RESTORE<PROTOCOL NET> BY RESTORE BUTTON"), std::string::npos);
}

// A fresh install (no version stored) with a ".dro" list is restored even
// without the restore switch, and takes the list's version; a second run
// from "0.0.0" that finds nothing to fetch still stores it.
TEST_F(WendwayRun, FreshInstallIsRestoredAndTakesTheListVersion) {
    StartPortal();
    if (IsSkipped()) return;
    WriteText(game_ / "data" / "b.txt", "b of 1.0.2\n");

    EXPECT_EQ(RunPatcher(Args(-1, listUrl_)), 0) << Log();
    EXPECT_EQ(ReadText(game_ / "data" / "a.txt"), "a as shipped\n");
    EXPECT_EQ(Installed(), "1.0.2");
    EXPECT_NE(Log().find("UPDATE MODE: RESTORE<PROTOCOL NET> BY INVALID VERSION"), std::string::npos);

    Install("0.0.0");
    RecordWindow window;
    EXPECT_EQ(RunPatcher(Args(window.hwnd(), listUrl_)), 0) << Log();
    const std::vector<Record> records = window.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].code, 63u);
    EXPECT_EQ(records[0].value, 0);
    EXPECT_EQ(records[0].text, "No file to update");
    EXPECT_EQ(Installed(), "1.0.2");
}

// A rollback one build back over the engine: a file deleted, and two
// members taken from one archive that is fetched once.
TEST_F(WendwayRun, RollbackTakesTwoMembersOfOneFetchedArchive) {
    StartPortal();
    if (IsSkipped()) return;
    const fs::path served = plat::ResolvePath("C:\\portal\\www\\dro");
    {
        auto zip = plat::zip::Writer::Create(served / "roll_1.0.1.zip");
        ASSERT_TRUE(zip && zip->Add("/a.txt", "a of 1.0.0\n", {}) && zip->Add("/b.txt", "b of 1.0.0\n", {}) &&
                    zip->Close());
    }
    WriteText(served / "rollback.dro",
              "[HEADER]\nVERSION=1.0.1\nPURPOSE=ROLLBACK\n[ROLLBACK_COMMAND]\nNumOfItems=3\n"
              "item1=\\old.txt\tx\t1\nitem2=\\a.txt\troll_1.0.1.zip\t2\nitem3=\\b.txt\troll_1.0.1.zip\t2\n");
    Install("1.0.0");
    WriteText(game_ / "old.txt", "old");
    RecordWindow window;

    ASSERT_EQ(RunPatcher(Args(window.hwnd(), base_ + "/rollback.dro")), 0) << Log();

    EXPECT_FALSE(fs::exists(game_ / "old.txt"));
    EXPECT_EQ(ReadText(game_ / "a.txt"), "a of 1.0.0\n");
    EXPECT_EQ(ReadText(game_ / "b.txt"), "b of 1.0.0\n");
    EXPECT_EQ(Installed(), "1.0.1");
    const std::vector<Record> records = window.records();
    ASSERT_EQ(Only(records, 36).size(), 1u);
    EXPECT_EQ(Only(records, 36)[0].text, "roll_1.0.1.zip");
    EXPECT_EQ(Only(records, 54)[0].value, 3 * 65536 + 2);
    EXPECT_EQ(Only(records, 45)[0].value, 66);
}

// An archive larger than the list declares is stopped within one read and
// nothing of it is applied; the run ends with the update error.
TEST_F(WendwayRun, ArchivePastItsDeclaredSizeIsStoppedAndNotApplied) {
    StartPortal();
    if (IsSkipped()) return;
    const fs::path served = plat::ResolvePath("C:\\portal\\www\\dro");
    {
        // 2 MiB that do not compress, for a file the list says comes in 140 bytes.
        std::string noise(2 << 20, '\0');
        uint32_t x = 12345;
        for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        auto zip = plat::zip::Writer::Create(served / "original" / "data" / "big.bin.zip");
        plat::zip::Writer::MemberOptions stored;
        stored.level = 0;
        ASSERT_TRUE(zip && zip->Add("data/big.bin", noise, stored) && zip->Close());
    }
    WriteText(served / "big.dro",
              "[HEADER]\nVERSION=1.0.2\nPURPOSE=PATCH\n[DRO_ITEMS]\nNumOfItems=1\n"
              "item1=\\data\\big.bin\t0\t0\t140\t20000101-010101\t1.0.2\t0\n");
    Install("1.0.2");
    RecordWindow window;

    EXPECT_EQ(RunPatcher(Args(window.hwnd(), base_ + "/big.dro", "DRO_RESTORE")), 1) << Log();

    EXPECT_FALSE(fs::exists(game_ / "data" / "big.bin"));
    const std::vector<Record> ends = Only(window.records(), 63);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].value, -10005);
    // One line, with the cause.
    const std::string log = Log();
    const std::string line = LineOf(log, "ARCHIVE DOWNLOAD FAILED: big.bin.zip ");
    ASSERT_FALSE(line.empty()) << log;
    EXPECT_NE(line.find("it passes the 140 bytes the list declares"), std::string::npos) << line;
    EXPECT_EQ(log.find("no cause recorded"), std::string::npos) << log;
    for (const auto& e : fs::directory_iterator(plat::TempDir() / "Drovan"))
        EXPECT_NE(e.path().filename().string().rfind("stage-", 0), 0u) << "left behind: " << e.path();
}

// The patch list is a small file: one announced past the cap for lists is
// refused before its first byte, the run fails with its reason in the log,
// and nothing of it is left in the patcher's folder.
TEST_F(WendwayRun, AListPastTheCapForListsIsRefusedAndLeavesNothing) {
    StartPortal();
    if (IsSkipped()) return;
    const fs::path served = plat::ResolvePath("C:\\portal\\www\\dro") / "huge.dro";
    WriteText(served, "[HEADER]\nVERSION=1.0.2\nPURPOSE=PATCH\n");
    fs::resize_file(served, plat::inet::kSmallFileCap + 1);  // sparse: the test writes little
    Install("1.0.0");
    RecordWindow window;

    EXPECT_EQ(RunPatcher(Args(window.hwnd(), base_ + "/huge.dro")), 1) << Log();

    const std::vector<Record> records = window.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value, -10003);
    const std::string log = Log();
    EXPECT_NE(log.find("LIST DOWNLOAD FAILED"), std::string::npos) << log;
    EXPECT_NE(log.find("a list or configuration file may hold"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(plat::TempDir() / "Drovan" / "huge.dro"));
    for (const auto& e : fs::recursive_directory_iterator(plat::TempDir() / "Drovan"))
        EXPECT_FALSE(e.is_regular_file()) << "left behind: " << e.path();
    EXPECT_EQ(Installed(), "1.0.0");
}

// An answer that yields no patch list, and a list whose NumOfItems is no
// count, end the run as a failed update (-10003, exit 1) with the reason in
// the log, never as "No file to update" or a success that applied nothing.
TEST_F(WendwayRun, AListThatCannotBeReadEndsAsAFailedUpdateWithItsReason) {
    StartPortal();
    if (IsSkipped()) return;
    struct Case {
        const char* what;
        const char* name;
        std::string text;
        const char* reason;
    } cases[] = {
        {"an error page", "page.dro", "<html>\n<body>\n<h1>503 Service Unavailable</h1>\n</body>\n</html>\n",
         "no [HEADER] VERSION"},
        {"a negative count", "negative.dro",
         "[HEADER]\nVERSION=1.0.2\nPURPOSE=PATCH\n[LIST_PATCH]\nNumOfItems=-1\n"
         "item1=patch_1.0.1.zip\t4\t0\t100\n",
         "[LIST_PATCH] NumOfItems=-1 is not a count"},
        {"a count that is no number", "words.dro",
         "[HEADER]\nVERSION=1.0.2\nPURPOSE=PATCH\n[LIST_PATCH]\nNumOfItems=two\n"
         "item1=patch_1.0.1.zip\t4\t0\t100\nitem2=patch_1.0.2.zip\t4\t0\t100\n",
         "[LIST_PATCH] NumOfItems=two is not a count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(logFolder_)) fs::remove(e.path());
        WriteText(plat::ResolvePath("C:\\portal\\www\\dro") / c.name, c.text);
        Install("1.0.0");
        RecordWindow window;

        EXPECT_EQ(RunPatcher(Args(window.hwnd(), base_ + "/" + c.name)), 1) << Log();

        const std::vector<Record> records = window.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].code, 63u);
        EXPECT_EQ(records[0].value, -10003);
        const std::string log = Log();
        EXPECT_NE(log.find("LIST NOT READ: "), std::string::npos) << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_NE(log.find("Update Fail!"), std::string::npos) << log;
        EXPECT_EQ(Installed(), "1.0.0");
    }
}

// An archive that cannot be fetched names its cause in the log, as the
// download object recorded it, not only "Update Fail!".
TEST_F(WendwayRun, FailedArchiveDownloadLogsItsCause) {
    StartPortal();
    if (IsSkipped()) return;
    ServeListOfAMissingArchive();
    Install("1.0.2");
    RecordWindow window;

    EXPECT_EQ(RunPatcher(Args(window.hwnd(), base_ + "/gone.dro", "DRO_RESTORE")), 1) << Log();

    const std::string line = LineOf(Log(), "ARCHIVE DOWNLOAD FAILED: gone.bin.zip ");
    ASSERT_FALSE(line.empty()) << Log();
    EXPECT_NE(line.find("(code "), std::string::npos) << line;
    EXPECT_EQ(line.find("no cause recorded"), std::string::npos) << line;
    // The server's answer is the cause: its status and the address.
    EXPECT_NE(line.find("(code 33, system code 0: HTTP STATUS 404 : [" + base_ + "/original"),
              std::string::npos)
        << line;
}

// A failed run ends with one line on standard error that says what failed
// and why ("Wendway: what: why"), besides the log's lines.
TEST_F(WendwayRun, FailureIsNamedOnStandardError) {
    StartPortal();
    if (IsSkipped()) return;
    ServeListOfAMissingArchive();
    Install("1.0.2");
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after the window handle (-1: none)
        std::string says;
    };
    const Case cases[] = {
        {"list name that is no file name",
         {kGameFolder, "https://pelmora.com/..", "https://pelmora.com", "n", "HKCU", kSubkey, "CRC32", "1"},
         "\nWendway: the patch list https://pelmora.com/.. cannot be used: LIST URL REFUSED: "
         "https://pelmora.com/.. (no file name)\n"},
        {"game folder above the drive's root",
         {"C:\\..\\..\\etc\\x", "https://pelmora.com/game.dro", "https://pelmora.com", "n", "HKCU", kSubkey,
          "CRC32", "1"},
         "\nWendway: the update of C:\\..\\..\\etc\\x cannot start: GAME FOLDER REFUSED: "},
        {"archive that cannot be fetched",
         {kGameFolder, base_ + "/gone.dro", base_, "127.0.0.1:9000", "HKCU", kSubkey, "CHECKSUM", "1", "DRO_RESTORE"},
         std::string("\nWendway: the update of ") + kGameFolder + " failed: ARCHIVE DOWNLOAD FAILED: gone.bin.zip "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pelmora::test::TempDir folder;
        std::vector<std::string> argv = {WENDWAY_UNDER_FAKE, "-1"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const pelmora::test::RunResult r = pelmora::test::Run(argv, folder.path());
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_EQ(r.err.find("\nWendway: "), r.err.rfind("\nWendway: ")) << "one line: " << r.err;
    }
}

// A run killed while unpacking leaves ".<name>.~tmp<hex>" beside the game
// file; the next run over that folder removes it, and nothing else.
TEST_F(WendwayRun, PartialFilesOfAKilledRunGoWithTheNextRun) {
    StartPortal();
    if (IsSkipped()) return;
    Install("1.0.0");
    WriteText(game_ / "data" / "a.txt", "a before\n");
    WriteText(game_ / "data" / ".f0.bin.~tmp91ea23da", std::string(512 * 1024, 'p'));
    WriteText(game_ / "data" / ".f0.bin.~tmpnot-hex", "the game's own");
    WriteText(game_ / "data" / "f0.bin.~tmp91ea23da", "the game's own");
    RecordWindow window;

    ASSERT_EQ(RunPatcher(Args(window.hwnd(), listUrl_)), 0) << Log();

    EXPECT_EQ(ReadText(game_ / "data" / "a.txt"), "a of 1.0.1\n");
    EXPECT_FALSE(fs::exists(game_ / "data" / ".f0.bin.~tmp91ea23da"));
    EXPECT_TRUE(fs::exists(game_ / "data" / ".f0.bin.~tmpnot-hex"));
    EXPECT_TRUE(fs::exists(game_ / "data" / "f0.bin.~tmp91ea23da"));
}

// What killed runs left in the patcher's folder goes with the next run:
// their stage folders, whole archives and all.
TEST_F(WendwayRun, ARunRemovesTheStageFoldersOfKilledRuns) {
    StartPortal();
    if (IsSkipped()) return;
    const pid_t gone = [] {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return pid;
    }();
    const fs::path drovan = plat::TempDir() / "Drovan";
    const fs::path left = drovan / ("stage-" + std::to_string(gone));
    WriteText(left / "0" / "patch_1.0.1.zip", std::string(100000, 'z'));
    const fs::path live = drovan / ("stage-" + std::to_string(::getpid()));
    WriteText(live / "0" / "mine.zip", "a live run's");
    Install("1.0.2");  // nothing to fetch: the run still tidies up
    RecordWindow window;

    EXPECT_EQ(RunPatcher(Args(window.hwnd(), listUrl_)), 0) << Log();

    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(live / "0" / "mine.zip"));
    for (const auto& e : fs::directory_iterator(drovan))
        EXPECT_TRUE(e.path() == live || e.path().filename() == "game.dro") << e.path();
}

// The caller's window goes away mid-run: the patcher stops, still removes
// "temp", leaves the version alone and ends with 1.
TEST_F(WendwayRun, VanishedWindowEndsWithOneAndNoTemp) {
    StartPortal();
    if (IsSkipped()) return;
    Install("1.0.0");
    WriteText(game_ / "temp" / "left.zip", "left over");
    RecordWindow window(36);

    EXPECT_EQ(RunPatcher(Args(window.hwnd(), listUrl_)), 1);

    EXPECT_FALSE(fs::exists(game_ / "temp"));
    EXPECT_EQ(Installed(), "1.0.0");
    EXPECT_FALSE(fs::exists(game_ / "data" / "b.txt"));
    EXPECT_EQ(Codes(window.records()), (std::vector<uint32_t>{54, 45, 36}));
}

// Runs that end before any download: the result record alone, and 1.
TEST_F(WendwayRun, EarlyFailuresSendOneResult) {
    Install("1.0.0");
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after the window handle
        int32_t code;
        int exit = 1;  // 2: a command line the patcher cannot use
    };
    const std::string folder = kGameFolder;
    const Case cases[] = {
        // 127.0.0.1 is not on the default allow-list: nothing is fetched.
        {"host not allowed",
         {folder, "https://127.0.0.1:9/game.dro", "https://127.0.0.1:9", "127.0.0.1:9000", "HKCU", kSubkey,
          "CRC32", "1"},
         -10003},
        {"plain http",
         {folder, "http://pelmora.com/game.dro", "http://pelmora.com", "n", "HKCU", kSubkey, "CRC32", "1"},
         -10003},
        {"list name that is no file name",
         {folder, "https://pelmora.com/..", "https://pelmora.com", "n", "HKCU", kSubkey, "CRC32", "1"},
         -10003},
        // A game folder that climbs above its drive or has no drive to be
        // relative to is refused before anything is fetched or made.
        {"game folder above the drive's root",
         {"C:\\..\\..\\..\\etc\\x", "https://pelmora.com/game.dro", "https://pelmora.com", "n", "HKCU", kSubkey,
          "CRC32", "1"},
         -10002},
        {"relative game folder",
         {"..\\..\\..\\etc\\x", "https://pelmora.com/game.dro", "https://pelmora.com", "n", "HKCU", kSubkey,
          "CRC32", "1"},
         -10002},
        {"registry root in lower case",
         {folder, "https://pelmora.com/game.dro", "https://pelmora.com", "n", "hkcu", kSubkey, "CRC32", "1"},
         -10001, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordWindow window;
        std::vector<std::string> args = {std::to_string(window.hwnd())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(RunPatcher(args), c.exit);
        const std::vector<Record> records = window.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].code, 63u);
        EXPECT_EQ(records[0].value, c.code);
        EXPECT_EQ(Installed(), "1.0.0");
        EXPECT_FALSE(fs::exists(plat::ResolvePath("C:\\etc"))) << "nothing is made for a refused folder";
    }
}

}  // namespace
