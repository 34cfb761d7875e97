// Line head, file/line forms and which writers receive a line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "CaptureWriter.h"

namespace {

namespace Logger = mesilo::Logger;
namespace Level = mesilo::Logger::Level;
using mesilo::GetLastError;
using mesilo::test::AttachedCapture;

class PrintTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger = Logger::Instance(::testing::UnitTest::GetInstance()->current_test_info()->name());
        mesilo::test::MuteConsole(logger);
        Logger::SetLevel(logger, Level::Trace);
    }
    Logger::_THandle logger = nullptr;
};

// True when `head` starts with "[MM/DD hh:mm:ss " (digits where the letters are).
bool HasTimePart(const std::string& head) {
    const std::string shape = "[00/00 00:00:00 ";
    if (head.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = head[i] >= '0' && head[i] <= '9';
        if (shape[i] == '0' ? !digit : head[i] != shape[i]) return false;
    }
    return true;
}

TEST_F(PrintTest, HeadCarriesTimeLevelFileAndLine) {
    AttachedCapture capture(logger, "c");
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(Logger::Print(logger, Level::Error, "Main.cpp", 12, "text\n"));
    ASSERT_EQ(capture.writer.lines.size(), 1u);
    const auto& line = capture.writer.lines[0];
    EXPECT_EQ(line.text, "text\n");
    EXPECT_EQ(line.file, "Main.cpp");
    EXPECT_EQ(line.line, 12);
    EXPECT_EQ(line.level, Level::Error);
    ASSERT_EQ(line.head.size(), 24u + std::string("Main.cpp:12 - ").size()) << line.head;
    ASSERT_TRUE(HasTimePart(line.head)) << line.head;
    std::tm then{};
    const int64_t b = before;
    ASSERT_TRUE(mesilo::Util::Localtime(&then, &b));
    EXPECT_EQ(std::stoi(line.head.substr(1, 2)), then.tm_mon + 1);
    EXPECT_EQ(std::stoi(line.head.substr(4, 2)), then.tm_mday);
    EXPECT_EQ(line.head.substr(16), "Error ] Main.cpp:12 - ");
}

TEST_F(PrintTest, HeadFormsOfFileAndLine) {
    AttachedCapture capture(logger, "c");
    struct Case {
        const char* file;
        int32_t line;
        const char* tail;
    };
    const Case cases[] = {
        {nullptr, 12, "] :12 - "},
        {"a.cpp", 0, "] a.cpp - "},
        {"a.cpp", -3, "] a.cpp - "},
        {nullptr, 0, "]  - "},
        {"src\\b.cpp", 7, "] src\\b.cpp:7 - "},  // the file is taken as given
    };
    for (const Case& c : cases) {
        capture.writer.lines.clear();
        ASSERT_TRUE(Logger::Print(logger, Level::Info, c.file, c.line, "x"));
        ASSERT_EQ(capture.writer.lines.size(), 1u);
        const std::string& head = capture.writer.lines[0].head;
        EXPECT_EQ(head.substr(16), std::string("Info  ") + c.tail);
        EXPECT_EQ(capture.writer.lines[0].fileNull, c.file == nullptr);
        EXPECT_TRUE(HasTimePart(head)) << head;
    }
}

TEST_F(PrintTest, LevelNames) {
    AttachedCapture capture(logger, "c");
    Logger::SetLevel(logger, 255);
    const std::pair<Level::Type, const char*> names[] = {
        {1, "Fatal "}, {2, "Except"}, {4, "Error "}, {8, "Warn  "}, {16, "Info  "},
        {32, "Debug "}, {64, "Detail"}, {128, "Trace "}, {3, "????  "}, {0, "NONE  "},
    };
    for (const auto& [level, name] : names) {
        capture.writer.lines.clear();
        // Level 0 passes no level mask: reach it through a writer mask that accepts all.
        Logger::SetWriterLevelMask(logger, capture.handle(), 0xFF);
        ASSERT_TRUE(Logger::Print(logger, level, "f", 1, "x"));
        if (level == 0) {
            EXPECT_TRUE(capture.writer.lines.empty());
            continue;
        }
        ASSERT_EQ(capture.writer.lines.size(), 1u) << int(level);
        EXPECT_EQ(capture.writer.lines[0].head.substr(16, 6), name);
    }
}

TEST_F(PrintTest, ThresholdDropsMoreVerboseLines) {
    AttachedCapture capture(logger, "c");
    Logger::SetLevel(logger, Level::Error);
    capture.writer.result = false;
    EXPECT_TRUE(Logger::Print(logger, Level::Warn, "f", 1, "dropped"));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(capture.writer.lines.empty());
    EXPECT_FALSE(Logger::Print(logger, Level::Error, "f", 1, "kept"));
    EXPECT_EQ(capture.writer.lines.size(), 1u);
    Logger::SetLevel(logger, Level::NONE);
    EXPECT_TRUE(Logger::Print(logger, Level::Fatal, "f", 1, "dropped"));
    EXPECT_EQ(capture.writer.lines.size(), 1u);
}

TEST_F(PrintTest, LevelMaskTagMaskAndWriterMaskChooseWriters) {
    AttachedCapture any(logger, "any");          // bit 2, tag mask 0
    AttachedCapture tagged(logger, "tagged");    // bit 4
    AttachedCapture warnOnly(logger, "warn");    // bit 8
    const uint32_t net = Logger::GetTagMask(logger, "net");
    Logger::SetWriterTagMask(logger, tagged.handle(), net);
    Logger::SetWriterLevelMask(logger, warnOnly.handle(), Level::Warn);

    ASSERT_TRUE(Logger::PrintTagged(logger, Level::Error, 0, "f", 1, "untagged"));
    ASSERT_TRUE(Logger::PrintTagged(logger, Level::Error, net, "f", 1, "net"));
    ASSERT_TRUE(Logger::Print(logger, Level::Warn, "f", 1, "plain warn"));
    EXPECT_EQ(any.writer.lines.size(), 3u);
    ASSERT_EQ(tagged.writer.lines.size(), 2u);  // Print ignores tag masks
    EXPECT_EQ(tagged.writer.lines[0].text, "net");
    ASSERT_EQ(warnOnly.writer.lines.size(), 1u);
    EXPECT_EQ(warnOnly.writer.lines[0].text, "plain warn");

    EXPECT_TRUE(Logger::PrintToWriter(logger, Level::Error, 0, "f", 1, "nobody"));
    EXPECT_TRUE(Logger::PrintToWriter(logger, Level::Error, 0x4, "f", 1, "to tagged"));
    EXPECT_EQ(tagged.writer.lines.back().text, "to tagged");
    EXPECT_EQ(any.writer.lines.size(), 3u);
}

TEST_F(PrintTest, EveryWriterIsCalledAndOneFailureFailsThePrint) {
    AttachedCapture first(logger, "first");
    AttachedCapture second(logger, "second");
    first.writer.result = false;
    EXPECT_FALSE(Logger::Print(logger, Level::Error, "f", 1, "x"));
    EXPECT_EQ(first.writer.lines.size(), 1u);
    EXPECT_EQ(second.writer.lines.size(), 1u);
}

TEST_F(PrintTest, PrintfCutsAt511Characters) {
    AttachedCapture capture(logger, "c");
    const std::string fits(511, 'a');
    const std::string longer(600, 'b');
    ASSERT_TRUE(Logger::Printf(logger, Level::Error, "f", 1, "%s", fits.c_str()));
    ASSERT_TRUE(Logger::Printf(logger, Level::Error, "f", 1, "%s", longer.c_str()));
    ASSERT_TRUE(Logger::PrintfTagged(logger, Level::Error, 0, "f", 1, "n=%d s=%s\n", 42, "short"));
    ASSERT_TRUE(Logger::PrintfToWriter(logger, Level::Error, 2, "f", 1, "%05.1f|%-4s|%x", 3.14159, "ab", 255));
    ASSERT_EQ(capture.writer.lines.size(), 4u);
    EXPECT_EQ(capture.writer.lines[0].text, fits);
    EXPECT_EQ(capture.writer.lines[1].text, longer.substr(0, 511));
    EXPECT_EQ(capture.writer.lines[2].text, "n=42 s=short\n");
    EXPECT_EQ(capture.writer.lines[3].text, "003.1|ab  |ff");
}

TEST_F(PrintTest, WideFormsGiveWideHeadsAndText) {
    AttachedCapture capture(logger, "c");
    ASSERT_TRUE(Logger::Print(logger, Level::Warn, u"W.cpp", 9, u"wide \u00e9\n"));
    ASSERT_TRUE(Logger::Printf(logger, Level::Info, u"W.cpp", 10, u"%d-%s-%hs-%c|%5s|%-3ls|", 7, u"u16", "u8",
                               u'z', u"ab", u"c"));
    ASSERT_TRUE(Logger::PrintfTagged(logger, Level::Info, 0, nullptr, 0, u"%.2s%%", u"abc"));
    ASSERT_EQ(capture.writer.wideLines.size(), 3u);
    EXPECT_TRUE(capture.writer.lines.empty());
    EXPECT_EQ(capture.writer.wideLines[0].text, u"wide \u00e9\n");
    EXPECT_EQ(capture.writer.wideLines[0].head.substr(16), u"Warn  ] W.cpp:9 - ");
    EXPECT_EQ(capture.writer.wideLines[1].text, u"7-u16-u8-z|   ab|c  |");
    EXPECT_EQ(capture.writer.wideLines[2].text, u"ab%");
    EXPECT_EQ(capture.writer.wideLines[2].head.substr(16), u"Info  ]  - ");
}

TEST_F(PrintTest, NullTextOrFormatIsRejected) {
    EXPECT_FALSE(Logger::Print(logger, Level::Error, "f", 1, static_cast<const char*>(nullptr)));
    EXPECT_EQ(GetLastError(), mesilo::Error::kInvalidArgument);
    EXPECT_FALSE(Logger::Printf(nullptr, Level::Error, "f", 1, "x"));
    EXPECT_EQ(GetLastError(), mesilo::Error::kInvalidArgument);
    EXPECT_FALSE(Logger::PrintfToWriter(logger, Level::Error, 1, u"f", 1, static_cast<const char16_t*>(nullptr)));
    EXPECT_EQ(GetLastError(), mesilo::Error::kInvalidArgument);
}

// Writers that fail in other ways: the export convention turns a throw into
// 0x1110 and reports it on the root logger.
class ThrowingWriter : public mesilo::test::CaptureWriter {
public:
    using CaptureWriter::Write;
    bool Write(int64_t, Level::Type, const char*, int32_t, const char*, const char* text) override {
        if (std::string(text) == "std") throw std::runtime_error("writer broke");
        throw 42;
    }
};

TEST_F(PrintTest, ExceptionsBecomeErrorCodesAndDiagnostics) {
    Logger::_THandle root = Logger::Instance(nullptr);
    Logger::SetLevel(root, Level::Error);
    mesilo::test::MuteConsole(root);
    AttachedCapture diagnostics(root, "diag");

    ThrowingWriter thrower;
    Logger::Writer::_THandle handle = Logger::Writer::Create(5, &thrower);
    Logger::AddWriter(logger, "thrower", handle, false);
    EXPECT_FALSE(Logger::Print(logger, Level::Error, "f", 1, "std"));
    EXPECT_EQ(GetLastError(), mesilo::Error::kException);
    EXPECT_FALSE(Logger::Print(logger, Level::Error, "f", 1, "int"));
    EXPECT_EQ(GetLastError(), mesilo::Error::kException);
    ASSERT_EQ(diagnostics.writer.lines.size(), 2u);
    EXPECT_EQ(diagnostics.writer.lines[0].text, "*UNHANDLED* writer broke\n");
    EXPECT_EQ(diagnostics.writer.lines[0].level, Level::Except);
    EXPECT_EQ(diagnostics.writer.lines[1].text, "*UNHANDLED* Non-standard exception caught!\n");

    // The logger's lock was released on the way out.
    EXPECT_TRUE(Logger::RemoveWriter(logger, handle));
    Logger::Writer::Release(handle);

    // Rejected arguments print at Error with the library's source file.
    EXPECT_FALSE(Logger::SetLevel(nullptr, 1));
    EXPECT_EQ(GetLastError(), mesilo::Error::kInvalidArgument);
    ASSERT_EQ(diagnostics.writer.lines.size(), 3u);
    EXPECT_EQ(diagnostics.writer.lines[2].text, "Invalid parameter(s)!\n");
    EXPECT_EQ(diagnostics.writer.lines[2].level, Level::Error);
    EXPECT_EQ(diagnostics.writer.lines[2].file, "Logger.cpp");
    EXPECT_GT(diagnostics.writer.lines[2].line, 0);

    // A print function's check names its own file, not the logger functions'.
    EXPECT_FALSE(Logger::Print(nullptr, Level::Error, "f", 1, "lost"));
    EXPECT_FALSE(Logger::Printf(logger, Level::Error, "f", 1, static_cast<const char*>(nullptr)));
    EXPECT_EQ(GetLastError(), mesilo::Error::kInvalidArgument);
    ASSERT_EQ(diagnostics.writer.lines.size(), 5u);
    for (size_t i : {3u, 4u}) {
        EXPECT_EQ(diagnostics.writer.lines[i].text, "Invalid parameter(s)!\n");
        EXPECT_EQ(diagnostics.writer.lines[i].file, "Print.cpp");
        EXPECT_GT(diagnostics.writer.lines[i].line, 0);
    }
    EXPECT_NE(diagnostics.writer.lines[3].line, diagnostics.writer.lines[4].line);
}

TEST_F(PrintTest, ConcurrentPrintsReachTheWriter) {
    AttachedCapture capture(logger, "c");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) Logger::Printf(logger, Level::Error, "f", t, "%d\n", i);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(capture.writer.lines.size(), 800u);
}

}  // namespace
