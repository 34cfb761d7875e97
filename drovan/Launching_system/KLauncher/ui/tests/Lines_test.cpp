// The redraw rules of the progress sinks, as the window's lines and bars
// show them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "klapp/FrameText.h"
#include "klapp/HeadlessFrame.h"
#include "klapp/ProgressSinks.h"
#include "klui/KLFrameModel.h"
#include "plat/window.h"
#include "testsupport.h"

namespace {

// A frame that keeps every line and bar call in order.
class RecordingFrame : public kl::HeadlessFrame {
public:
    RecordingFrame() : kl::HeadlessFrame(nullptr) {}
    void SetLine(kl::FrameLine line, const std::string& text) override {
        log.push_back(std::to_string(static_cast<int>(line)) + " " + text);
        model.SetLine(line, text);
    }
    void SetBar(kl::FrameBar bar, uint32_t percent) override {
        log.push_back(std::string(bar == kl::FrameBar::kDownload ? "bar1 " : "bar2 ") + std::to_string(percent));
        model.SetBar(bar, static_cast<int>(percent));
    }
    std::vector<std::string> log;
    klui::KLFrameModel model;
};

struct SinkFixture {
    SinkFixture() { model().BuildUI(klui::Skin{}); }
    klui::KLFrameModel& model() { return frame.model; }
    RecordingFrame frame;
    kl::IFrame* framePtr = &frame;
    kl::TransferMeter meter;
    std::atomic<int> refresh{0};
    uint32_t now = 1000;
    kl::ProgressSinks sinks{&framePtr, &meter, &refresh, [this] { return now; }};
};

TEST(Sinks, InstallerRedrawsOnTickAndAlwaysAtTheEnd) {
    SinkFixture f;
    f.sinks.OnInstallerProgress(1000000, 100000);
    EXPECT_TRUE(f.frame.log.empty()) << "no tick: only the meter is fed";
    f.now += 100;
    f.refresh = 1;
    f.sinks.OnInstallerProgress(1000000, 300000);
    ASSERT_EQ(f.frame.log.size(), 4u);
    EXPECT_EQ(f.frame.log[0], "bar1 30");
    EXPECT_EQ(f.frame.log[1], "bar2 30");
    EXPECT_EQ(f.refresh.load(), 0) << "the tick is used up";
    EXPECT_NE(f.model().timeLine().text().find("(300/1000KB)"), std::string::npos) << f.model().timeLine().text();
    f.frame.log.clear();
    f.now += 100;
    f.refresh = 1;
    f.sinks.OnInstallerProgress(1000000, 500000);
    EXPECT_EQ(f.frame.log, (std::vector<std::string>{"bar1 50", "bar2 50"})) << "speed and time every second redraw";
    f.frame.log.clear();
    f.now += 100;
    f.sinks.OnInstallerProgress(1000000, 1000000);  // no tick, but done = total
    ASSERT_EQ(f.frame.log.size(), 4u);
    EXPECT_EQ(f.frame.log[0], "bar1 100");
    EXPECT_NE(f.model().timeLine().text().find("(1000/1000KB)"), std::string::npos);
    EXPECT_EQ(f.model().bar2().position(), 100);
}

TEST(Sinks, SizesInMegabytesFromOneByteOverAMillion) {
    SinkFixture f;
    f.refresh = 1;
    f.sinks.OnInstallerProgress(1000001, 1000001);
    EXPECT_NE(f.model().timeLine().text().find("(1/1MB)"), std::string::npos) << f.model().timeLine().text();
}

TEST(Sinks, UpdateEndOfFileWithoutTickOnlyFillsBarOne) {
    SinkFixture f;
    f.sinks.OnUpdateProgress(1000, 400);
    EXPECT_TRUE(f.frame.log.empty());
    f.sinks.OnUpdateProgress(1000, 1000);
    EXPECT_EQ(f.frame.log, std::vector<std::string>{"bar1 100"});
    f.frame.log.clear();
    // The next file: 2000 bytes in 100 ms, a measured rate, so speed and
    // time lines come with the bar.
    f.now += 100;
    f.refresh = 1;
    f.sinks.OnUpdateProgress(20000, 2000);
    ASSERT_EQ(f.frame.log.size(), 3u);
    EXPECT_EQ(f.frame.log[0], "bar1 10");
    EXPECT_EQ(f.refresh.load(), 0);
}

TEST(Sinks, FileCountAndCurrentFileReachTheLines) {
    SinkFixture f;
    f.sinks.OnCurrentFile("data.pak");
    f.sinks.OnFileCount(3, 4);
    EXPECT_EQ(f.model().currentFileLine().text(), "Current file : data.pak");
    EXPECT_EQ(f.model().filesLine().text(), "Remaining files(s) : 3 / 4");
    // The third of four has just begun: two are whole.
    EXPECT_EQ(f.model().bar2().position(), 50);
}

}  // namespace
