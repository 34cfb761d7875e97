// The setup log: switched on by its registry value, levels, the size reset.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "childprocess.h"
#include "pelmgr/SetupLog.h"
#include "plat/registry.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
namespace reg = plat::reg;
using pelmgr::WriteLog;

struct LogCase {
    const char* name;
    std::optional<uint32_t> value;  // the registry value; nullopt: none
    uint64_t existingBytes;         // a log of this size is there before
    bool fileExpected;
    std::vector<std::string> lines;  // expected lines after the start line ("" when no file)
    bool startsOver;                 // the old content is gone
};

TEST(SetupLog, ValueLevelsAndReset) {
    const LogCase cases[] = {
        {"no value", std::nullopt, 0, false, {}, false},
        {"level 1", 1u, 0, true, {"[ozzoSetup]failure 7"}, false},
        {"level 2", 2u, 0, true, {"[ozzoSetup]failure 7", "[ozzoSetup]detail x"}, false},
        {"level 256 acts as 0", 256u, 0, true, {}, false},
        {"a small log is appended to", 2u, 100, true,
         {"[ozzoSetup]failure 7", "[ozzoSetup]detail x"}, false},
        {"at the reset size", 2u, pelmgr::kLogResetSize, true, {"[ozzoSetup]failure 7", "[ozzoSetup]detail x"}, true},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.name);
        pelmora::test::ScopedStateRoot root;
        pelmora::test::TempDir folder;
        const fs::path file = folder.path() / pelmgr::kLogFileName;
        if (c.existingBytes) {
            std::ofstream(file, std::ios::binary) << std::string(c.existingBytes, 'o');
        }
        if (c.value) reg::SetDword(reg::kLocalMachine, pelmgr::kLogSettingsKey, pelmgr::kLogValue, *c.value);
        EXPECT_EQ(pelmgr::LogStartFromSettings(folder.path()), c.value.has_value());
        WriteLog(1, "failure %d", 7);
        WriteLog(2, "detail %s", "x");
        WriteLog(3, "never");
        WriteLog(1, "%s", "");  // an empty message writes nothing
        pelmgr::LogStop();
        WriteLog(1, "after the stop");

        ASSERT_EQ(fs::exists(file), c.fileExpected);
        if (!c.fileExpected) continue;
        std::string text = pelmora::test::ReadFile(file);
        if (c.existingBytes && !c.startsOver) {
            ASSERT_EQ(text.compare(0, c.existingBytes, std::string(c.existingBytes, 'o')), 0);
            text = text.substr(c.existingBytes);
        }
        // With a reset the file holds the start line's successors only when
        // the start line itself triggered it: it is written first.
        std::vector<std::string> lines;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find("\r\n", at);
            ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
            lines.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].rfind("[ozzoSetup]===== Start [ ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("] Level = " + std::to_string(*c.value & 0xFF) + " ====="), std::string::npos)
            << lines[0];
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.lines);
    }
}

TEST(SetupLog, AFullLogHoldsOnlyTheNextLine) {
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir folder;
    pelmgr::LogStart(false, 2, folder.path());
    const fs::path file = folder.path() / pelmgr::kLogFileName;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(pelmgr::kLogResetSize + 10, 'o');
    WriteLog(2, "next");
    WriteLog(2, "and more");
    pelmgr::LogStop();
    EXPECT_EQ(pelmora::test::ReadFile(file), "[ozzoSetup]next\r\n[ozzoSetup]and more\r\n");
}

TEST(SetupLog, LongMessagesAreCut) {
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir folder;
    pelmgr::LogStart(false, 2, folder.path());
    fs::remove(folder.path() / pelmgr::kLogFileName);
    WriteLog(2, "%s", std::string(5000, 'z').c_str());
    pelmgr::LogStop();
    const std::string text = pelmora::test::ReadFile(folder.path() / pelmgr::kLogFileName);
    EXPECT_EQ(text.size(), 1024u + 2);
}

}  // namespace
