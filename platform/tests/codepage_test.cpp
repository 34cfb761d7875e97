#include "plat/codepage.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "plat/host.h"

namespace {

namespace cp = plat::codepage;

// Guards PELMORA_CODEPAGE for one test.
class ScopedCodePage {
public:
    explicit ScopedCodePage(const char* value) { setenv("PELMORA_CODEPAGE", value, 1); }
    ~ScopedCodePage() { unsetenv("PELMORA_CODEPAGE"); }
};

TEST(CodePage, RoundTripTable) {
    struct Case {
        uint32_t page;
        std::string bytes;
        std::string utf8;
    };
    const Case cases[] = {
        {cp::kKorean, "\xC7\xD1\xB1\xB9\xBE\xEE", "한국어"},
        {cp::kKorean, "\x8C\x63", "똠"},  // an extended (UHC) syllable, trail byte in ASCII range
        {cp::kJapanese, "\x93\xFA\x96\x7B\x95\x5C", "日本表"},
        {cp::kChineseSimplified, "\xD6\xD0\xCE\xC4", "中文"},
        {cp::kChineseTraditional, "\xA4\xA4\xA4\xE5", "中文"},
        {cp::kWestern, "\x80\xE9", "€é"},
        {cp::kUsOem, "\x82", "é"},
        {cp::kOem, "\x82", "é"},
        {cp::kUtf8, "a\xC3\xA9\xF0\x9F\x98\x80", "aé😀"},
        {cp::kAnsi, "plain ascii", "plain ascii"},
    };
    for (const auto& c : cases) {
        bool lossless = false;
        EXPECT_EQ(cp::ToUtf8(c.bytes, c.page, &lossless), c.utf8) << c.page;
        EXPECT_TRUE(lossless) << c.page;
        EXPECT_EQ(cp::FromUtf8(c.utf8, c.page, &lossless), c.bytes) << c.page;
        EXPECT_TRUE(lossless) << c.page;
        const std::u16string wide = cp::ToUtf16(c.bytes, c.page);
        EXPECT_EQ(wide, cp::Utf8ToUtf16(c.utf8)) << c.page;
        EXPECT_EQ(cp::FromUtf16(wide, c.page), c.bytes) << c.page;
    }
}

TEST(CodePage, LossyConversionsReplaceAndSayso) {
    bool lossless = true;
    // A character the page lacks becomes '?'.
    EXPECT_EQ(cp::FromUtf8("a한b", cp::kWestern, &lossless), "a?b");
    EXPECT_FALSE(lossless);
    EXPECT_EQ(cp::FromUtf16(u"x😀y", cp::kKorean, &lossless), "x?y");  // one '?' for the pair
    EXPECT_FALSE(lossless);
    // Bytes that are not valid in the page become U+FFFD.
    EXPECT_EQ(cp::ToUtf16("a\xC7", cp::kKorean, &lossless), u"a\uFFFD");  // lead byte cut at the end
    EXPECT_FALSE(lossless);
    EXPECT_EQ(cp::ToUtf16("\xFF" "a", cp::kKorean, &lossless), u"\uFFFDa");
    EXPECT_FALSE(lossless);
    EXPECT_EQ(cp::ToUtf16("a\xC3(\xED\xA0\x80", cp::kUtf8, &lossless), u"a\uFFFD(\uFFFD\uFFFD\uFFFD");
    EXPECT_FALSE(lossless);
    EXPECT_EQ(cp::Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
    // Unsupported pages convert nothing.
    plat::SetLastError(0);
    EXPECT_FALSE(cp::IsSupported(1251));
    EXPECT_EQ(cp::ToUtf16("abc", 1251, &lossless), u"");
    EXPECT_FALSE(lossless);
    EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidParameter);
}

TEST(CodePage, SystemPageIsUtf8UnlessConfigured) {
    EXPECT_EQ(cp::SystemCodePage(), cp::kUtf8);
    EXPECT_EQ(cp::ToUtf16("\xC3\xA9"), u"é");
    {
        ScopedCodePage korean("949");
        EXPECT_EQ(cp::SystemCodePage(), cp::kKorean);
        EXPECT_EQ(cp::ToUtf16("\xC7\xD1"), u"한");
        EXPECT_TRUE(cp::IsLeadByte(0xC7));
    }
    {
        ScopedCodePage bogus("1251");
        EXPECT_EQ(cp::SystemCodePage(), cp::kUtf8);
    }
}

TEST(CodePage, LeadBytesAndCharacterLengths) {
    struct Case {
        uint32_t page;
        uint8_t byte;
        bool lead;
    };
    const Case cases[] = {
        {cp::kJapanese, 0x80, false}, {cp::kJapanese, 0x81, true},  {cp::kJapanese, 0x9F, true},
        {cp::kJapanese, 0xA0, false}, {cp::kJapanese, 0xDF, false}, {cp::kJapanese, 0xE0, true},
        {cp::kJapanese, 0xFC, true},  {cp::kJapanese, 0xFD, false}, {cp::kKorean, 0x80, false},
        {cp::kKorean, 0x81, true},    {cp::kKorean, 0xFE, true},    {cp::kKorean, 0xFF, false},
        {cp::kChineseSimplified, 0x81, true}, {cp::kChineseTraditional, 0xFE, true},
        {cp::kWestern, 0x81, false},  {cp::kUtf8, 0xC3, false},     {cp::kUsOem, 0x81, false},
    };
    for (const auto& c : cases) EXPECT_EQ(cp::IsLeadByte(c.byte, c.page), c.lead) << c.page << " " << int(c.byte);
    // A trail byte that looks like a delimiter belongs to its character.
    EXPECT_EQ(cp::CharLength("\x95\\rest", cp::kJapanese), 2u);
    EXPECT_EQ(cp::CharLength("\x8C" "c", cp::kKorean), 2u);
    EXPECT_EQ(cp::CharLength("\x95", cp::kJapanese), 1u);  // cut at the end
    EXPECT_EQ(cp::CharLength("\xF0\x9F\x98\x80", cp::kUtf8), 4u);
    EXPECT_EQ(cp::CharLength("\xF0\x9F", cp::kUtf8), 1u);
    EXPECT_EQ(cp::CharLength("", cp::kKorean), 0u);
}

}  // namespace
