// Patcher records: which reach the UI, on a clock the test moves, and which
// are refused.
#include <gtest/gtest.h>

#include <cstring>

#include "klapp/PatcherRecord.h"
#include "plat/process.h"
#include "sxsvc/PatcherRecords.h"
#include "testsupport.h"

namespace {

struct Seen {
    std::vector<std::string> lines;
};

class RecordsTest : public ::testing::Test {
protected:
    RecordsTest()
        : handler_(
              sx::RecordSink{
                  [this](const char* t) { Add("action " + std::string(t)); },
                  [this](int p, int bar) { Add("bar" + std::to_string(bar) + " " + std::to_string(p)); },
                  [this](int r) { Add("rate " + std::to_string(r)); },
                  [this](int ms, int total, int done) {
                      Add("time " + std::to_string(ms) + " " + std::to_string(total) + " " + std::to_string(done));
                  },
                  [this](const char* t) { Add("file " + std::string(t)); },
                  [this](int done, int total) { Add("count " + std::to_string(done) + "/" + std::to_string(total)); },
                  [this](const char* s) { Add(std::string("step ") + s); },
                  [this](int code) { Add("error " + std::to_string(code)); }},
              [this] { return state_; }, [this] { return now_; }) {}

    intptr_t Send(uint32_t kind, int32_t value, const char* text = "", uint32_t size = 164, bool descendant = true) {
        kl::PatcherReport record{};
        std::strncpy(record.szString, text, sizeof record.szString - 1);
        record.dwIndex = value;
        plat::CopyData data;
        data.dwData = kind;
        data.cbData = size;
        data.lpData = &record;
        return handler_.Handle(data, descendant);
    }
    void Add(const std::string& line) { seen_.push_back(line); }

    std::vector<std::string> seen_;
    int state_ = 4;
    uint32_t now_ = 0;
    sx::PatcherRecordHandler handler_;
};

TEST_F(RecordsTest, RepeatsWithin500msAreDropped) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Send(18, 10), 1);
    now_ = 499;
    EXPECT_EQ(Send(18, 20), 1);  // answered, not passed on
    now_ = 500;
    Send(18, 30);
    EXPECT_EQ(seen_, (V{"bar1 10", "bar1 30"}));  // the current file's percent goes to bar 1

    seen_.clear();
    now_ = 10000;
    Send(45, 1);
    Send(27, 900);
    Send(31, 4000);
    now_ = 10100;
    Send(45, 2);
    Send(27, 901);
    Send(31, 3900);
    EXPECT_EQ(seen_, (V{"bar2 1", "rate 900", "time 4000 -1 -1"}));

    seen_.clear();
    Send(9, 0, "Patching");
    Send(9, 0, "Patching");
    Send(36, 0, "a.pak");
    Send(36, 0, "a.pak");
    Send(36, 0, "b.pak");
    EXPECT_EQ(seen_, (V{"action Patching", "file a.pak", "file b.pak"}));
}

TEST_F(RecordsTest, FileCountIsAPairOfSixteenBitHalves) {
    Send(54, 2 + 5 * 65536);
    Send(54, 2 + 5 * 65536);
    Send(54, 3 + 5 * 65536);
    EXPECT_EQ(seen_, (std::vector<std::string>{"count 2/5", "count 3/5"}));
}

TEST_F(RecordsTest, EndRecordSetsTheResultOnlyWhileUpdating) {
    struct Case {
        int state;
        int32_t value;
        int result;
        std::vector<std::string> seen;
    };
    const Case cases[] = {
        {4, 0, sx::PatcherRecordHandler::kSucceeded, {"step OnWendwayEnd"}},
        {4, 7, sx::PatcherRecordHandler::kFailed, {"step OnWendwayEnd", "error -3012"}},
        {1, 0, sx::PatcherRecordHandler::kNoResult, {"step OnWendwayEnd"}},
        {3, 7, sx::PatcherRecordHandler::kNoResult, {"step OnWendwayEnd", "error -3012"}},
    };
    for (const Case& c : cases) {
        seen_.clear();
        handler_.Clear();
        state_ = c.state;
        EXPECT_EQ(Send(63, c.value, "disk full"), 1);
        EXPECT_EQ(handler_.Result(), c.result);
        EXPECT_EQ(seen_, c.seen);
    }
}

TEST_F(RecordsTest, RecordsOfOtherSizesOrSendersAreRefused) {
    EXPECT_EQ(Send(18, 10, "", 163), 0);
    EXPECT_EQ(Send(18, 10, "", 165), 0);
    EXPECT_EQ(Send(18, 10, "", 0), 0);
    EXPECT_EQ(Send(63, 0, "", 164, false), 0);
    EXPECT_TRUE(seen_.empty());
    EXPECT_EQ(handler_.Result(), sx::PatcherRecordHandler::kNoResult);
    EXPECT_EQ(Send(99, 1), 1);  // an unknown kind is answered and ignored
    EXPECT_TRUE(seen_.empty());
}

TEST(PatcherSenders, OnlyDescendantsCount) {
    EXPECT_FALSE(sx::IsDescendantProcess(plat::CurrentProcessId()));
    EXPECT_FALSE(sx::IsDescendantProcess(1));
    EXPECT_FALSE(sx::IsDescendantProcess(0));
    pelmora::test::ScopedStateRoot root;
    const std::filesystem::path sleeper = root.path() / "sleeper";
    std::filesystem::copy_file("/bin/sleep", sleeper);
    plat::StartInfo info;
    info.application = sleeper.string();
    info.commandLine = "sleep 30";
    info.endWithCaller = true;
    std::unique_ptr<plat::Process> child = plat::Process::Start(info);
    ASSERT_TRUE(child);
    EXPECT_TRUE(sx::IsDescendantProcess(child->Id()));
    child->Terminate(9);
    child->Wait(plat::wait::kInfinite);
}

}  // namespace
