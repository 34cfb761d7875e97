// The description file "solvaneui.main.xml": service code, window, title
// bar, caption, and the files the service must refuse.
#include <gtest/gtest.h>

#include <fstream>

#include "UIInfo.h"
#include "plat/dialogs.h"
#include "testsupport.h"

namespace {

using solvaneui::CMngSolvaneUIInfo;

std::string Describe(const std::string& sitecode, const std::string& window,
                     const std::string& title = R"(<title left="1" top="2" right="900" bottom="40"/>)",
                     const std::string& root = "solvane") {
    return "<?xml version=\"1.0\"?><" + root + "><solvaneui>" + sitecode + window + title + "</solvaneui></" + root +
           ">";
}

struct SettingsCase {
    const char* what;
    std::string xml;
    SolvaneReturnCode status;
    uint32_t code;
    bool round;
    std::string title;
};

TEST(Settings, DescriptionFileTable) {
    const std::string win = R"(<window width="950" height="630"/>)";
    const std::string site = R"(<sitecode nation="usa" type="real" site="def"/>)";
    const std::vector<SettingsCase> cases = {
        {"upper-case nation has no site", Describe(R"(<sitecode nation="USA" type="real" site="def"/>)", win),
         SOLVANE_RETURN_OK, 0x200, false, "ozzo DIVUVEZ"},
        {"1st usa real", Describe(R"(<sitecode nation="usa" type="real" site="1st"/>)", win), SOLVANE_RETURN_OK,
         0x10202, false, "ozzo DIVUVEZ"},
        {"kor alpha", Describe(R"(<sitecode nation="kor" type="alpha" site="x"/>)", win), SOLVANE_RETURN_OK, 0x101,
         false, "ozzo DIVUVEZ"},
        {"chn beta", Describe(R"(<sitecode nation="chn" type="beta" site="def"/>)", win), SOLVANE_RETURN_OK, 0x304,
         false, "ozzo DIVUVEZ"},
        {"jpn dev, unknown type parts", Describe(R"(<sitecode nation="jpn" type="dev" site="1ST"/>)", win),
         SOLVANE_RETURN_OK, 0x403, false, "ozzo DIVUVEZ"},
        {"round edges", Describe(site, R"(<window width="950" height="630" edgestyle="round"/>)"), SOLVANE_RETURN_OK,
         0x202, true, "ozzo DIVUVEZ"},
        {"Round is not round", Describe(site, R"(<window width="950" height="630" edgestyle="Round"/>)"),
         SOLVANE_RETURN_OK, 0x202, false, "ozzo DIVUVEZ"},
        {"own title kept whole",
         Describe(site, "<window width=\"950\" height=\"630\" title=\"" + std::string(300, 'T') + "\"/>"),
         SOLVANE_RETURN_OK, 0x202, false, std::string(300, 'T')},
        {"missing site attribute", Describe(R"(<sitecode nation="usa" type="real"/>)", win), 32, 0, false, ""},
        {"missing width", Describe(site, R"(<window height="630"/>)"), 32, 0, false, ""},
        {"missing title bar bottom", Describe(site, win, R"(<title left="1" top="2" right="3"/>)"), 32, 0, false, ""},
        {"no title bar element", Describe(site, win, ""), 32, 0, false, ""},
        {"wrong root", Describe(site, win, R"(<title left="1" top="2" right="3" bottom="4"/>)", "solvanex"), 32, 0,
         false, ""},
        {"root in capitals", Describe(site, win, R"(<title left="1" top="2" right="3" bottom="4"/>)", "Solvane"), 32,
         0, false, ""},
        {"no solvaneui", "<solvane><other/></solvane>", 32, 0, false, ""},
        {"not xml", "<solvane><solvaneui>", 32, 0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CMngSolvaneUIInfo info;
        EXPECT_EQ(info.ParseText(c.xml.c_str()), c.status);
        if (c.status != SOLVANE_RETURN_OK) continue;
        EXPECT_EQ(info.serviceCode, c.code);
        EXPECT_EQ(info.roundEdges, c.round);
        EXPECT_EQ(info.title, c.title);
        EXPECT_EQ(info.width, 950);
        EXPECT_EQ(info.height, 630);
    }
}

TEST(Settings, FileOfTheCurrentFolderAndPageTable) {
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir folder;
    plat::DialogRecorder::ForceHeadless(true);
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());

    CMngSolvaneUIInfo missing;
    EXPECT_EQ(missing.Initialize(), 32u);

    {
        std::ofstream out("solvaneui.main.xml");
        out << Describe(R"(<sitecode nation="usa" type="real" site="1st"/>)",
                        R"(<window width="800" height="600" edgestyle="round" title="Portal"/>)",
                        R"(<title left="5" top="6" right="700" bottom="30"/>)");
    }
    CMngSolvaneUIInfo info;
    ASSERT_EQ(info.Initialize(), SOLVANE_RETURN_OK);
    EXPECT_EQ(info.serviceCode, 0x10202u);
    EXPECT_EQ(info.title, "Portal");
    EXPECT_TRUE(info.roundEdges);
    EXPECT_EQ(info.titleBar.left, 5);
    EXPECT_EQ(info.titleBar.bottom, 30);
    EXPECT_EQ(info.Page(0, 0), "");
    for (int language = 0; language < 3; ++language) {
        EXPECT_EQ(info.Page(1, language), "solvaneres://pages/110");
        EXPECT_EQ(info.Page(2, language), "solvaneres://pages/111");
        EXPECT_EQ(info.Page(3, language), "solvaneres://pages/112");
    }
    EXPECT_EQ(info.Page(3, 3), "");

    {
        std::ofstream out("solvaneui.main.xml", std::ios::trunc);
        out << "<Solvane><solvaneui/></Solvane>";
    }
    CMngSolvaneUIInfo wrongRoot;
    EXPECT_EQ(wrongRoot.Initialize(), 32u);
    std::filesystem::current_path(previous);
    plat::DialogRecorder::ForceHeadless(false);
}

}  // namespace
