#include "plat/profile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include <fstream>
#include <sstream>

#include "plat/paths.h"
#include "testsupport.h"

namespace {

using namespace plat;
using namespace plat::profile;

class ProfileTest : public ::testing::Test {
protected:
    pelmora::test::ScopedStateRoot root_;
    std::string file_ = (root_.path() / "test.ini").string();

    void Write(const std::string& content) { std::ofstream(file_, std::ios::binary) << content; }
    std::string Read() {
        std::ifstream in(file_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string Get(const char* section, const char* key, const char* def, uint32_t size = 256) {
        std::vector<char> buf(size + 1, '#');
        uint32_t n = GetString(section, key, def, buf.data(), size, file_.c_str());
        return std::string(buf.data(), n);
    }
};

TEST_F(ProfileTest, ReadsValuesWithTheUsualRules) {
    Write(
        "; comment\r\n"
        "top=ignored\r\n"
        "[Patch]\r\n"
        "  Server = http://cdn/patch  \r\n"
        "Quoted=\"  spaced  \"\r\n"
        "Single='x'\r\n"
        "Empty=\r\n"
        "server=second wins not\r\n"
        "Count=42\r\n"
        "Neg=-17abc\r\n"
        "Junk=abc\r\n"
        "[ other ]\r\n"
        "key=v\r\n");
    struct Case {
        const char* section;
        const char* key;
        const char* def;
        std::string want;
    } cases[] = {
        {"patch", "SERVER", "d", "http://cdn/patch"},
        {"Patch", "Quoted", "d", "  spaced  "},
        {"Patch", "Single", "d", "x"},
        {"Patch", "Empty", "d", ""},
        {"Patch", "Missing", "default  ", "default"},  // trailing blanks of the default dropped
        {"Patch", "Missing", nullptr, ""},
        {"Other", "key", "d", "v"},
        {"NoSection", "key", "d", "d"},
        {"Patch", "top", "d", "d"},  // entries before any section belong to none
    };
    for (const auto& c : cases) EXPECT_EQ(Get(c.section, c.key, c.def), c.want) << c.section << "/" << c.key;

    EXPECT_EQ(GetInt("Patch", "Count", 5, file_.c_str()), 42);
    EXPECT_EQ(GetInt("Patch", "Neg", 5, file_.c_str()), -17);
    EXPECT_EQ(GetInt("Patch", "Junk", 5, file_.c_str()), 0);
    EXPECT_EQ(GetInt("Patch", "Missing", 5, file_.c_str()), 5);

    // The whole section at once, in file order, values as GetString gives them.
    const auto entries = SectionEntries(file_, "PATCH");
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"Server", "http://cdn/patch"}));
    EXPECT_EQ(entries[1].second, "  spaced  ");
    EXPECT_EQ(entries[4], (std::pair<std::string, std::string>{"server", "second wins not"}));
    EXPECT_TRUE(SectionEntries(file_, "NoSection").empty());
}

TEST_F(ProfileTest, TruncatesLikeTheWindowsCalls) {
    Write("[S]\nkey=abcdef\nk2=x\n[T]\n");
    EXPECT_EQ(Get("S", "key", "", 4), "abc");  // size-1 characters, result 3
    EXPECT_EQ(Get("S", "missing", "defaultvalue", 5), "defa");
    EXPECT_EQ(Get("S", "key", "", 1), "");
    char none = '#';
    EXPECT_EQ(GetString("S", "key", "", &none, 0, file_.c_str()), 0u);
    EXPECT_EQ(none, '#');

    // Lists: double-zero ended; when cut, the result is size-2.
    EXPECT_EQ(Get("S", nullptr, nullptr), std::string("key\0k2\0", 7));
    EXPECT_EQ(Get(nullptr, nullptr, nullptr), std::string("S\0T\0", 4));
    std::vector<char> buf(8, '#');
    EXPECT_EQ(GetString("S", nullptr, nullptr, buf.data(), 6, file_.c_str()), 4u);
    EXPECT_EQ(std::string(buf.data(), 6), std::string("key\0\0\0", 6));
    EXPECT_EQ(GetString("S", nullptr, nullptr, buf.data(), 7, file_.c_str()), 5u);
    EXPECT_EQ(std::string(buf.data(), 6), std::string("key\0k\0", 6));

    std::vector<char> section(64);
    uint32_t n = GetSection("s", section.data(), 64, file_.c_str());
    EXPECT_EQ(std::string(section.data(), n), std::string("key=abcdef\0k2=x\0", 16));
}

TEST_F(ProfileTest, LinesWithoutEqualsAreNoEntriesAndSurviveWrites) {
    Write("[S]\njust some text\n=novalue\na=1\n[broken\nb=2\n");
    EXPECT_EQ(Get("S", "just some text", "d"), "d");
    EXPECT_EQ(KeyNames(file_, "S"), (std::vector<std::string>{"a"}));
    EXPECT_EQ(Get("broken", "b", "d"), "2");  // an unclosed header still names its section
    ASSERT_TRUE(WriteString("S", "a", "3", file_.c_str()));
    EXPECT_EQ(Read(), "[S]\njust some text\n=novalue\na=3\n[broken\nb=2\n");
}

TEST_F(ProfileTest, WritesAddReplaceAndDelete) {
    ASSERT_TRUE(WriteString("Main", "Path", "C:\\Game", file_.c_str()));  // creates the file
    ASSERT_TRUE(WriteString("main", "Ver", "1", file_.c_str()));
    ASSERT_TRUE(WriteString("Other", "x", "y", file_.c_str()));
    ASSERT_TRUE(WriteString("MAIN", "path", "D:\\Game", file_.c_str()));
    EXPECT_EQ(Read(), "[Main]\r\nPath=D:\\Game\r\nVer=1\r\n[Other]\r\nx=y\r\n");

    ASSERT_TRUE(WriteString("Main", "Ver", nullptr, file_.c_str()));
    ASSERT_TRUE(WriteString("Other", nullptr, nullptr, file_.c_str()));
    EXPECT_EQ(Read(), "[Main]\r\nPath=D:\\Game\r\n");
    EXPECT_TRUE(WriteString("Gone", nullptr, nullptr, file_.c_str()));  // nothing to delete is fine
    EXPECT_TRUE(WriteString(nullptr, nullptr, nullptr, file_.c_str()));  // a flush

    // A value cannot smuggle in new lines or sections.
    EXPECT_FALSE(WriteString("Main", "k", "v\r\n[Evil]\r\nx=1", file_.c_str()));
    EXPECT_FALSE(WriteString("Main]\n[x", "k", "v", file_.c_str()));
    EXPECT_FALSE(WriteString("Main", "k=v", "v", file_.c_str()));
    EXPECT_EQ(SectionNames(file_), (std::vector<std::string>{"Main"}));
}

TEST_F(ProfileTest, AWriteThatCannotFinishLeavesTheOldFileWhole) {
    const std::string before = "[Main]\r\nPath=C:\\Game\r\nVer=1\r\n";
    Write(before);
    // The disk "fills up" a little past the old size, in the middle of the new content.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = before.size() + 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool written = WriteString("Main", "Path", std::string(4096, 'x').c_str(), file_.c_str());
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(written);
    EXPECT_EQ(Read(), before);
    // Nothing is left beside it.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root_.path())) {
        if (entry.path().filename().string().rfind("test.ini", 0) == 0) ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(ProfileTest, WritersOfSeveralThreadsLoseNoKey) {
    constexpr int kThreads = 4;
    constexpr int kKeys = 25;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int k = 0; k < kKeys; ++k) {
                std::string key = "k" + std::to_string(t) + "_" + std::to_string(k);
                EXPECT_TRUE(WriteString("S", key.c_str(), "v", file_.c_str()));
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(KeyNames(file_, "S").size(), static_cast<size_t>(kThreads * kKeys));
}

TEST_F(ProfileTest, BareFileNamesLiveInTheWindowsFolder) {
    ASSERT_TRUE(WriteString("S", "k", "v", "launcher.ini"));
    EXPECT_TRUE(std::filesystem::exists(Folder(SpecialFolder::kWindows) / "launcher.ini"));
    EXPECT_EQ(ReadString("LAUNCHER.INI", "s", "K"), "v");
    ASSERT_TRUE(WriteString("S", "k", "w", "C:\\Games\\..\\game.ini"));
    EXPECT_EQ(ReadString((root_.path() / "drives/c/game.ini").string(), "S", "k"), "w");
    EXPECT_FALSE(WriteString("S", "k", "v", "C:\\no\\such\\folder\\x.ini"));
    EXPECT_EQ(ReadString("C:\\no\\such\\x.ini", "S", "k", "dflt"), "dflt");
}

// The one reading rule of integers, with what it tells beyond the value:
// whether digits came and whether the number fits unwrapped.
TEST(ProfileInt, ReadIntTellsDigitsAndFit) {
    const struct {
        const char* text;
        int32_t value;
        bool digits;
        bool exact;
    } cases[] = {
        {"42", 42, true, true},
        {"+1", 1, true, true},
        {"1 ; one item", 1, true, true},
        {"2x", 2, true, true},
        {"-17", -17, true, true},
        {"-0", 0, true, true},
        {"007", 7, true, true},
        {"2147483647", 2147483647, true, true},
        {"-2147483648", INT32_MIN, true, true},
        {"2147483648", INT32_MIN, true, false},
        {"4294967295", -1, true, false},
        {"4294967297", -1, true, false},
        {"99999999999", -1, true, false},
        {"", 0, false, false},
        {"abc", 0, false, false},
        {"-", 0, false, false},
        {"+ 1", 0, false, false},
        {" 1", 0, false, false},  // GetString's text has no leading blank
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const IntReading r = ReadInt(c.text);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.digits, c.digits);
        EXPECT_EQ(r.exact, c.exact);
    }
}

}  // namespace
