// The XML cursor as the launch service uses it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "drovan/xml/CKLXMLWrapper.h"
#include "plat/dialogs.h"
#include "plat/paths.h"
#include "testsupport.h"

namespace {

class XmlWrapper : public ::testing::Test {
protected:
    void SetUp() override {
        plat::DialogRecorder::ForceHeadless(true);
        plat::DialogRecorder::Reset();
    }
    void TearDown() override { plat::DialogRecorder::ForceHeadless(false); }
    pelmora::test::ScopedStateRoot root_;
};

TEST_F(XmlWrapper, LoadsAndCursor) {
    struct Case {
        const char* text;
        const char* root;
        bool loads;
    };
    const Case cases[] = {
        {"<SOLVANE><a/></SOLVANE>", "solvane", true},
        {"<?xml version=\"1.0\"?>\n<solvane/>", "solvane", true},
        {"<drovan/>", "drovan", true},
        {"<drovan/>", "solvane", false},
        {"<solvane>", "solvane", false},
    };
    for (const Case& c : cases) {
        CKLXMLWrapper xml;
        EXPECT_EQ(xml.LoadText(c.text, c.root), c.loads) << c.text;
        EXPECT_FALSE(xml.LeaveChild()) << c.text;  // nothing entered after a load
    }
    EXPECT_TRUE(plat::DialogRecorder::Records().empty());

    CKLXMLWrapper xml;
    ASSERT_TRUE(xml.LoadText("<solvane><a flag=\"\" id=\"7\"><b>x</b></a><a id=\"8\"/><c><d/></c></solvane>", "solvane"));
    EXPECT_FALSE(xml.EnterChild("missing", 0));
    EXPECT_EQ(xml.CountChildren("a"), 2);  // still on the document element
    char out[16] = "stale";
    EXPECT_FALSE(xml.GetChildAttribute("a", "flag", 0, out, sizeof out));  // present without a value
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(xml.GetChildAttribute("A", "ID", 1, out, sizeof out));
    EXPECT_STREQ(out, "8");
    EXPECT_FALSE(xml.GetChildText("c", 0, out, sizeof out));  // child elements only
    ASSERT_TRUE(xml.EnterChildAt(-1));
    EXPECT_EQ(xml.Current().Name(), "c");
    EXPECT_TRUE(xml.LeaveChild());
    ASSERT_TRUE(xml.EnterChild("a", -1));
    EXPECT_TRUE(xml.GetAttribute("id", out, sizeof out));
    EXPECT_STREQ(out, "8");
}

TEST_F(XmlWrapper, WrongRootBox) {
    std::filesystem::path folder = plat::ResolvePath("C:\\Data");
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "main.xml") << "<exlauncher/>";
    CKLXMLWrapper xml;
    EXPECT_FALSE(xml.LoadFile("C:\\Data\\main.xml"));
    ASSERT_EQ(plat::DialogRecorder::Records().size(), 1u);
    EXPECT_EQ(plat::DialogRecorder::Records()[0].caption, "XML Parsing error");
    const std::string text = plat::DialogRecorder::Records()[0].text;
    EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), "First Tag should be 'solvane'.\n");
}

}  // namespace
