// The skin file of the editor's states.
#include <gtest/gtest.h>

#include <fstream>

#include "klcore/KLArgParser.h"
#include "klcore/LaunchScript.h"
#include "klui/KLFrameModel.h"
#include "klui/SkinFile.h"
#include "testsupport.h"

using namespace klui;

namespace {

const char kDefaultFonts[] =
    "\t<font>\n"
    "\t\t<push h=\"12\" w=\"0\" esc=\"0\" ori=\"0\" wei=\"0\" i=\"0\" u=\"0\" s=\"0\" charset=\"1\" op=\"0\" cp=\"0\" "
    "q=\"0\" p=\"0\" name=\"\" color=\"0\" />\n"
    "\t\t<inform h=\"12\" w=\"0\" esc=\"0\" ori=\"0\" wei=\"0\" i=\"0\" u=\"0\" s=\"0\" charset=\"1\" op=\"0\" cp=\"0\" "
    "q=\"0\" p=\"0\" name=\"\" color=\"0\" />\n"
    "\t\t<other h=\"12\" w=\"0\" esc=\"0\" ori=\"0\" wei=\"0\" i=\"0\" u=\"0\" s=\"0\" charset=\"1\" op=\"0\" cp=\"0\" "
    "q=\"0\" p=\"0\" name=\"\" color=\"0\" />\n"
    "\t</font>\n";

TEST(SkinFile, UntouchedEditorGivesZeroBoxAndEmptyButtons) {
    SkinEditorState state;
    EXPECT_EQ(SkinFileText(state), std::string("<?xml version='1.0' encoding='UTF-8'?>\n<drovan>\n"
                                               "\t<background></background>\n\t<box>0</box>\n") +
                                       kDefaultFonts + "\t<buttons>\n\t</buttons>\n</drovan>\n");
}

TEST(SkinFile, NamesPathsFontsAndButtons) {
    SkinEditorState state;
    state.backgroundField = "C:\\skins\\back&front.bmp";
    state.transparencyField = "35";
    state.push.font.height = -15;
    state.push.font.weight = 700;
    state.push.font.italic = 255;
    state.push.SetFace("Sans <Bold>");
    state.push.colour = 0x00FF8040;
    state.buttons = {"Home", "Say \"hi\""};
    std::string text = SkinFileText(state);
    EXPECT_NE(text.find("\t<background>back&amp;front.bmp</background>\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\t<box>35</box>\n"), std::string::npos);
    EXPECT_NE(text.find("\t\t<push h=\"-15\" w=\"0\" esc=\"0\" ori=\"0\" wei=\"700\" i=\"255\" u=\"0\" s=\"0\" "
                        "charset=\"1\" op=\"0\" cp=\"0\" q=\"0\" p=\"0\" name=\"Sans &lt;Bold&gt;\" "
                        "color=\"16744512\" />\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\t<buttons>\n\t\t<button text=\"Home\" width=\"60\" height=\"23\">\n\t\t</button>\n"
                        "\t\t<button text=\"Say &quot;hi&quot;\" width=\"60\" height=\"23\">\n\t\t</button>\n"
                        "\t</buttons>\n"),
              std::string::npos)
        << text;

    SkinEditorState plain;
    plain.backgroundField = "back.bmp";
    EXPECT_NE(SkinFileText(plain).find("<background>back.bmp</background>"), std::string::npos)
        << "a path without a backslash is written whole";
}

TEST(SkinFile, ReadsBackAsAScriptsUiElement) {
    SkinEditorState state;
    state.transparencyField = "40";
    state.push.SetFace("A&B");
    state.push.font.height = 16;
    state.buttons = {"<One>", "Two"};
    std::string text = SkinFileText(state);
    // The skin children go under a script's ui element.
    size_t from = text.find("<drovan>\n") + 9;
    size_t to = text.find("</drovan>");
    std::string script = "<drovan><ui>" + text.substr(from, to - from) + "</ui></drovan>";
    pelmora::test::ScopedStateRoot root;
    CKLArgParser parser;
    ASSERT_EQ(parser.Script()->LoadFromMemory(script), 1);
    Skin skin = ReadSkin(*parser.Script(), false);
    EXPECT_EQ(skin.boxTransparency, 40);
    ASSERT_TRUE(skin.push);
    EXPECT_EQ(skin.push->Face(), "A&B");
    EXPECT_EQ(skin.push->font.height, 16);
    ASSERT_EQ(skin.buttons.size(), 2u);
    EXPECT_EQ(skin.buttons[0].text, "<One>");
    EXPECT_EQ(skin.buttons[0].width, 60);
}

TEST(SkinFile, WritesAFileOrNothing) {
    pelmora::test::TempDir dir;
    SkinEditorState state;
    auto path = dir.path() / "skin.kl2";
    ASSERT_TRUE(WriteSkinFile(path.string(), state));
    std::ifstream in(path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, SkinFileText(state));
    EXPECT_FALSE(WriteSkinFile((dir.path() / "no" / "such" / "skin.kl2").string(), state));
}

}  // namespace
