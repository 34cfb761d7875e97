// The launcher log: file names, dropped lines before opening, whole lines
// from many threads.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "ScriptEncoder.h"
#include "klcore/KLLog.h"
#include "testsupport.h"

namespace {

// "[hh:mm:ss] " at the front of a line: the rest of the line, or "" without it.
std::string AfterTimeStamp(const std::string& line) {
    static const char kShape[] = "[dd:dd:dd] ";
    if (line.size() < sizeof(kShape) - 1) return "";
    for (size_t i = 0; i + 1 < sizeof(kShape); ++i) {
        bool ok = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == kShape[i];
        if (!ok) return "";
    }
    return line.substr(sizeof(kShape) - 1);
}

bool AllDigits(const std::string& text) {
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return !text.empty();
}

class LogTest : public ::testing::Test {
protected:
    void TearDown() override { kl::ResetLog(); }
    pelmora::test::TempDir dir_;
};

TEST_F(LogTest, NamesAndLinesBeforeOpening) {
    EXPECT_EQ(kl::WriteLog("[INFORM] dropped"), 0);
    kltest::WriteFile(dir_.path() / "drovanlog.txt", "old run\n");
    kltest::WriteFile(dir_.path() / "drovanlog_20200101000000.txt", "kept\n");
    ASSERT_EQ(kl::OpenLog(dir_.path().string(), false), 0);
    EXPECT_EQ(kltest::ReadFile(dir_.path() / "drovanlog.txt"), "");
    // The previous start's log is kept once.
    EXPECT_EQ(kltest::ReadFile(dir_.path() / "drovanlog.txt.1"), "old run\n");
    kl::WriteLog("[INFORM] %s = %d", "value", 7);
    std::string text = kltest::ReadFile(dir_.path() / "drovanlog.txt");
    EXPECT_EQ(AfterTimeStamp(text), "[INFORM] value = 7\n") << text;
    EXPECT_EQ(text.find("dropped"), std::string::npos);

    ASSERT_EQ(kl::OpenLog(dir_.path().string(), true), 0);
    std::string dated = std::filesystem::path(kl::LogPath()).filename().string();
    ASSERT_EQ(dated.size(), std::string("drovanlog_20200101000000.txt").size()) << dated;
    EXPECT_EQ(dated.substr(0, 10), "drovanlog_");
    EXPECT_TRUE(AllDigits(dated.substr(10, 14))) << dated;
    EXPECT_EQ(dated.substr(24), ".txt");
    EXPECT_EQ(kltest::ReadFile(dir_.path() / "drovanlog_20200101000000.txt"), "kept\n");
    EXPECT_EQ(kltest::ReadFile(dir_.path() / "drovanlog.txt").size(), text.size());
}

TEST_F(LogTest, EachStartKeepsOnlyThePreviousLog) {
    for (const char* run : {"first", "second", "third"}) {
        ASSERT_EQ(kl::OpenLog(dir_.path().string(), false), 0);
        kl::WriteLog("[INFORM] %s", run);
    }
    EXPECT_NE(kltest::ReadFile(dir_.path() / "drovanlog.txt").find("[INFORM] third"), std::string::npos);
    const std::string previous = kltest::ReadFile(dir_.path() / "drovanlog.txt.1");
    EXPECT_NE(previous.find("[INFORM] second"), std::string::npos) << previous;
    EXPECT_EQ(previous.find("first"), std::string::npos) << previous;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "drovanlog.txt.2"));
}

TEST_F(LogTest, LongMessagesWholeOrCut) {
    ASSERT_EQ(kl::OpenLog(dir_.path().string(), false), 0);
    std::string exact(2047, 'x');
    kl::WriteLog("%s", exact.c_str());
    kl::WriteLog("%s", std::string(5000, 'y').c_str());
    std::string text = kltest::ReadFile(dir_.path() / "drovanlog.txt");
    std::istringstream lines(text);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(first.substr(11), exact);
    EXPECT_EQ(second.substr(11), std::string(2047, 'y'));
}

TEST_F(LogTest, EightThreadsWriteWholeLines) {
    ASSERT_EQ(kl::OpenLog(dir_.path().string(), false), 0);
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) kl::WriteLog("[DEBUG] thread %d line %d %s", t, i, std::string(100 + t, 'a' + t).c_str());
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream lines(kltest::ReadFile(dir_.path() / "drovanlog.txt"));
    std::set<std::pair<int, int>> seen;
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        int t = -1, i = -1, used = 0;
        std::string rest = AfterTimeStamp(line);
        ASSERT_EQ(std::sscanf(rest.c_str(), "[DEBUG] thread %d line %d %n", &t, &i, &used), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(rest.substr(static_cast<size_t>(used)), std::string(100 + t, 'a' + t));
        seen.insert({t, i});
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
    EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

}  // namespace
