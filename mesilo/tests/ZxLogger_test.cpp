// The client templates: level test, line building, entry and exit lines.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "CaptureWriter.h"

namespace {

namespace Logger = mesilo::Logger;
namespace Level = mesilo::Logger::Level;
using mesilo::test::AttachedCapture;

// Bound while the test program loads, as a client library's loggers are.
MESILO_ZXLOGGER(s_log, "zxclient");

TEST(ZxLogger, BindsTheNamedLoggerAndTheBaseFileName) {
    EXPECT_EQ(s_log.Handle(), Logger::Instance("zxclient"));
    EXPECT_STREQ(s_log.File(), "ZxLogger_test.cpp");
    EXPECT_EQ(std::u16string(s_log.WideFile()), u"ZxLogger_test.cpp");
    const Logger::ZxLogger windowsPath("zxclient", "src\\Main.cpp", u"src\\Main.cpp");
    EXPECT_STREQ(windowsPath.File(), "Main.cpp");
    const Logger::ZxLogger root(nullptr, nullptr, nullptr);
    EXPECT_EQ(root.Handle(), Logger::Instance(nullptr));
    EXPECT_EQ(root.File(), nullptr);
}

TEST(ZxLogger, IsEnabledFollowsTheThreshold) {
    Logger::SetLevel(s_log.Handle(), Level::Error);
    EXPECT_TRUE(s_log.IsEnabled(Level::Fatal));
    EXPECT_TRUE(s_log.IsEnabled(Level::Except));
    EXPECT_TRUE(s_log.IsEnabled(Level::Error));
    EXPECT_FALSE(s_log.IsEnabled(Level::Warn));
}

class ZxLogBufferTest : public ::testing::Test {
protected:
    void SetUp() override {
        mesilo::test::MuteConsole(s_log.Handle());
        Logger::SetLevel(s_log.Handle(), Level::Trace);
    }
    AttachedCapture capture{s_log.Handle(), "capture"};
};

TEST_F(ZxLogBufferTest, PrintsTheTextWithANewlineFileAndLine) {
    const int line = __LINE__ + 1;
    MESILO_ZXLOG(s_log, Level::Warn) << "abc " << 42 << ' ' << 1.5;
    ASSERT_EQ(capture.writer.lines.size(), 1u);
    const auto& printed = capture.writer.lines[0];
    EXPECT_EQ(printed.text, "abc 42 1.5\n");
    EXPECT_EQ(printed.level, Level::Warn);
    EXPECT_EQ(printed.file, "ZxLogger_test.cpp");
    EXPECT_EQ(printed.line, line);
    EXPECT_EQ(printed.head.substr(16), "Warn  ] ZxLogger_test.cpp:" + std::to_string(line) + " - ");
}

TEST_F(ZxLogBufferTest, EmptyBufferPrintsOnlyTheHead) {
    { Logger::ZxLogBuffer buffer(s_log, Level::Info, 7); }
    ASSERT_EQ(capture.writer.lines.size(), 1u);
    EXPECT_EQ(capture.writer.lines[0].text, "\n");
    EXPECT_EQ(capture.writer.lines[0].head.substr(16), "Info  ] ZxLogger_test.cpp:7 - ");
}

TEST_F(ZxLogBufferTest, DroppedLinesBuildNothing) {
    Logger::SetLevel(s_log.Handle(), Level::Error);
    int built = 0;
    auto expensive = [&] {
        ++built;
        return "text";
    };
    MESILO_ZXLOG(s_log, Level::Debug) << expensive();
    EXPECT_EQ(built, 0);
    EXPECT_TRUE(capture.writer.lines.empty());
    MESILO_ZXLOG(s_log, Level::Error) << expensive();
    EXPECT_EQ(built, 1);
    EXPECT_EQ(capture.writer.lines.size(), 1u);
}

TEST_F(ZxLogBufferTest, LineIsPrintedWhenTheCodeThrows) {
    EXPECT_THROW(
        {
            Logger::ZxLogBuffer buffer(s_log, Level::Error, 1);
            buffer << "before";
            throw std::runtime_error("left early");
        },
        std::runtime_error);
    ASSERT_EQ(capture.writer.lines.size(), 1u);
    EXPECT_EQ(capture.writer.lines[0].text, "before\n");
}

// The game-browser services trace each method at Trace level with an entry
// line and an exit line, built through the templates.
class MethodTrace {
public:
    MethodTrace(const Logger::ZxLogger& log, const char* method, int line) : log_(log), method_(method), line_(line) {
        if (log_.IsEnabled(Level::Trace)) Logger::ZxLogBuffer(log_, Level::Trace, line_) << "[FuncStart\t]" << method_;
    }
    ~MethodTrace() {
        if (log_.IsEnabled(Level::Trace)) Logger::ZxLogBuffer(log_, Level::Trace, line_) << "[FuncEnd\t]" << method_;
    }

private:
    const Logger::ZxLogger& log_;
    const char* method_;
    int line_;
};

void TracedMethod() {
    MethodTrace trace(s_log, "CMngExecute::Run", 100);
    MESILO_ZXLOG(s_log, Level::Info) << "working";
}

TEST_F(ZxLogBufferTest, EntryAndExitLines) {
    TracedMethod();
    ASSERT_EQ(capture.writer.lines.size(), 3u);
    EXPECT_EQ(capture.writer.lines[0].text, "[FuncStart\t]CMngExecute::Run\n");
    EXPECT_EQ(capture.writer.lines[0].level, Level::Trace);
    EXPECT_EQ(capture.writer.lines[0].head.substr(16), "Trace ] ZxLogger_test.cpp:100 - ");
    EXPECT_EQ(capture.writer.lines[1].text, "working\n");
    EXPECT_EQ(capture.writer.lines[2].text, "[FuncEnd\t]CMngExecute::Run\n");

    // Below Trace neither line is built.
    capture.writer.lines.clear();
    Logger::SetLevel(s_log.Handle(), Level::Info);
    TracedMethod();
    ASSERT_EQ(capture.writer.lines.size(), 1u);
    EXPECT_EQ(capture.writer.lines[0].text, "working\n");
}

}  // namespace
