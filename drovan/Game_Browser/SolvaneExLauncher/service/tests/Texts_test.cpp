// The service's texts: error texts by phase, progress texts, languages and
// the encoding of report values.
#include <gtest/gtest.h>

#include "sxsvc/ExTexts.h"

namespace {

TEST(ExTexts, ErrorTextsByPhaseInBothForms) {
    struct Case {
        int code;
        int id;
        const char* english;
    };
    const Case cases[] = {
        {-300, 1000, "Initialization has failed. Please try again."},
        {-2, 1000, "Initialization has failed. Please try again."},
        {-1000, 106, "The game is being updated or another game is running."},
        {-1002, 1100, "Failed to load the launcher modules."},
        {-2013, 1200, "Failed to install the game. Please try again."},
        {-2014, 1210,
         "The download folder was not chosen in the folder dialog. Please choose the download folder again."},
        {-3012, 1300, "Failed to update the game. Please try again."},
        {-4001, 1400, "Failed to start the game. Please see if the game is already running."},
        {-5999, 1500, "Failed to show the user interface. Please try again."},
        {-6000, 1900, "Unknown error occurred. Please try again."},
        {-1, 1900, "Unknown error occurred. Please try again."},
        {0, 1900, "Unknown error occurred. Please try again."},
        {7, 1900, "Unknown error occurred. Please try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(sx::ErrorStringId(c.code), c.id);
        EXPECT_EQ(sx::ErrorText(c.code, true, 0), "[" + std::to_string(c.code) + "] " + c.english);
        EXPECT_EQ(sx::ErrorText(c.code, false, 0), std::string(c.english) + "[" + std::to_string(c.code) + "]");
    }
}

TEST(ExTexts, EveryIdHasThreeDifferentLanguagesAndUnknownIdsAreEmpty) {
    for (int id : {100, 101, 102, 103, 104, 105, 106, 200, 201, 202, 203, 204, 1000, 1100, 1200, 1210, 1300, 1400,
                   1500, 1900}) {
        SCOPED_TRACE(id);
        const std::string en = sx::LoadString(id, 0);
        EXPECT_FALSE(en.empty());
        EXPECT_FALSE(sx::LoadString(id, 1).empty());
        EXPECT_FALSE(sx::LoadString(id, 2).empty());
        if (id != 101) {  // "min" reads the same in English and Spanish
            EXPECT_NE(en, sx::LoadString(id, 1));
        }
        EXPECT_NE(en, sx::LoadString(id, 2));
        EXPECT_EQ(sx::LoadString(id, 9), en);  // other languages read English
    }
    EXPECT_EQ(sx::LoadString(107, 0), "");
    EXPECT_EQ(sx::ErrorText(-1000, false, 2).find("Das Spiel"), 0u);
}

TEST(ExTexts, ProgressTexts) {
    struct Case {
        sx::ProgressText got;
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {sx::TransferRateText(-1, 0), "setTransferText", ""},
        {sx::TransferRateText(999, 0), "setTransferText", "Transfer speed : 999 KB/sec"},
        {sx::TransferRateText(1000, 0), "setTransferText", "Transfer speed : 1000 KB/sec"},
        {sx::TransferRateText(1001, 0), "setTransferText", "Transfer speed : 1.001 MB/sec"},
        {sx::TransferRateText(1234, 0), "setTransferText", "Transfer speed : 1.234 MB/sec"},
        {sx::RestTimeText(-1, 5, 5, 0), "setTimeText", ""},
        {sx::RestTimeText(59999, -1, -1, 0), "setTimeText", "Time left : 59 sec "},
        {sx::RestTimeText(60000, -1, -1, 0), "setTimeText", "Time left : 1 min "},
        {sx::RestTimeText(125000, -1, -1, 0), "setTimeText", "Time left : 2 min "},
        {sx::RestTimeText(3000, 1024, 512, 0), "setTimeText", "Time left : 3 sec (512/1024)"},
        {sx::RestTimeText(3000, 2048, 1536, 0), "setTimeText", "Time left : 3 sec (1/2Kb)"},
        {sx::RestTimeText(3000, 1048576, 1048575, 0), "setTimeText", "Time left : 3 sec (1023/1024Kb)"},
        {sx::RestTimeText(3000, 3 * 1048576, 1048577, 0), "setTimeText", "Time left : 3 sec (1/3Mb)"},
        {sx::FileCountText(2, 5, 0), "setFilecountText", "Remaining file(s) : 2/5"},
        {sx::FileCountText(-1, -1, 0), "setFilecountText", ""},
        {sx::FilenameText(nullptr, 0), "setFilenameText", ""},
        {sx::FilenameText("", 0), "setFilenameText", "Current file : "},
        {sx::FilenameText("C:\\Games\\a/setup.exe", 0), "setFilenameText", "Current file : setup.exe"},
        {sx::ProgressBarText(-5, 1), "setProgress1", "0"},
        {sx::ProgressBarText(42, 2), "setProgress2", "42"},
        {sx::ProgressBarText(150, 2), "setProgress2", "100"},
        {sx::ActionTextId(204, 0), "setActionText", "Cancelled the game installation."},
        {sx::ActionText("Patching"), "setActionText", "Patching"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.name, c.name);
        EXPECT_EQ(c.got.text, c.text);
    }
    // Texts are cut at 63 characters (action and file name at 259).
    EXPECT_EQ(sx::RestTimeText(3000, 2048, 1536, 2).text.size() <= 63, true);
    EXPECT_EQ(sx::ActionText(std::string(400, 'a').c_str()).text.size(), 259u);
}

TEST(ExTexts, ReportValuesArePercentEncoded) {
    EXPECT_EQ(sx::EncodeReportValue("user01"), "user01");
    EXPECT_EQ(sx::EncodeReportValue("a b&value=9"), "a%20b%26value%3D9");
    EXPECT_EQ(sx::EncodeReportValue("00:11-22"), "00%3A11-22");
    EXPECT_EQ(sx::EncodeReportValue("2026/12/15"), "2026%2F12%2F15");
}

}  // namespace
