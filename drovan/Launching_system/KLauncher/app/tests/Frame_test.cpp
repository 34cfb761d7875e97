// Line texts, the patcher record reader and the progress sinks on the
// headless frame.
#include <gtest/gtest.h>

#include <cstring>

#include "klapp/FrameText.h"
#include "klapp/HeadlessFrame.h"
#include "klapp/PatcherRecord.h"
#include "klapp/ProgressSinks.h"
#include "testsupport.h"

namespace {

TEST(FrameTextTest, LineFormats) {
    struct Case {
        std::string got, want;
    };
    const Case cases[] = {
        {kl::SpeedLine(999), "Transfer speed : 999 KB/sec"},
        {kl::SpeedLine(1500), "Transfer speed : 1.500 MB/sec"},
        {kl::SpeedLine(1050), "Transfer speed : 1.050 MB/sec"},
        {kl::TimeLeftLine(59999), "Time left : 59 sec"},
        {kl::TimeLeftLine(60000), "Time left : 2 min"},
        {kl::TimeLeftLine(0), "Time left : 0 sec"},
        {kl::FilesLine(3, 7), "Remaining files(s) : 3 / 7"},
        {kl::TimeLeftWithSizesLine(5000, 500000, 1000000), "Time left : 5sec (500/1000KB)"},
        {kl::TimeLeftWithSizesLine(5000, 500000, 1000001), "Time left : 5sec (0/1MB)"},
        {kl::CurrentFileLine("abc"), "Current file : abc"},
        // 43 characters: the first 42 and "...".
        {kl::CurrentFileLine("abcdefghijklmnopqrstuvwxyz01"), "Current file : abcdefghijklmnopqrstuvwxyz0..."},
        {kl::CurrentFileLine("abcdefghijklmnopqrstuvwxyz0"), "Current file : abcdefghijklmnopqrstuvwxyz0"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(kl::BarPercent(150), 100u);
    EXPECT_EQ(kl::BarPercent(-1), 100u);
    EXPECT_EQ(kl::BarPercent(0), 0u);
    EXPECT_EQ(kl::TransferPercent(0, 5), 0u);
    EXPECT_EQ(kl::TransferPercent(3, 1), 33u);
    EXPECT_EQ(kl::TransferPercent(3, 9), 100u);
    EXPECT_EQ(kl::TransferPercent(8000000000ull, 4000000000ull), 50u);  // beyond 32 bits
}

plat::CopyData Make(uint32_t id, int32_t value, const char* text, kl::PatcherReport* r) {
    std::memset(r, 0, sizeof *r);
    std::strncpy(r->szString, text, sizeof r->szString - 1);
    r->dwIndex = value;
    plat::CopyData d;
    d.dwData = id;
    d.cbData = sizeof *r;
    d.lpData = r;
    return d;
}

TEST(PatcherRecordTest, ProgressIdsDrawOnTheFrame) {
    kl::HeadlessFrame frame(nullptr);
    kl::PatcherReport r;
    struct Case {
        uint32_t id;
        int32_t value;
        const char* text;
        kl::FrameLine line;
        std::string want;
    };
    const Case lines[] = {
        {9, 0, "Checking files", kl::FrameLine::kStatus, "Checking files"},
        {27, 1500, "", kl::FrameLine::kSpeed, "Transfer speed : 1.500 MB/sec"},
        {31, 59999, "", kl::FrameLine::kTimeLeft, "Time left : 59 sec"},
        {36, 0, "data/p.tpk", kl::FrameLine::kCurrentFile, "Current file : data/p.tpk"},
        {54, 7 * 65536 + 3, "", kl::FrameLine::kFiles, "Remaining files(s) : 3 / 7"},
    };
    for (const Case& c : lines) {
        auto out = kl::ReadPatcherRecord(Make(c.id, c.value, c.text, &r), 10, 10, &frame);
        EXPECT_EQ(out.kind, kl::PatcherRecordKind::kProgress);
        EXPECT_EQ(frame.Line(c.line), c.want) << c.id;
    }
    struct Bar {
        uint32_t id;
        int32_t value;
        kl::FrameBar bar;
        uint32_t want;
    };
    // The current file's percent (18) fills bar 1, over the current-file
    // line; the whole run's (45) bar 2, over the files line, as the
    // launcher's own update fills them.
    for (Bar b : {Bar{18, 150, kl::FrameBar::kDownload, 100}, Bar{18, 0, kl::FrameBar::kDownload, 0},
                  Bar{45, 250, kl::FrameBar::kFile, 100}, Bar{45, -1, kl::FrameBar::kFile, 100},
                  Bar{45, 50, kl::FrameBar::kFile, 50}, Bar{18, 40, kl::FrameBar::kDownload, 40}}) {
        kl::ReadPatcherRecord(Make(b.id, b.value, "", &r), 10, 10, &frame);
        EXPECT_EQ(frame.Bar(b.bar), b.want) << b.id << " " << b.value;
    }
    for (uint32_t id : {72u, 81u, 0u}) {
        EXPECT_EQ(kl::ReadPatcherRecord(Make(id, 1, "x", &r), 10, 10, &frame).kind, kl::PatcherRecordKind::kIgnored);
    }
}

TEST(PatcherRecordTest, EndRecordAndDroppedRecords) {
    kl::PatcherReport r;
    auto end = kl::ReadPatcherRecord(Make(63, -10004, "closed", &r), 10, 10, nullptr);
    EXPECT_EQ(end.kind, kl::PatcherRecordKind::kEnd);
    EXPECT_EQ(end.value, -10004);
    EXPECT_EQ(end.text, "closed");
    // Foreign senders, no started patcher, other sizes.
    EXPECT_EQ(kl::ReadPatcherRecord(Make(18, 1, "", &r), 11, 10, nullptr).kind, kl::PatcherRecordKind::kDropped);
    EXPECT_EQ(kl::ReadPatcherRecord(Make(18, 1, "", &r), 0, 0, nullptr).kind, kl::PatcherRecordKind::kDropped);
    plat::CopyData d = Make(18, 1, "", &r);
    d.cbData = 163;
    EXPECT_EQ(kl::ReadPatcherRecord(d, 10, 10, nullptr).kind, kl::PatcherRecordKind::kDropped);
    d.cbData = 165;
    EXPECT_EQ(kl::ReadPatcherRecord(d, 10, 10, nullptr).kind, kl::PatcherRecordKind::kDropped);
    // A text without its terminator is cut at 160.
    std::memset(r.szString, 'x', sizeof r.szString);
    d = plat::CopyData{63, sizeof r, &r};
    EXPECT_EQ(kl::ReadPatcherRecord(d, 10, 10, nullptr).text, std::string(159, 'x'));
}

TEST(ProgressSinksTest, RefreshTickThrottlesRedraws) {
    kl::HeadlessFrame frame(nullptr);
    kl::IFrame* framePtr = &frame;
    kl::TransferMeter meter;
    std::atomic<int> refresh{0};
    uint32_t now = 1000;
    kl::ProgressSinks sinks(&framePtr, &meter, &refresh, [&] { return now; });
    // Without a tick nothing is drawn, unless done equals total.
    sinks.OnInstallerProgress(1000, 100);
    EXPECT_EQ(frame.Bar(kl::FrameBar::kDownload), 0u);
    now += 100;
    sinks.OnInstallerProgress(1000, 1000);
    EXPECT_EQ(frame.Bar(kl::FrameBar::kDownload), 100u);
    EXPECT_NE(frame.Line(kl::FrameLine::kTimeLeft).find("(1/1KB)"), std::string::npos);
    // The update sink: done == total without a tick only sets bar 1 to 100.
    frame.SetBar(kl::FrameBar::kDownload, 0);
    sinks.OnUpdateProgress(2000, 2000);
    EXPECT_EQ(frame.Bar(kl::FrameBar::kDownload), 100u);
    refresh = 1;
    sinks.OnUpdateProgress(2000, 500);
    EXPECT_EQ(frame.Bar(kl::FrameBar::kDownload), 25u);
    EXPECT_EQ(refresh.load(), 0);
    sinks.OnFileCount(1, 4);
    EXPECT_EQ(frame.Line(kl::FrameLine::kFiles), "Remaining files(s) : 1 / 4");
    EXPECT_EQ(frame.Bar(kl::FrameBar::kFile), 0u) << "the first file has only begun";
    EXPECT_EQ(sinks.OnTamvexReport(2048, 1024), 0);  // no listener window
}

// The states of the frame show only the figures they know: the start of
// the installer or of the update none (not the installer's speed, not
// "0 sec" with everything to do), the ready state "0 sec" left and no file,
// count or speed of a run that has ended.
TEST(HeadlessFrameTest, AStateShowsOnlyTheFiguresItKnows) {
    using L = kl::FrameLine;
    const struct {
        const char* name;
        void (kl::HeadlessFrame::*call)();
        std::string file, files, speed, time;
    } cases[] = {
        {"download", &kl::HeadlessFrame::ShowDownloadDialog, "", "", "", ""},
        {"update", &kl::HeadlessFrame::ShowUpdateDialog, "", "", "", ""},
        {"ready", &kl::HeadlessFrame::ShowReady, "", "", "", kl::TimeLeftLine(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kl::HeadlessFrame frame(nullptr);
        // What an installer download left on the lines.
        frame.SetLine(L::kCurrentFile, kl::CurrentFileLine("setup.exe"));
        frame.SetLine(L::kFiles, kl::FilesLine(8, 9));
        frame.SetLine(L::kSpeed, kl::SpeedLine(3262));
        frame.SetLine(L::kTimeLeft, kl::TimeLeftWithSizesLine(0, 1000, 1000));
        frame.SetLine(L::kStatus, "Checking");
        (frame.*c.call)();
        EXPECT_EQ(frame.Line(L::kCurrentFile), c.file);
        EXPECT_EQ(frame.Line(L::kFiles), c.files);
        EXPECT_EQ(frame.Line(L::kSpeed), c.speed);
        EXPECT_EQ(frame.Line(L::kTimeLeft), c.time);
        EXPECT_EQ(frame.Line(L::kStatus), "Checking");
    }
}

// An update of two files: each figure is true when it is shown. The whole
// list's bar counts the files before the current one and its part, never
// full while a file remains; the time left is blank while files remain
// after the current one, never "0 sec".
TEST(ProgressSinksTest, FiguresOfAnUpdateOfTwoFilesAreTrueWhenShown) {
    kl::HeadlessFrame frame(nullptr);
    kl::IFrame* framePtr = &frame;
    kl::TransferMeter meter;
    std::atomic<int> refresh{1};
    uint32_t now = 1000;
    kl::ProgressSinks sinks(&framePtr, &meter, &refresh, [&] { return now; });
    const struct {
        int file;  // OnFileCount(file, 2) first, when not 0
        uint32_t afterMs;
        uint64_t total, done;
        uint32_t fileBar, wholeBar;
        const char* time;
    } steps[] = {
        {1, 0, 10000000, 0, 0, 0, ""},
        {0, 1000, 10000000, 5000000, 50, 25, ""},
        {0, 1000, 10000000, 10000000, 100, 50, ""},
        {2, 0, 10000000, 0, 0, 50, "Time left : 2 sec"},
        {0, 1000, 10000000, 5000000, 50, 75, "Time left : 1 sec"},
        {0, 1000, 10000000, 10000000, 100, 100, "Time left : 0 sec"},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const auto& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (s.file != 0) sinks.OnFileCount(static_cast<uint32_t>(s.file), 2);
        now += s.afterMs;
        refresh = 1;
        sinks.OnUpdateProgress(s.total, s.done);
        EXPECT_EQ(frame.Bar(kl::FrameBar::kDownload), s.fileBar);
        EXPECT_EQ(frame.Bar(kl::FrameBar::kFile), s.wholeBar);
        EXPECT_EQ(frame.Line(kl::FrameLine::kTimeLeft), s.time);
    }
}

}  // namespace

namespace {

// Speed and time lines show nothing until the meter has measured a rate
// (bytes trickling in below 1 byte/ms give none); the update sink's time
// left is the current file's rest at that rate.
TEST(ProgressSinksTest, SpeedAndTimeLinesWaitForAMeasuredRate) {
    struct Step {
        bool update;          // OnUpdateProgress, else OnInstallerProgress
        uint32_t afterMs;     // clock advance before the call
        uint64_t total, done;
        std::string speed, time;  // lines afterwards ("" = untouched)
    };
    const std::vector<std::vector<Step>> roads = {
        {{false, 0, 100000, 500, "", ""},
         {false, 1000, 100000, 900, "", ""},  // 400 bytes in 1 s: no rate yet
         {false, 10, 100000, 20900, "Transfer speed : 1.000 MB/sec", "Time left : 0sec (20/100KB)"}},
        {{true, 0, 1000000, 500, "", ""},
         {true, 1000, 1000000, 600, "", ""},
         {true, 100, 1000000, 100600, "Transfer speed : 500 KB/sec", "Time left : 1 sec"}},
        // A file that ends before any rate: the time left is 0, the speed unsaid.
        {{true, 0, 300, 300, "", "Time left : 0 sec"}},
    };
    for (size_t r = 0; r < roads.size(); ++r) {
        kl::HeadlessFrame frame(nullptr);
        kl::IFrame* framePtr = &frame;
        kl::TransferMeter meter;
        std::atomic<int> refresh{1};
        uint32_t now = 1000;
        kl::ProgressSinks sinks(&framePtr, &meter, &refresh, [&] { return now; });
        for (size_t i = 0; i < roads[r].size(); ++i) {
            const Step& s = roads[r][i];
            now += s.afterMs;
            refresh = 1;
            if (s.update) {
                sinks.OnUpdateProgress(s.total, s.done);
            } else {
                sinks.OnInstallerProgress(s.total, s.done);
            }
            EXPECT_EQ(frame.Line(kl::FrameLine::kSpeed), s.speed) << "road " << r << " step " << i;
            EXPECT_EQ(frame.Line(kl::FrameLine::kTimeLeft), s.time) << "road " << r << " step " << i;
        }
    }
}

}  // namespace
