// Writer handles, the file writer and the console writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CaptureWriter.h"
#include "testsupport.h"

namespace {

namespace Logger = mesilo::Logger;
namespace Writer = mesilo::Logger::Writer;
namespace Level = mesilo::Logger::Level;
using mesilo::GetLastError;
using mesilo::test::CaptureWriter;

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST(Writer, CreateBySubtype) {
    Writer::_THandle console = Writer::Create(Writer::kConsole);
    ASSERT_NE(console, nullptr);
    EXPECT_EQ(Writer::GetSubtype(console), -1);
    Writer::_THandle file = Writer::Create(Writer::kFile);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Writer::GetSubtype(file), -2);
    EXPECT_EQ(Writer::Release(console), 0);
    EXPECT_EQ(Writer::Release(file), 0);

    EXPECT_EQ(Writer::Create(0), nullptr);
    EXPECT_EQ(GetLastError(), mesilo::Error::kInvalidArgument);
    EXPECT_EQ(Writer::Create(5), nullptr);
    EXPECT_EQ(GetLastError(), mesilo::Error::kInvalidArgument);
    EXPECT_EQ(Writer::Create(-3), nullptr);
    EXPECT_EQ(GetLastError(), 0u);

    CaptureWriter sink;
    EXPECT_EQ(Writer::Create(0, &sink), nullptr);
    EXPECT_EQ(GetLastError(), mesilo::Error::kInvalidArgument);
    EXPECT_EQ(Writer::Create(3, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), mesilo::Error::kInvalidArgument);
    EXPECT_EQ(Writer::GetSubtype(nullptr), 0);
    EXPECT_EQ(GetLastError(), mesilo::Error::kInvalidArgument);
}

TEST(Writer, ReleaseDestroysOnceAtZero) {
    CaptureWriter sink;
    Writer::_THandle handle = Writer::Create(42, &sink);
    EXPECT_EQ(Writer::GetSubtype(handle), 42);
    EXPECT_EQ(Writer::AddRef(handle), 2);
    EXPECT_EQ(Writer::Release(handle), 1);
    EXPECT_EQ(sink.destroyed, 0);
    EXPECT_EQ(Writer::Release(handle), 0);
    EXPECT_EQ(sink.destroyed, 1);
    EXPECT_EQ(Writer::AddRef(nullptr), -1);
    EXPECT_EQ(Writer::Release(nullptr), -1);
    EXPECT_EQ(GetLastError(), mesilo::Error::kInvalidArgument);
}

TEST(Writer, KindSpecificCallsCheckTheKind) {
    Writer::_THandle console = Writer::Create(Writer::kConsole);
    Writer::_THandle file = Writer::Create(Writer::kFile);
    EXPECT_FALSE(Writer::Console::SetCErrLevel(file, 8));
    EXPECT_EQ(GetLastError(), mesilo::Error::kWrongWriterKind);
    EXPECT_FALSE(Writer::Console::SetLocale(file, "C"));
    EXPECT_EQ(GetLastError(), mesilo::Error::kWrongWriterKind);
    EXPECT_FALSE(Writer::File::SetLocale(console, "C"));
    EXPECT_EQ(GetLastError(), mesilo::Error::kWrongWriterKind);
    EXPECT_FALSE(Writer::File::OpenFile(console, "/tmp/x.log"));
    EXPECT_EQ(GetLastError(), mesilo::Error::kWrongWriterKind);
    EXPECT_TRUE(Writer::File::SetLocale(file, "C"));
    EXPECT_EQ(GetLastError(), 0u);
    // A bad locale name is an exception inside the export, reported on the
    // root logger with the writer functions' source file.
    Logger::_THandle root = Logger::Instance(nullptr);
    Logger::SetLevel(root, Level::Except);
    mesilo::test::MuteConsole(root);
    mesilo::test::AttachedCapture diagnostics(root, "diag");
    EXPECT_FALSE(Writer::File::SetLocale(file, "no_such_locale.XYZ"));
    EXPECT_EQ(GetLastError(), mesilo::Error::kException);
    EXPECT_EQ(Writer::Release(nullptr), -1);  // below the root's threshold: no line
    EXPECT_EQ(GetLastError(), mesilo::Error::kInvalidArgument);
    ASSERT_EQ(diagnostics.writer.lines.size(), 1u);
    EXPECT_EQ(diagnostics.writer.lines[0].text, "*UNHANDLED* bad locale name\n");
    EXPECT_EQ(diagnostics.writer.lines[0].file, "Writer.cpp");
    Writer::Release(console);
    Writer::Release(file);
}

class FileWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger = Logger::Instance("file writer");
        mesilo::test::MuteConsole(logger);
        file = Writer::Create(Writer::kFile);
        ASSERT_TRUE(Logger::AddWriter(logger, "default", file, false));
    }
    void TearDown() override {
        Logger::RemoveWriter(logger, file);
        Writer::Release(file);
    }
    pelmora::test::TempDir dir;
    Logger::_THandle logger = nullptr;
    Writer::_THandle file = nullptr;
};

TEST_F(FileWriterTest, WithoutAFileWritesFail) {
    EXPECT_FALSE(Logger::Print(logger, Level::Error, "f", 1, "x\n"));
    EXPECT_EQ(GetLastError(), mesilo::Error::kNoFile);
}

TEST_F(FileWriterTest, AppendsLinesWithLfEnds) {
    const auto path = dir.path() / "app.log";
    { std::ofstream(path) << "earlier\n"; }
    ASSERT_TRUE(Writer::File::OpenFile(file, path.c_str()));
    ASSERT_TRUE(Logger::Print(logger, Level::Error, "Main.cpp", 12, "first\n"));
    ASSERT_TRUE(Logger::Print(logger, Level::Error, u"W.cpp", 3, u"wide \u00e9\n"));
    // Written and flushed before Print returns.
    const std::string content = ReadFile(path);
    EXPECT_EQ(content.rfind("earlier\n[", 0), 0u) << content;
    EXPECT_NE(content.find("Error ] Main.cpp:12 - first\n["), std::string::npos) << content;
    EXPECT_NE(content.find("Error ] W.cpp:3 - wide \xc3\xa9\n"), std::string::npos) << content;
    EXPECT_EQ(content.find('\r'), std::string::npos);
}

TEST_F(FileWriterTest, OpeningTheSamePathTwiceKeepsTheFile) {
    const auto path = dir.path() / "same.log";
    ASSERT_TRUE(Writer::File::OpenFile(file, path.c_str()));
    Logger::Print(logger, Level::Error, "f", 1, "one\n");
    EXPECT_FALSE(Writer::File::OpenFile(file, path.c_str()));
    EXPECT_EQ(GetLastError(), mesilo::Error::kAlreadyExists);
    EXPECT_FALSE(Writer::File::OpenFile(file, path.u16string().c_str()));
    EXPECT_EQ(GetLastError(), mesilo::Error::kAlreadyExists);
    Logger::Print(logger, Level::Error, "f", 1, "two\n");
    const std::string content = ReadFile(path);
    EXPECT_NE(content.find("one\n"), std::string::npos);
    EXPECT_NE(content.find("two\n"), std::string::npos);
}

TEST_F(FileWriterTest, MissingFolderKeepsTheOldFile) {
    const auto path = dir.path() / "old.log";
    ASSERT_TRUE(Writer::File::OpenFile(file, path.c_str()));
    const auto missing = dir.path() / "no such folder" / "new.log";
    EXPECT_FALSE(Writer::File::OpenFile(file, missing.c_str()));
    EXPECT_EQ(GetLastError(), mesilo::Error::kOpenFailed);
    EXPECT_FALSE(Writer::File::OpenFile(file, missing.u16string().c_str()));
    EXPECT_EQ(GetLastError(), mesilo::Error::kOpenFailed);
    EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
    ASSERT_TRUE(Logger::Print(logger, Level::Error, "f", 1, "still here\n"));
    EXPECT_NE(ReadFile(path).find("still here\n"), std::string::npos);
}

TEST_F(FileWriterTest, SwitchingFilesMovesLaterLines) {
    const auto first = dir.path() / "first.log";
    const auto second = dir.path() / "second.log";
    ASSERT_TRUE(Writer::File::OpenFile(file, first.c_str()));
    Logger::Print(logger, Level::Error, "f", 1, "a\n");
    ASSERT_TRUE(Writer::File::OpenFile(file, second.u16string().c_str()));
    Logger::Print(logger, Level::Error, "f", 1, "b\n");
    EXPECT_NE(ReadFile(first).find("a\n"), std::string::npos);
    EXPECT_EQ(ReadFile(first).find("b\n"), std::string::npos);
    EXPECT_NE(ReadFile(second).find("b\n"), std::string::npos);
}

TEST_F(FileWriterTest, BadPaths) {
    EXPECT_FALSE(Writer::File::OpenFile(file, ""));
    EXPECT_EQ(GetLastError(), mesilo::Error::kInvalidArgument);
    EXPECT_FALSE(Writer::File::OpenFile(file, u""));
    EXPECT_EQ(GetLastError(), mesilo::Error::kInvalidArgument);
    EXPECT_FALSE(Writer::File::OpenFile(file, static_cast<const char*>(nullptr)));
    EXPECT_EQ(GetLastError(), mesilo::Error::kInvalidArgument);
    const std::u16string lone = (dir.path() / "x").u16string() + u"\xD800.log";
    EXPECT_FALSE(Writer::File::OpenFile(file, lone.c_str()));
    EXPECT_EQ(GetLastError(), mesilo::Error::kPathConversion);
    EXPECT_FALSE(Writer::File::OpenFile(file, dir.path().c_str()));  // a folder
    EXPECT_EQ(GetLastError(), mesilo::Error::kOpenFailed);
}

TEST_F(FileWriterTest, WriterOutlivesItsCreatorsReference) {
    const auto path = dir.path() / "kept.log";
    ASSERT_TRUE(Writer::File::OpenFile(file, path.c_str()));
    EXPECT_EQ(Writer::AddRef(file), 3);
    EXPECT_EQ(Writer::Release(file), 2);
    ASSERT_TRUE(Logger::Print(logger, Level::Fatal, "f", 1, "kept\n"));
    EXPECT_NE(ReadFile(path).find("Fatal ] f:1 - kept\n"), std::string::npos);
}

TEST_F(FileWriterTest, LinesFromSeveralThreadsStayWhole) {
    const auto path = dir.path() / "threads.log";
    ASSERT_TRUE(Writer::File::OpenFile(file, path.c_str()));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) Logger::Printf(logger, Level::Error, "t.cpp", t + 1, "thread %d line %d\n", t, i);
        });
    }
    for (auto& thread : threads) thread.join();
    std::istringstream content(ReadFile(path));
    std::string line;
    int count = 0;
    while (std::getline(content, line)) {
        ++count;
        EXPECT_EQ(line.substr(16, 14), "Error ] t.cpp:") << line;
        EXPECT_NE(line.find(" - thread "), std::string::npos) << line;
    }
    EXPECT_EQ(count, 400);
}

// Redirects std::cout and std::cerr for the test's lifetime.
class ConsoleCapture {
public:
    ConsoleCapture() : out_(std::cout.rdbuf(outText.rdbuf())), err_(std::cerr.rdbuf(errText.rdbuf())) {}
    ~ConsoleCapture() {
        std::cout.rdbuf(out_);
        std::cerr.rdbuf(err_);
    }
    std::ostringstream outText, errText;

private:
    std::streambuf* out_;
    std::streambuf* err_;
};

TEST(ConsoleWriter, ErrorLevelSplitsTheStreams) {
    Logger::_THandle logger = Logger::Instance("console");
    Logger::SetLevel(logger, Level::Trace);
    Writer::_THandle console = Logger::FindWriter(logger, "");
    ConsoleCapture capture;
    Logger::Print(logger, Level::Error, "f", 1, "to err\n");
    Logger::Print(logger, Level::Warn, "f", 1, "to out\n");
    ASSERT_TRUE(Writer::Console::SetCErrLevel(console, Level::Warn));
    Logger::Print(logger, Level::Warn, "f", 1, "warn err\n");
    Logger::Print(logger, Level::Info, u"f", 1, u"info out\n");
    EXPECT_EQ(capture.errText.str().find("to out"), std::string::npos);
    EXPECT_NE(capture.errText.str().find("Error ] f:1 - to err\n"), std::string::npos);
    EXPECT_NE(capture.errText.str().find("Warn  ] f:1 - warn err\n"), std::string::npos);
    EXPECT_NE(capture.outText.str().find("Warn  ] f:1 - to out\n"), std::string::npos);
    EXPECT_NE(capture.outText.str().find("Info  ] f:1 - info out\n"), std::string::npos);
    EXPECT_TRUE(Writer::Console::SetLocale(console, "C"));
    EXPECT_FALSE(Writer::Console::SetLocale(console, "no_such_locale.XYZ"));
    EXPECT_EQ(GetLastError(), mesilo::Error::kException);
    Writer::Release(console);
}

}  // namespace
