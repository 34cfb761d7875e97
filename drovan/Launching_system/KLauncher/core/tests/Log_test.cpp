// The launcher log: file names, dropped lines before opening, whole lines
// from many threads.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "ScriptEncoder.h"
#include "klcore/KLLog.h"
#include "testsupport.h"

namespace {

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
    kl::WriteLog("[INFORM] %s = %d", "value", 7);
    std::string text = kltest::ReadFile(dir_.path() / "drovanlog.txt");
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d\d:\d\d:\d\d\] \[INFORM\] value = 7\n)"))) << text;
    EXPECT_EQ(text.find("dropped"), std::string::npos);

    ASSERT_EQ(kl::OpenLog(dir_.path().string(), true), 0);
    std::string dated = std::filesystem::path(kl::LogPath()).filename().string();
    EXPECT_TRUE(std::regex_match(dated, std::regex(R"(drovanlog_\d{14}\.txt)"))) << dated;
    EXPECT_EQ(kltest::ReadFile(dir_.path() / "drovanlog_20200101000000.txt"), "kept\n");
    EXPECT_EQ(kltest::ReadFile(dir_.path() / "drovanlog.txt").size(), text.size());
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
    std::regex shape(R"(\[\d\d:\d\d:\d\d\] \[DEBUG\] thread (\d) line (\d+) ([a-h]+))");
    std::set<std::pair<int, int>> seen;
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        int t = std::stoi(m[1]);
        EXPECT_EQ(m[3].str(), std::string(100 + t, 'a' + t));
        seen.insert({t, std::stoi(m[2])});
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
    EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

}  // namespace
