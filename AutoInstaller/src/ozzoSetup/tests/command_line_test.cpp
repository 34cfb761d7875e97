// The command line scan and the XML argument.
#include <gtest/gtest.h>

#include <vector>

#include "ozzosetup/CommandLine.h"
#include "pelmgr/Download.h"
#include "pelmgr/SetupSettings.h"
#include "plat/registry.h"
#include "testsupport.h"

namespace {

using ozzosetup::RunSettings;

std::vector<int> g_reports;
void Record(int code) { g_reports.push_back(code); }

const char kGood[] = "<PARAM><SOURCE>http://h/dist/pelsetup/l.xml</SOURCE><MODE>gamestart</MODE></PARAM>";

TEST(CommandLine, Scan) {
    const struct {
        const char* name;
        std::vector<std::string> args;  // after the program
        bool ok;
        bool uninstall;
        uint32_t window;
        std::string source;
        std::vector<int> reports;
    } cases[] = {
        {"-x and -w", {"-x", kGood, "-w", "77"}, true, false, 77, "http://h/dist/pelsetup/l.xml", {}},
        {"upper-case X", {"-X", kGood}, true, false, 0, "http://h/dist/pelsetup/l.xml", {}},
        {"a longer token", {"-xml", kGood, "-window", "5"}, true, false, 5, "http://h/dist/pelsetup/l.xml", {}},
        {"-x last", {"-w", "3", "-x"}, true, false, 3, "", {}},
        {"-w last", {"-x", kGood, "-w"}, true, false, 0, "http://h/dist/pelsetup/l.xml", {}},
        {"-w abc", {"-x", kGood, "-w", "abc"}, true, false, 0, "http://h/dist/pelsetup/l.xml", {}},
        {"bad XML", {"-x", "<PARAM><SOURCE>x"}, false, false, 0, "", {1201}},
        {"-u with a good -x", {"-u", "-x", kGood}, true, true, 0, "http://h/dist/pelsetup/l.xml", {}},
        {"-u with a bad -x", {"-x", "junk", "-U"}, false, true, 0, "", {1201}},
        {"the last -x decides", {"-x", "junk", "-x", kGood}, true, false, 0, "http://h/dist/pelsetup/l.xml", {}},
        {"a good -x then a bad one", {"-x", kGood, "-x", "<PARAM><MODE></MODE></PARAM>"}, false, false, 0,
         "http://h/dist/pelsetup/l.xml", {1201}},
        {"others ignored", {"-q", "x", "-"}, true, false, 0, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{"ozzoSetup"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunSettings s;
        g_reports.clear();
        EXPECT_EQ(ozzosetup::ScanCommandLine(argv, &s, &Record), c.ok);
        EXPECT_EQ(s.uninstall, c.uninstall);
        EXPECT_EQ(s.callerWindow, c.window);
        EXPECT_EQ(s.sourceURL, c.source);
        EXPECT_EQ(g_reports, c.reports);
    }
}

TEST(CommandLine, ArgumentWithAQuoteStaysOneToken) {
    // The argument reaches the program as one argv item; a quote in it is text.
    const std::string arg =
        "<PARAM><SOURCE>http://h/dist/pelsetup/l.xml?a=\" -u \"</SOURCE><MODE>gamestart</MODE></PARAM>";
    RunSettings s;
    EXPECT_TRUE(ozzosetup::ScanCommandLine({"ozzoSetup", "-x", arg}, &s));
    EXPECT_FALSE(s.uninstall);
    EXPECT_EQ(s.sourceURL, "http://h/dist/pelsetup/l.xml?a=\" -u \"");
}

TEST(CommandLine, NoArgumentGivesTheDefaults) {
    pelmora::test::ScopedStateRoot root;
    const struct {
        const char* host;  // the setting, or null
        std::string source;
    } cases[] = {
        {nullptr, "https://cdn.ozzo.com/tarvikusa/dist/pelsetup/control.xml"},
        {"127.0.0.1:8080", "https://127.0.0.1:8080/tarvikusa/dist/pelsetup/control.xml"},
    };
    for (const auto& c : cases) {
        if (c.host) {
            plat::reg::SetString(plat::reg::kLocalMachine, pelmgr::kSettingsKey, ozzosetup::kDefaultListHostValue,
                                 c.host);
        }
        RunSettings s;
        s.showDialog = 0;
        s.forceDelete = 0;
        g_reports.clear();
        EXPECT_TRUE(ozzosetup::ScanCommandLine({"ozzoSetup"}, &s, &Record));
        EXPECT_EQ(g_reports, std::vector<int>{1200});
        EXPECT_EQ(s.sourceURL, c.source);
        // The built-in address passes the address check as it comes, with
        // plain http not allowed.
        if (!c.host) {
            EXPECT_TRUE(pelmgr::CheckDownloadURL(s.sourceURL)) << s.sourceURL;
        }
        EXPECT_EQ(s.mode, "gamestart");
        EXPECT_EQ(s.showDialog, 1);
        EXPECT_EQ(s.forceDelete, 1);
        EXPECT_FALSE(s.uninstall);
    }
}

TEST(ParseXMLArgument, Table) {
    const struct {
        const char* name;
        std::string text;
        bool ok;
        std::string source, mode;
        int showDialog, forceDelete;  // from 7 and 8 before the call
    } cases[] = {
        {"all four", "<PARAM><SOURCE>s</SOURCE><MODE>m</MODE><FORCEDELETE>0</FORCEDELETE><SHOWDLG>0</SHOWDLG></PARAM>",
         true, "s", "m", 0, 0},
        {"missing ones stay", "<PARAM><SOURCE>s</SOURCE><MODE>m</MODE></PARAM>", true, "s", "m", 7, 8},
        {"not a number reads 0", "<PARAM><SOURCE>s</SOURCE><MODE>m</MODE><SHOWDLG>yes</SHOWDLG>"
         "<FORCEDELETE> 12x</FORCEDELETE></PARAM>", true, "s", "m", 0, 12},
        {"empty mode", "<PARAM><SOURCE>s</SOURCE><MODE></MODE></PARAM>", false, "s", "", 7, 8},
        {"no source", "<PARAM><MODE>m</MODE></PARAM>", false, "", "m", 7, 8},
        {"another root", "<ARG><SOURCE>s</SOURCE><MODE>m</MODE></ARG>", false, "", "", 7, 8},
        {"does not parse", "<PARAM><SOURCE>s</SOURCE><MODE>m</MODE>", false, "", "", 7, 8},
        {"cut at 4095 characters", "<PARAM><SOURCE>s</SOURCE><MODE>m</MODE></PARAM>" + std::string(4096, ' ') + "<x",
         true, "s", "m", 7, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunSettings s;
        s.showDialog = 7;
        s.forceDelete = 8;
        EXPECT_EQ(ozzosetup::ParseXMLArgument(c.text, &s), c.ok);
        EXPECT_EQ(s.sourceURL, c.source);
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ(s.showDialog, c.showDialog);
        EXPECT_EQ(s.forceDelete, c.forceDelete);
    }
}

}  // namespace
