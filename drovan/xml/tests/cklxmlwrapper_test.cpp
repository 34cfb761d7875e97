#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <string>

#include "drovan/xml/CKLXMLWrapper.h"
#include "plat/dialogs.h"
#include "plat/paths.h"
#include "testsupport.h"

namespace {

const char* kDocument =
    "<solvane build=\"7\">\n"
    "  <item name=\"first\">one</item>\n"
    "  <Item name=\"second\"><![CDATA[two]]></Item>\n"
    "  <item name=\"third\"><sub/>three</item>\n"
    "  <empty/>\n"
    "</solvane>\n";

class CKLXMLWrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::DialogRecorder::ForceHeadless(true);
        plat::DialogRecorder::Reset();
    }
    void TearDown() override { plat::DialogRecorder::ForceHeadless(false); }
    pelmora::test::ScopedStateRoot root_;
};

TEST_F(CKLXMLWrapperTest, NavigatesChildrenWithAStack) {
    CKLXMLWrapper xml;
    ASSERT_TRUE(xml.LoadText(kDocument));
    char buffer[64];
    EXPECT_TRUE(xml.GetAttribute("build", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "7");
    EXPECT_FALSE(xml.LeaveChild());  // the stack starts empty

    // Counting ignores case; entering does not.
    EXPECT_EQ(xml.CountChildren("item"), 3);
    EXPECT_EQ(xml.CountChildren("ITEM"), 3);
    EXPECT_TRUE(xml.EnterChild("item", 1));
    EXPECT_TRUE(xml.GetAttribute("name", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "third");
    EXPECT_TRUE(xml.GetElementText(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "three");
    EXPECT_TRUE(xml.EnterChild("sub", 0));
    EXPECT_FALSE(xml.GetElementText(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "");
    EXPECT_TRUE(xml.LeaveChild());
    EXPECT_TRUE(xml.LeaveChild());
    EXPECT_FALSE(xml.EnterChild("item", 2));  // nothing changes
    EXPECT_TRUE(xml.EnterChild("Item", 0));
    EXPECT_TRUE(xml.GetElementText(buffer));  // CDATA counts as text
    EXPECT_STREQ(buffer, "two");

    xml.Rewind();
    EXPECT_FALSE(xml.LeaveChild());
    EXPECT_TRUE(xml.GetAttribute("build", buffer, sizeof buffer));
    EXPECT_FALSE(xml.GetAttribute("missing", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "");
}

TEST_F(CKLXMLWrapperTest, TextsThatDoNotFitAreRefused) {
    CKLXMLWrapper xml;
    ASSERT_TRUE(xml.LoadText(kDocument));
    ASSERT_TRUE(xml.EnterChild("item", 0));
    char buffer[6] = "xxxxx";
    EXPECT_FALSE(xml.GetAttribute("name", buffer, 5));  // "first" needs 6
    EXPECT_STREQ(buffer, "");
    EXPECT_TRUE(xml.GetAttribute("name", buffer, 6));
    EXPECT_STREQ(buffer, "first");
    EXPECT_FALSE(xml.GetElementText(buffer, 3));
    EXPECT_FALSE(xml.GetAttribute("name", nullptr, 0));
}

TEST_F(CKLXMLWrapperTest, FirstElementMustBeSolvane) {
    CKLXMLWrapper xml;
    EXPECT_TRUE(xml.LoadText("<SOLVANE/>"));  // the text form ignores case
    EXPECT_FALSE(xml.LoadText("<solvanes/>"));
    EXPECT_FALSE(xml.LoadText("<solvane>"));
    EXPECT_FALSE(xml.LoadText(""));
    EXPECT_FALSE(xml.LoadText(nullptr));
    char buffer[8];
    EXPECT_FALSE(xml.GetAttribute("a", buffer, sizeof buffer));
    xml.Rewind();
    EXPECT_EQ(xml.CountChildren("x"), 0);
    EXPECT_TRUE(plat::DialogRecorder::Records().empty());  // no box from the text form
}

TEST_F(CKLXMLWrapperTest, LoadFileResolvesWindowsPathsAndComparesRootExactly) {
    std::filesystem::path folder = plat::ResolvePath("C:\\Data");
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "Cat.xml") << kDocument;
    std::ofstream(folder / "upper.xml") << "<Solvane/>";

    CKLXMLWrapper xml;
    EXPECT_TRUE(xml.LoadFile("C:\\DATA\\cat.XML"));
    EXPECT_EQ(xml.CountChildren("item"), 3);
    EXPECT_TRUE(plat::DialogRecorder::Records().empty());

    EXPECT_FALSE(xml.LoadFile("C:\\Data\\upper.xml"));
    ASSERT_EQ(plat::DialogRecorder::Records().size(), 1u);
    EXPECT_EQ(plat::DialogRecorder::Records()[0].text,
              "XML Parsing error inside file 'C:\\Data\\upper.xml'.\n\nAt line 1, column 1.\n"
              "First Tag should be 'solvane'.\n");
    EXPECT_FALSE(xml.EnterChild("item", 0));  // a refused document leaves nothing current
}

TEST_F(CKLXMLWrapperTest, ReaderGivesElementPositions) {
    drovan::xml::Document doc;
    ASSERT_TRUE(doc.LoadBuffer(kDocument, std::strlen(kDocument)));
    drovan::xml::Element root = doc.Root();
    drovan::xml::Element third = root.Child("item", 1);  // "Item" is not "item"
    ASSERT_TRUE(third);
    EXPECT_EQ(third.Attribute("name"), "third");
    EXPECT_EQ(third.Where().line, 4);
    EXPECT_EQ(third.Where().column, 3);
    EXPECT_EQ(third.Parent(), root);
    EXPECT_EQ(third.NextSibling().Name(), "empty");
    EXPECT_FALSE(third.NextSibling().NextSibling());
    EXPECT_EQ(root.FirstChild().Name(), "item");
    EXPECT_FALSE(root.Parent());
    EXPECT_EQ(root.CountChildren("", false), 4u);

    EXPECT_FALSE(doc.LoadBuffer("<a>\n<b></a>", 11));
    EXPECT_EQ(doc.ErrorPosition().line, 2);
    EXPECT_FALSE(doc.ErrorText().empty());
    EXPECT_FALSE(doc.Root());
}

}  // namespace
