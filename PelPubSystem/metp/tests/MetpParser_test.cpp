// The game string: measuring, heads, items, first key wins, rendering, the
// compressed "zip" items and the binary form.
#include "pmx/MetpParser.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

using pmx::CMetpParser;

std::string Rendered(CMetpParser& parser) {
    const char* text = nullptr;
    int length = 0;
    if (!parser.GetText(&text, &length)) return "<none>";
    return std::string(text, static_cast<size_t>(length));
}

std::string Value(const CMetpParser& parser, const char* key) {
    const char* value = nullptr;
    int length = 0;
    if (!parser.GetValue(key, &value, &length)) return "<absent>";
    return std::string(value, static_cast<size_t>(length));
}

int Measure(const std::string& text) {
    return CMetpParser::Measure(text.data(), static_cast<int>(text.size()));
}

// A "zip" block: 4-byte little-endian announced size, then the zlib stream.
std::string ZipBlock(const std::string& data, uint32_t announced) {
    uLongf room = compressBound(data.size());
    std::vector<Bytef> out(room);
    EXPECT_EQ(compress(out.data(), &room, reinterpret_cast<const Bytef*>(data.data()), data.size()), Z_OK);
    std::string block;
    for (int i = 0; i < 4; ++i) block += static_cast<char>((announced >> (8 * i)) & 0xFF);
    block.append(reinterpret_cast<const char*>(out.data()), room);
    return block;
}

std::string ZipItem(const std::string& block) { return "zip:" + std::to_string(block.size()) + "=" + block; }

struct MeasureCase {
    const char* name;
    std::string text;
    int expected;  // -1: the whole text
};

TEST(MetpMeasure, TableOfStrings) {
    const std::string base = "metp://h/a/b/c;k:1=v";
    const std::vector<MeasureCase> cases = {
        {"plain item", base, -1},
        {"crlf counts", base + "\r\n", static_cast<int>(base.size()) + 2},
        {"text after crlf is outside", base + "\r\ntrailing", static_cast<int>(base.size()) + 2},
        {"no item after header", "metp://h/a/b/c;", 0},
        {"missing segment", "metp://h/a/b;k:1=v", 0},
        {"no head", "http://h/a/b/c;k:1=v", 0},
        {"binary head", "mebp://h/a/b/c;binary:3=xyz", -1},
        {"prefix counts", "xyzmetp://h:8080/a/b/c;k:1=v", -1},
        {"31-char length", "metp://h/a/b/c;k:" + std::string(30, '0') + "1=v", -1},
        {"32-char length", "metp://h/a/b/c;k:" + std::string(31, '0') + "1=v", 0},
        {"ampersand without next key", base + "&", 0},
        {"ampersand, key without =", base + "&x:", 0},
        {"short length cuts", "metp://h/a/b/c;k:1=vw&z:1=q", 20},
        {"length past end", "metp://h/a/b/c;k:5=v", 0},
        {"negative length", "metp://h/a/b/c;k:-1=v", 0},
        {"length past 64 bits", "metp://h/a/b/c;k:18446744073709551615=v", 0},
        {"huge port", "metp://h:99999999999999999999/a/b/c;k:1=v", -1},
        {"two items", "metp://h/a/b/c;a:1=1&b:2=22", -1},
        {"value holding separators", "metp://h/a/b/c;k:5=a&b=c", -1},
        {"empty value", "metp://h/a/b/c;k:0=", -1},
    };
    for (const MeasureCase& c : cases) {
        int expected = c.expected == -1 ? static_cast<int>(c.text.size()) : c.expected;
        EXPECT_EQ(Measure(c.text), expected) << c.name;
    }
    EXPECT_EQ(CMetpParser::Measure(nullptr, 5), 0);
    EXPECT_EQ(CMetpParser::Measure(base.data(), 0), 0);
    EXPECT_EQ(CMetpParser::Measure(base.data(), -4), 0);
}

TEST(MetpMeasure, TextHeadAnywhereWinsOverEarlierBinaryHead) {
    int form = -1;
    std::string text = "mebp://x/y/z/w;binary:1=qmetp://h/a/b/c;k:1=v";
    EXPECT_EQ(CMetpParser::Measure(text.data(), static_cast<int>(text.size()), &form), static_cast<int>(text.size()));
    EXPECT_EQ(form, CMetpParser::kFormText);
    CMetpParser parser(text.c_str());
    EXPECT_EQ(parser.form(), CMetpParser::kFormText);
    EXPECT_EQ(parser.host().value_or("?"), "h");
    EXPECT_EQ(Value(parser, "k"), "v");
}

TEST(MetpMeasure, NeverReadsPastTheGivenLength) {
    // The declared length would reach into bytes after the given length.
    std::string text = "metp://h/a/b/c;k:4=vvvv";
    EXPECT_EQ(CMetpParser::Measure(text.data(), static_cast<int>(text.size()) - 2), 0);
    CMetpParser cut(text.data(), static_cast<int>(text.size()) - 2);
    EXPECT_FALSE(cut.parsed());
    EXPECT_FALSE(cut.HasKey("k"));
}

TEST(MetpParser, HeaderFieldsAndPrefix) {
    CMetpParser parser("xyzmetp://h:8080/a/b/c;k:1=v");
    EXPECT_EQ(parser.form(), CMetpParser::kFormText);
    ASSERT_TRUE(parser.parsed());
    EXPECT_EQ(parser.host().value_or("?"), "h");
    EXPECT_EQ(parser.port(), 8080);
    EXPECT_EQ(parser.segment1(), "a");
    EXPECT_EQ(parser.segment2(), "b");
    EXPECT_EQ(parser.segment3(), "c");
    EXPECT_EQ(Rendered(parser), "metp://h:8080/a/b/c;k:1=v\r\n");
}

TEST(MetpParser, EmptyAuthorityHasNoHost) {
    CMetpParser parser("metp:///a/b/c;k:1=v");
    ASSERT_TRUE(parser.parsed());
    EXPECT_FALSE(parser.host().has_value());
    EXPECT_EQ(parser.port(), 0);
    EXPECT_EQ(Rendered(parser), "metp:///a/b/c;k:1=v\r\n");
}

TEST(MetpParser, FirstKeyWinsAndItemsRenderInKeyOrder) {
    CMetpParser parser("metp://h/a/b/c;b:1=2&a:1=1&b:1=3");
    EXPECT_EQ(Value(parser, "b"), "2");
    EXPECT_EQ(Value(parser, "a"), "1");
    EXPECT_EQ(Rendered(parser), "metp://h/a/b/c;a:1=1&b:1=2\r\n");
    // Unchanged since: the rendering is cached and given again.
    EXPECT_FALSE(parser.modified());
    EXPECT_EQ(Rendered(parser), "metp://h/a/b/c;a:1=1&b:1=2\r\n");
}

TEST(MetpParser, KeysAreByteOrderedAndCaseSensitive) {
    CMetpParser parser("metp://h/a/b/c;pub10e:3=514&pub1e:1=x&K:1=u&k:1=l&pub1:1=p");
    EXPECT_EQ(Value(parser, "K"), "u");
    EXPECT_EQ(Value(parser, "k"), "l");
    EXPECT_EQ(Rendered(parser), "metp://h/a/b/c;K:1=u&k:1=l&pub1:1=p&pub10e:3=514&pub1e:1=x\r\n");
}

TEST(MetpParser, ValuesHoldingSeparatorsSurviveARoundTrip) {
    std::string text = "metp://h/a/b/c;k:8=a&b=c;d:&z:1=q";
    CMetpParser parser(text.c_str());
    EXPECT_EQ(Value(parser, "k"), "a&b=c;d:");
    EXPECT_EQ(Value(parser, "z"), "q");
    std::string rendered = Rendered(parser);
    EXPECT_EQ(rendered, text + "\r\n");
    CMetpParser again(rendered.c_str());
    EXPECT_EQ(Value(again, "k"), "a&b=c;d:");
    EXPECT_EQ(Rendered(again), rendered);
}

TEST(MetpParser, ShortDeclaredLengthEndsTheString) {
    CMetpParser parser("metp://h/a/b/c;k:1=vw&z:1=q");
    EXPECT_EQ(Value(parser, "k"), "v");
    EXPECT_FALSE(parser.HasKey("z"));
    EXPECT_FALSE(parser.HasKey("w&z"));
}

TEST(MetpParser, InvalidStringsGiveNoTextAndNoKeys) {
    for (const char* text : {"metp://h/a/b/c;", "metp://h/a/b/c;k:1=v&", "plain text", "", "metp://h/a/b/c;k:9=v",
                             "metp://h/a/b/c;k:-3=v"}) {
        CMetpParser parser(text);
        EXPECT_FALSE(parser.HasKey("k")) << text;
        const char* out = "x";
        int length = 7;
        EXPECT_FALSE(parser.GetText(&out, &length)) << text;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(length, 0);
    }
    CMetpParser none(nullptr);
    EXPECT_EQ(none.form(), CMetpParser::kFormNone);
}

TEST(MetpParser, GetIntValueReadsLeadingDigits) {
    CMetpParser parser("metp://h/a/b/c;n:3=514&m:4=-12x&w:3=abc&big:12=999999999999");
    int n = 0;
    ASSERT_TRUE(parser.GetIntValue("n", &n));
    EXPECT_EQ(n, 514);
    ASSERT_TRUE(parser.GetIntValue("m", &n));
    EXPECT_EQ(n, -12);
    ASSERT_TRUE(parser.GetIntValue("w", &n));
    EXPECT_EQ(n, 0);
    ASSERT_TRUE(parser.GetIntValue("big", &n));
    EXPECT_EQ(n, 2147483647);
    EXPECT_FALSE(parser.GetIntValue("absent", &n));
}

TEST(MetpParser, SetValueReplacesOnlyExistingKeysAndAddValueKeepsExisting) {
    CMetpParser parser("metp://h/a/b/c;a:1=1&b:1=2");
    EXPECT_TRUE(parser.SetValue("a", "longer value"));
    EXPECT_FALSE(parser.SetValue("c", "3"));
    EXPECT_FALSE(parser.AddValue("b", "changed"));
    EXPECT_TRUE(parser.AddValue("c", "3"));
    EXPECT_EQ(Rendered(parser), "metp://h/a/b/c;a:12=longer value&b:1=2&c:1=3\r\n");
    // A later change renders again.
    EXPECT_TRUE(parser.SetValue("c", ""));
    EXPECT_EQ(Rendered(parser), "metp://h/a/b/c;a:12=longer value&b:1=2&c:0=\r\n");
}

TEST(MetpParser, ValueEndsAtItsFirstNulInCText) {
    std::string text = std::string("metp://h/a/b/c;k:3=a") + '\0' + "b";
    CMetpParser parser(text.data(), static_cast<int>(text.size()));
    const char* value = nullptr;
    int length = 0;
    ASSERT_TRUE(parser.GetValue("k", &value, &length));
    EXPECT_EQ(length, 3);
    EXPECT_STREQ(value, "a");
}

TEST(MetpParser, ZipItemsReplaceTheItems) {
    std::string inner = "k22e:6=K_GAME&pub10e:3=514\r\n";
    std::string block = ZipBlock(inner, static_cast<uint32_t>(inner.size()));
    std::string text = "metp://h/a/b/c;" + ZipItem(block) + "&later:1=x";
    CMetpParser parser(text.data(), static_cast<int>(text.size()));
    ASSERT_TRUE(parser.parsed());
    EXPECT_EQ(Value(parser, "k22e"), "K_GAME");
    EXPECT_EQ(Value(parser, "pub10e"), "514");
    EXPECT_FALSE(parser.HasKey("later"));
    EXPECT_FALSE(parser.HasKey("zip"));
    EXPECT_EQ(Rendered(parser), "metp://h/a/b/c;k22e:6=K_GAME&pub10e:3=514\r\n");
}

TEST(MetpParser, BadZipBlocksLeaveTheHeaderWithoutItems) {
    std::string inner = "k:1=v";
    struct Case {
        const char* name;
        std::string block;
    };
    std::string good = ZipBlock(inner, 5);
    std::vector<Case> cases = {
        {"announced size too big", ZipBlock(inner, 6)},
        {"announced size too small", ZipBlock(inner, 4)},
        {"corrupt stream", good.substr(0, 4) + std::string(good.size() - 4, 'x')},
        {"three bytes", std::string("\x05\x00\x00", 3)},
        {"huge announced size", ZipBlock(inner, 0xFFFFFFF0u)},
        {"inflates to no item", ZipBlock("nothing", 7)},
    };
    for (const Case& c : cases) {
        std::string text = "metp://h/a/b/c;" + ZipItem(c.block);
        CMetpParser parser(text.data(), static_cast<int>(text.size()));
        EXPECT_TRUE(parser.parsed()) << c.name;
        EXPECT_TRUE(parser.items().empty()) << c.name;
        EXPECT_EQ(parser.host().value_or("?"), "h") << c.name;
    }
    std::string empty = "metp://h/a/b/c;zip:0=";
    CMetpParser parser(empty.c_str());
    EXPECT_TRUE(parser.parsed());
    EXPECT_TRUE(parser.items().empty());
}

TEST(MetpParser, ZipOnlyCountsAsTheFirstKey) {
    CMetpParser parser("metp://h/a/b/c;a:1=1&zip:3=abc");
    EXPECT_EQ(Value(parser, "zip"), "abc");
    EXPECT_EQ(Value(parser, "a"), "1");
}

TEST(MetpParser, BinaryFormKeepsItsValueAndText) {
    std::string bytes("\x01\x00&=\xff", 5);
    std::string text = "pre mebp://host:99/s1/s2/s3;binary:5=" + bytes + "\r\nafter";
    CMetpParser parser(text.data(), static_cast<int>(text.size()));
    EXPECT_EQ(parser.form(), CMetpParser::kFormBinary);
    ASSERT_TRUE(parser.parsed());
    EXPECT_EQ(parser.binaryValue(), bytes);
    EXPECT_EQ(parser.port(), 99);
    EXPECT_FALSE(parser.HasKey("binary"));
    EXPECT_FALSE(parser.AddValue("k", "v"));
    EXPECT_FALSE(parser.SetValue("binary", "v"));
    const char* value = nullptr;
    int length = 0;
    EXPECT_FALSE(parser.GetValue("binary", &value, &length));
    // The text it was parsed from, prefix included, up to the "\r\n".
    EXPECT_EQ(Rendered(parser), text.substr(0, text.size() - 5));
}

TEST(MetpParser, BinaryValueMayNotRunPastTheString) {
    // The key is taken as seven characters; a shorter one must not carry the
    // value past the end.
    std::string text = "mebp://h/a/b/c;b:3=abc";
    CMetpParser parser(text.c_str());
    EXPECT_EQ(parser.form(), CMetpParser::kFormBinary);
    EXPECT_FALSE(parser.parsed());
    EXPECT_TRUE(parser.binaryValue().empty());
}

TEST(MetpParser, GetTextRoundTripIsStable) {
    const char* texts[] = {
        "metp://portal.example:8080/launch/k/v1;k22e:6=K_GAME&k3e:5=mem01&pub10e:3=514&pub1e:4=c=1&",
        "metp://h/a/b/c;z:1=1&y:2=yy&x:3=x&x",
        "zzmetp://h/a/b/c;k:1=v\r\n",
    };
    for (const char* text : texts) {
        CMetpParser first(text);
        std::string once = Rendered(first);
        if (once == "<none>") continue;
        CMetpParser second(once.c_str());
        EXPECT_EQ(Rendered(second), once) << text;
        EXPECT_EQ(second.items(), first.items()) << text;
    }
}

}  // namespace
