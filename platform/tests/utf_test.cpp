#include "plat/utf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace plat::utf;

TEST(Utf, WideToNarrowLenientAndStrict) {
    struct Case {
        std::u16string in;
        std::string lenient;
        bool strictOk;
    } cases[] = {
        {u"", "", true},
        {u"abc", "abc", true},
        {u"\u00e9\u4e2d", "\xc3\xa9\xe4\xb8\xad", true},
        {u"\U0001F600", "\xf0\x9f\x98\x80", true},
        {std::u16string(1, char16_t(0xD83D)), "\xef\xbf\xbd", false},          // high alone
        {std::u16string(1, char16_t(0xDE00)) + u"x", "\xef\xbf\xbdx", false},  // low alone
        {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xef\xbf\xbd\xef\xbf\xbd", false},  // reversed pair
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToUtf8(c.in), c.lenient);
        std::string strict = "old";
        EXPECT_EQ(ToUtf8Strict(c.in, strict), c.strictOk);
        EXPECT_EQ(strict, c.strictOk ? c.lenient : "");
    }
    EXPECT_EQ(ToUtf8(static_cast<const char16_t*>(nullptr)), "");
    EXPECT_EQ(ToUtf8(u"a\0b"), "a");  // a zero-terminated text ends at its 0
    EXPECT_EQ(Length(u"abcd"), 4u);
    EXPECT_EQ(Length(nullptr), 0u);
}

TEST(Utf, NarrowToWideReplacesEachBadByte) {
    const std::u16string bad(1, char16_t(0xFFFD));
    struct Case {
        std::string in;
        std::u16string want;
    } cases[] = {
        {"abc", u"abc"},
        {"\xc3\xa9\xe4\xb8\xad", u"\u00e9\u4e2d"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
        {"\xc0\xaf", bad + bad},                  // overlong "/"
        {"\xed\xa0\x80", bad + bad + bad},        // an encoded surrogate
        {"\xf4\x90\x80\x80", bad + bad + bad + bad},  // past U+10FFFF
        {"\xe4\xb8", bad + bad},                  // cut short
        {"a\xffz", u"a" + bad + u"z"},
    };
    for (const auto& c : cases) EXPECT_EQ(ToUtf16(c.in), c.want) << c.in;
    // Round trip of every valid code point class.
    std::u16string all = u"A\u07ff\u0800\uffff\U00010000\U0010FFFF";
    EXPECT_EQ(ToUtf16(ToUtf8(all)), all);
}

}  // namespace
