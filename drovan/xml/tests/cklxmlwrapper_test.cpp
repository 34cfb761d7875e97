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

// A game's document: its first element is "drovan", not "solvane".
const char* kGameDocument =
    "<?xml version=\"1.0\"?>\n"
    "<drovan id=\"g1\">\n"
    "  <param>first</param>\n"
    "  <Param>second</Param>\n"
    "  <param><sub/></param>\n"
    "  <file path=\"a.exe\" empty=\"\" SIZE=\"12\"/>\n"
    "  <file path=\"b.exe\">text</file>\n"
    "</drovan>\n";

struct ChildReadCase {
    const char* child;
    const char* attribute;  // null: read the child's text
    int index;
    const char* expected;  // null: false and ""
};

void PrintTo(const ChildReadCase& c, std::ostream* os) {
    *os << c.child << "[" << c.index << "]" << (c.attribute != nullptr ? std::string("@") + c.attribute : "");
}

class ChildReaders : public ::testing::TestWithParam<ChildReadCase> {};

TEST_P(ChildReaders, ReadTheNamedChildAndKeepTheCursor) {
    const ChildReadCase& c = GetParam();
    CKLXMLWrapper xml;
    ASSERT_TRUE(xml.LoadText(kGameDocument, "drovan"));
    char buffer[16] = "stale";
    bool found = c.attribute == nullptr ? xml.GetChildText(c.child, c.index, buffer, sizeof buffer)
                                        : xml.GetChildAttribute(c.child, c.attribute, c.index, buffer, sizeof buffer);
    EXPECT_EQ(found, c.expected != nullptr);
    EXPECT_STREQ(buffer, c.expected != nullptr ? c.expected : "");
    // The cursor did not move: still on the first element.
    EXPECT_TRUE(xml.GetAttribute("id", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "g1");
    EXPECT_FALSE(xml.LeaveChild());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChildReaders,
    ::testing::Values(ChildReadCase{"param", nullptr, 0, "first"},
                      ChildReadCase{"PARAM", nullptr, 1, "second"},  // names ignore case
                      ChildReadCase{"param", nullptr, 2, nullptr},   // only a child element, no text
                      ChildReadCase{"param", nullptr, 3, nullptr},
                      ChildReadCase{"file", nullptr, -1, "text"},  // negative: the last
                      ChildReadCase{"missing", nullptr, 0, nullptr},
                      ChildReadCase{"file", "path", 0, "a.exe"},
                      ChildReadCase{"file", "path", 1, "b.exe"},
                      ChildReadCase{"file", "size", 0, "12"},
                      ChildReadCase{"file", "empty", 0, nullptr},  // present without a value
                      ChildReadCase{"file", "missing", 0, nullptr},
                      ChildReadCase{"file", "path", 2, nullptr}));

TEST_F(CKLXMLWrapperTest, GameDocumentCursorAndParams) {
    CKLXMLWrapper xml;
    char buffer[16];
    // Nothing loaded: every reader fails.
    EXPECT_EQ(xml.GetParamText(0), nullptr);
    EXPECT_FALSE(xml.GetChildText("param", 0, buffer, sizeof buffer));
    EXPECT_FALSE(xml.EnterChildAt(0));

    EXPECT_FALSE(xml.LoadText(kGameDocument));  // not a "solvane" document
    EXPECT_FALSE(xml.LoadText("<solvane/>", "drovan"));
    EXPECT_TRUE(xml.LoadText("<DROVAN><param>x</param></DROVAN>", "drovan"));
    ASSERT_TRUE(xml.LoadText(kGameDocument, "drovan"));
    EXPECT_STREQ(xml.GetParamText(0), "first");
    EXPECT_STREQ(xml.GetParamText(1), "second");
    EXPECT_EQ(xml.GetParamText(2), nullptr);
    EXPECT_EQ(xml.GetParamText(3), nullptr);

    // Any name: the last child element, then the first.
    ASSERT_TRUE(xml.EnterChildAt(-1));
    EXPECT_TRUE(xml.GetAttribute("path", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "b.exe");
    EXPECT_TRUE(xml.LeaveChild());
    ASSERT_TRUE(xml.EnterChildAt(0));
    EXPECT_TRUE(xml.GetElementText(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "first");
    // A missing child leaves the cursor where it was.
    EXPECT_FALSE(xml.EnterChildAt(0));
    EXPECT_FALSE(xml.EnterChild("nothing", 0));
    EXPECT_FALSE(xml.EnterChildAt(5));
    EXPECT_TRUE(xml.GetElementText(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "first");
    EXPECT_TRUE(xml.LeaveChild());
    EXPECT_TRUE(xml.EnterChild("file", -1));
    EXPECT_TRUE(xml.GetElementText(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "text");

    // A new load starts from its first element with nothing to leave to.
    ASSERT_TRUE(xml.LoadText(kGameDocument, "drovan"));
    EXPECT_FALSE(xml.LeaveChild());
    EXPECT_EQ(xml.CountChildren("param"), 3);
}

TEST_F(CKLXMLWrapperTest, WrongFirstElementBoxAfterADeclaration) {
    std::filesystem::path folder = plat::ResolvePath("C:\\Data");
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "game.xml") << kGameDocument;
    CKLXMLWrapper xml;
    EXPECT_FALSE(xml.LoadFile("C:\\Data\\game.xml"));
    ASSERT_EQ(plat::DialogRecorder::Records().size(), 1u);
    const plat::DialogRecorder::Record box = plat::DialogRecorder::Records()[0];
    EXPECT_EQ(box.caption, "XML Parsing error");
    EXPECT_EQ(box.text,
              "XML Parsing error inside file 'C:\\Data\\game.xml'.\n\nAt line 2, column 1.\n"
              "First Tag should be 'solvane'.\n");
    EXPECT_EQ(xml.GetParamText(0), nullptr);
}

}  // namespace
