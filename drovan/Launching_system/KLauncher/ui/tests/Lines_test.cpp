// Line texts and the progress sinks' redraw rules.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "klui/LineFormats.h"
#include "klui/ProgressSinks.h"
#include "plat/window.h"
#include "testsupport.h"

using namespace klui;

namespace {

TEST(LineFormats, Table) {
    FrameLabels l;
    struct Case {
        std::string got, want;
    };
    for (const Case& c : {
             Case{FormatCurrentFile(l, "a.dat"), "Current file : a.dat"},
             Case{FormatCurrentFile(l, "abcdefghijklmnopqrstuvwxyz0123456789"),
                  "Current file : abcdefghijklmnopqrstuvwxyz" "0" "..."},
             Case{FormatFiles(l, 3, 12), "Remaining files(s) : 3 / 12"},
             Case{FormatSpeed(l, 999), "Transfer speed : 999 KB/sec"},
             Case{FormatSpeed(l, 1000), "Transfer speed : 1.000 MB/sec"},
             Case{FormatSpeed(l, 12345), "Transfer speed : 12.345 MB/sec"},
             Case{FormatTimeLeft(l, 0), "Time left : 0 sec"},
             Case{FormatTimeLeft(l, 59999), "Time left : 59 sec"},
             Case{FormatTimeLeft(l, 60000), "Time left : 2 min"},
             Case{FormatTimeLeftWithSizes(l, 5000, 500000, 1000000), "Time left : 5sec (500/1000KB)"},
             Case{FormatTimeLeftWithSizes(l, 120000, 500000, 1000001), "Time left : 3min (0/1MB)"},
         }) {
        EXPECT_EQ(c.got, c.want);
    }
    EXPECT_EQ(FormatCurrentFile(l, std::string(100, 'x')).size(), 45u);
}

class RecordingLines : public IFrameLines {
public:
    void SetBar1(int v) override { log.push_back("bar1 " + std::to_string(v)); }
    void SetBar2(int v) override { log.push_back("bar2 " + std::to_string(v)); }
    void SetSpeed(uint32_t v) override { log.push_back("speed " + std::to_string(v)); }
    void SetTimeLeft(uint32_t ms) override { log.push_back("time " + std::to_string(ms)); }
    void SetTimeLeftWithSizes(uint32_t ms, uint32_t done, uint32_t total) override {
        log.push_back("timesizes " + std::to_string(ms) + " " + std::to_string(done) + " " + std::to_string(total));
    }
    void SetCurrentFile(const std::string& name) override { log.push_back("file " + name); }
    void SetFiles(int done, int total) override {
        log.push_back("files " + std::to_string(done) + "/" + std::to_string(total));
    }
    void SetStatus(const std::string& text) override { log.push_back("status " + text); }
    std::vector<std::string> log;
};

struct SinkFixture {
    RecordingLines lines;
    kl::TransferMeter meter;
    std::atomic<int> refresh{0};
    uint32_t now = 1000;
    ProgressSinks sinks{&lines, &meter, &refresh, [this] { return now; }};
};

TEST(ProgressSinks, InstallerRedrawsOnTickAndAlwaysAtTheEnd) {
    SinkFixture f;
    f.sinks.OnInstallerProgress(1000, 100);
    EXPECT_TRUE(f.lines.log.empty()) << "no tick: only the meter is fed";
    f.now += 100;
    f.refresh = 1;
    f.sinks.OnInstallerProgress(1000, 300);
    ASSERT_EQ(f.lines.log.size(), 4u);
    EXPECT_EQ(f.lines.log[0], "bar1 30");
    EXPECT_EQ(f.lines.log[1], "bar2 30");
    EXPECT_EQ(f.lines.log[2].rfind("speed ", 0), 0u);
    EXPECT_EQ(f.lines.log[3].rfind("timesizes ", 0), 0u);
    EXPECT_EQ(f.refresh.load(), 0) << "the tick is used up";
    f.lines.log.clear();
    f.now += 100;
    f.refresh = 1;
    f.sinks.OnInstallerProgress(1000, 500);
    EXPECT_EQ(f.lines.log, (std::vector<std::string>{"bar1 50", "bar2 50"})) << "speed and time every second redraw";
    f.lines.log.clear();
    f.now += 100;
    f.sinks.OnInstallerProgress(1000, 1000);  // no tick, but done = total
    ASSERT_EQ(f.lines.log.size(), 4u);
    EXPECT_EQ(f.lines.log[0], "bar1 100");
    EXPECT_EQ(f.lines.log[3].substr(f.lines.log[3].size() - 10), " 1000 1000") << f.lines.log[3];
}

TEST(ProgressSinks, InstallerSizesBeyondFourHundredMegabytesKeepTheirPercent) {
    SinkFixture f;
    f.refresh = 1;
    f.sinks.OnInstallerProgress(4000000000u, 3000000000u);
    EXPECT_EQ(f.lines.log[0], "bar1 75");
    f.lines.log.clear();
    f.refresh = 1;
    f.sinks.OnInstallerProgress(0, 0);  // an empty download: no division by zero
    EXPECT_EQ(f.lines.log[0], "bar1 0");
}

TEST(ProgressSinks, UpdateEndOfFileWithoutTickOnlyFillsBarOne) {
    SinkFixture f;
    f.sinks.OnUpdateProgress(1000, 400);
    EXPECT_TRUE(f.lines.log.empty());
    f.sinks.OnUpdateProgress(1000, 1000);
    EXPECT_EQ(f.lines.log, std::vector<std::string>{"bar1 100"});
    f.lines.log.clear();
    // The next file starts from 0: its first 200 bytes count as 200.
    f.now += 1000;
    f.refresh = 1;
    f.sinks.OnUpdateProgress(2000, 200);
    ASSERT_EQ(f.lines.log.size(), 3u);
    EXPECT_EQ(f.lines.log[0], "bar1 10");
    EXPECT_EQ(f.lines.log[2].rfind("time ", 0), 0u);
    EXPECT_EQ(f.refresh.load(), 0);
}

TEST(ProgressSinks, FileCountAndCurrentFile) {
    SinkFixture f;
    f.sinks.OnCurrentFile("data.pak");
    f.sinks.OnFileCount(3, 4);
    f.sinks.OnFileCount(0, 0);
    EXPECT_EQ(f.lines.log, (std::vector<std::string>{"file data.pak", "files 3/4", "bar2 75", "files 0/0", "bar2 0"}));
}

TEST(ProgressSinks, UploadReportGoesToTheListenerWindow) {
    pelmora::test::ScopedStateRoot root;
    EXPECT_EQ(ProgressSinks::OnTamvexReport(77, 2048, 4096), 0) << "no listener";
    std::string got;
    uintptr_t from = 0;
    std::thread listener;
    std::atomic<plat::Hwnd> hwnd{0};
    std::atomic<bool> stop{false};
    listener = std::thread([&] {
        plat::CreateParams p;
        p.className = "listener";
        p.title = "TV_Listener";
        p.proc = [&](plat::Hwnd h, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
            if (msg == plat::wm::kCopyData) {
                auto* cd = reinterpret_cast<const plat::CopyData*>(l);
                got.assign(static_cast<const char*>(cd->lpData), cd->cbData);
                from = w;
                return 5;
            }
            return plat::DefWindowProc(h, msg, w, l);
        };
        hwnd = plat::CreateWindow(p);
        plat::Msg m;
        while (!stop) {
            if (plat::PeekMessage(&m)) plat::DispatchMessage(m);
            plat::WaitMessage(20);
        }
        plat::DestroyWindow(hwnd);
    });
    while (hwnd == 0) std::this_thread::yield();
    EXPECT_EQ(ProgressSinks::OnTamvexReport(77, 2048, 4096), 5);
    stop = true;
    listener.join();
    EXPECT_EQ(got, "KLauncher p2p Reporting\r\nUpload : 2(kb)  Upload Rate : 4(kb/sec)");
    EXPECT_EQ(from, 77u);
}

}  // namespace
