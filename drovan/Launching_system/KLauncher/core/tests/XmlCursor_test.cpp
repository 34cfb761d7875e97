// The launcher's cursor over the shared XML reader: names without regard to
// case, the stack of entered elements, missing things as empty texts.
#include <gtest/gtest.h>

#include "drovan/xml/KLXmlCursor.h"

namespace {

TEST(KLXmlCursor, EnterLeaveAndReaders) {
    KLXmlCursor xml;
    EXPECT_FALSE(xml.LoadFromText("<other/>", "drovan"));
    EXPECT_FALSE(xml.LoadFromText("<drovan>", "drovan"));
    ASSERT_TRUE(xml.LoadFromText("<DROVAN><Common Base=\"b\"><item V=\"1\">A</item><ITEM v=\"2\">B</ITEM></Common>"
                                 "<x/></DROVAN>",
                                 "drovan"));
    EXPECT_EQ(xml.CountChildren("common"), 1u);
    EXPECT_FALSE(xml.Leave());
    ASSERT_TRUE(xml.Enter("COMMON"));
    EXPECT_EQ(xml.AttributeOf("base"), "b");
    EXPECT_EQ(xml.CountChildren("item"), 2u);
    EXPECT_EQ(xml.ChildText("item", 1), "B");
    EXPECT_EQ(xml.ChildAttribute("Item", "v", 1), "2");
    std::string out = "stale";
    EXPECT_FALSE(xml.ChildText("item", 2, &out));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(xml.CopyAttribute("none", 0, &out));
    EXPECT_FALSE(xml.Enter("item", 5));
    ASSERT_TRUE(xml.Enter("item", 1));
    EXPECT_EQ(xml.Text(), "B");
    EXPECT_TRUE(xml.Leave());
    EXPECT_TRUE(xml.Leave());
    EXPECT_FALSE(xml.Leave());
    ASSERT_TRUE(xml.Enter("common"));
    ASSERT_TRUE(xml.Enter("item"));
    xml.ToTop();
    EXPECT_TRUE(xml.HasChild("x"));
    EXPECT_FALSE(xml.Leave());
}

}  // namespace
