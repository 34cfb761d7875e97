#include "VuqBase/Vuq_Utf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct U16To8 {
    int result;
    Bytes bytes;
    size_t consumed;
};

U16To8 Run16To8(const std::u16string& source, int flags, size_t room = 64) {
    Bytes out(room);
    const char16_t* s = source.data();
    unsigned char* t = out.data();
    int result = Vuq_Utf::Utf16ToUtf8(&s, source.data() + source.size(), &t, out.data() + room, flags);
    out.resize(static_cast<size_t>(t - out.data()));
    return {result, out, static_cast<size_t>(s - source.data())};
}

struct U8To16 {
    int result;
    std::u16string units;
    size_t consumed;
};

U8To16 Run8To16(const Bytes& source, int flags, size_t room = 64) {
    std::u16string out(room, u'\0');
    const unsigned char* s = source.data();
    char16_t* t = out.data();
    int result = Vuq_Utf::Utf8ToUtf16(&s, source.data() + source.size(), &t, out.data() + room, flags);
    out.resize(static_cast<size_t>(t - out.data()));
    return {result, out, static_cast<size_t>(s - source.data())};
}

}  // namespace

TEST(Utf, Utf8ToUtf16StrictAndLenientTable) {
    struct Case {
        Bytes input;
        int result;
        std::u16string output;
        size_t consumed;
    } cases[] = {
        {{0x41, 0xE2, 0x82, 0xAC}, 0, u"A\u20AC", 4},
        {{0xF0, 0x9F, 0x98, 0x80}, 0, u"\U0001F600", 4},
        {{0x41, 0xC0, 0x80}, 3, u"A", 1},        // overlong zero
        {{0xED, 0xA0, 0x80}, 3, u"", 0},         // encoded surrogate
        {{0xF4, 0x90, 0x80, 0x80}, 3, u"", 0},   // above U+10FFFF
        {{0x41, 0xE2, 0x82}, 1, u"A", 1},        // ends inside a sequence
        {{0x80}, 3, u"", 0},                     // lone continuation byte
        {{0xF8, 0x88, 0x80, 0x80, 0x80}, 3, u"", 0},
    };
    for (int flags : {Vuq_Utf::kStrict, Vuq_Utf::kLenient}) {
        for (const Case& c : cases) {
            U8To16 got = Run8To16(c.input, flags);
            EXPECT_EQ(got.result, c.result) << "flags " << flags << " case " << (&c - cases);
            EXPECT_EQ(got.units, c.output) << (&c - cases);
            EXPECT_EQ(got.consumed, c.consumed) << (&c - cases);
        }
    }
}

TEST(Utf, Utf16ToUtf8LoneSurrogates) {
    struct Case {
        std::u16string input;
        int flags;
        int result;
        Bytes output;
    } cases[] = {
        {u"\xDC00", Vuq_Utf::kStrict, 3, {}},
        {u"\xDC00", Vuq_Utf::kLenient, 0, {0xED, 0xB0, 0x80}},
        {u"a\xD800" u"b", Vuq_Utf::kStrict, 3, {'a'}},
        {u"a\xD800" u"b", Vuq_Utf::kLenient, 0, {'a', 0xED, 0xA0, 0x80, 'b'}},
        {u"a\xD800", Vuq_Utf::kLenient, 1, {'a'}},  // ends right after a high surrogate
        {u"\xD83D\xDE00", Vuq_Utf::kStrict, 0, {0xF0, 0x9F, 0x98, 0x80}},
    };
    for (const Case& c : cases) {
        U16To8 got = Run16To8(c.input, c.flags);
        EXPECT_EQ(got.result, c.result) << (&c - cases);
        EXPECT_EQ(got.bytes, c.output) << (&c - cases);
    }
}

TEST(Utf, TargetFullStopsBeforeTheCharacter) {
    U16To8 got = Run16To8(u"a\u20AC", Vuq_Utf::kStrict, 3);
    EXPECT_EQ(got.result, 2);
    EXPECT_EQ(got.bytes, Bytes({'a'}));
    EXPECT_EQ(got.consumed, 1u);
    U8To16 pair = Run8To16({0xF0, 0x9F, 0x98, 0x80}, Vuq_Utf::kStrict, 1);
    EXPECT_EQ(pair.result, 2);
    EXPECT_EQ(pair.consumed, 0u);
}

TEST(Utf, Utf32Conversions) {
    std::u32string source = U"a\U0001F600";
    source.push_back(0xD800);
    source.push_back(0x110000);
    source.push_back(U'z');
    {  // strict to UTF-16: stops at the surrogate
        std::u16string out(16, u'\0');
        const char32_t* s = source.data();
        char16_t* t = out.data();
        EXPECT_EQ(Vuq_Utf::Utf32ToUtf16(&s, source.data() + source.size(), &t, out.data() + 16, Vuq_Utf::kStrict), 3);
        EXPECT_EQ(s - source.data(), 2);
        EXPECT_EQ(std::u16string(out.data(), t), u"a\U0001F600");
    }
    {  // lenient to UTF-16: both replaced
        std::u16string out(16, u'\0');
        const char32_t* s = source.data();
        char16_t* t = out.data();
        EXPECT_EQ(Vuq_Utf::Utf32ToUtf16(&s, source.data() + source.size(), &t, out.data() + 16, Vuq_Utf::kLenient), 0);
        EXPECT_EQ(std::u16string(out.data(), t), u"a\U0001F600\uFFFD\uFFFDz");
    }
    {  // strict to UTF-16 skips a value above U+10FFFF and goes on
        std::u32string big = U"a";
        big.push_back(0x110000);
        big.push_back(U'b');
        std::u16string out(16, u'\0');
        const char32_t* s = big.data();
        char16_t* t = out.data();
        EXPECT_EQ(Vuq_Utf::Utf32ToUtf16(&s, big.data() + big.size(), &t, out.data() + 16, Vuq_Utf::kStrict), 3);
        EXPECT_EQ(std::u16string(out.data(), t), u"ab");
    }
    {  // lenient to UTF-8: the surrogate as its own bytes, the big value as U+FFFD
        Bytes out(32);
        const char32_t* s = source.data();
        unsigned char* t = out.data();
        EXPECT_EQ(Vuq_Utf::Utf32ToUtf8(&s, source.data() + source.size(), &t, out.data() + 32, Vuq_Utf::kLenient), 3);
        EXPECT_EQ(Bytes(out.data(), t), Bytes({'a', 0xF0, 0x9F, 0x98, 0x80, 0xED, 0xA0, 0x80, 0xEF, 0xBF, 0xBD, 'z'}));
    }
    {  // round trip through UTF-8
        Bytes utf8 = {'a', 0xF0, 0x9F, 0x98, 0x80};
        std::u32string out(8, U'\0');
        const unsigned char* s = utf8.data();
        char32_t* t = out.data();
        EXPECT_EQ(Vuq_Utf::Utf8ToUtf32(&s, utf8.data() + utf8.size(), &t, out.data() + 8, Vuq_Utf::kStrict), 0);
        EXPECT_EQ(std::u32string(out.data(), t), U"a\U0001F600");
        std::u16string u16 = u"\xD83D\xDE00";
        const char16_t* s16 = u16.data();
        t = out.data();
        EXPECT_EQ(Vuq_Utf::Utf16ToUtf32(&s16, u16.data() + 2, &t, out.data() + 8, Vuq_Utf::kStrict), 0);
        EXPECT_EQ(out[0], U'\U0001F600');
    }
}

TEST(Utf, IsLegalUtf8Table) {
    struct Case {
        Bytes sequence;
        bool legal;
    } cases[] = {
        {{0x7F}, true},           {{0x80}, false},          {{0xC1, 0xBF}, false},
        {{0xC2, 0x80}, true},     {{0xE0, 0x9F, 0x80}, false}, {{0xE0, 0xA0, 0x80}, true},
        {{0xED, 0x9F, 0xBF}, true}, {{0xED, 0xA0, 0x80}, false}, {{0xF0, 0x8F, 0x80, 0x80}, false},
        {{0xF4, 0x8F, 0xBF, 0xBF}, true}, {{0xF4, 0x90, 0x80, 0x80}, false}, {{0xF5, 0x80, 0x80, 0x80}, false},
        {{0xE2, 0x28, 0xA1}, false},      {{0xED, 0x41, 0x80}, false}, {{0xF4, 0x23, 0x90, 0x84}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vuq_Utf::IsLegalUtf8(c.sequence.data(), static_cast<int>(c.sequence.size())), c.legal) << (&c - cases);
    }
    Bytes truncated = {0xE2, 0x82};
    EXPECT_FALSE(Vuq_Utf::IsLegalUtf8Sequence(truncated.data(), truncated.data() + truncated.size()));
    EXPECT_FALSE(Vuq_Utf::IsLegalUtf8(truncated.data(), 0));
}

TEST(Utf, WideAndAnsiHelpers) {
    EXPECT_EQ(Vuq::Utf8ToWide("\xE2\x82\xAC"), u"\u20AC");
    EXPECT_EQ(Vuq::Utf8ToWide("\xC0\x80"), u"");
    EXPECT_EQ(Vuq::Utf8ToWide("ab\xE2\x82"), u"");
    EXPECT_EQ(Vuq::WideToUtf8(u"\u20ACx"), "\xE2\x82\xAC" "x");
    EXPECT_EQ(Vuq::WideToUtf8(u"a\xDC00"), "");
    EXPECT_EQ(Vuq::AnsiToWide("a\xFF" "b"), u"a\uFFFDb");
    EXPECT_EQ(Vuq::WideToAnsi(u"a\xDC00" u"b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(Vuq::AnsiToWide(""), u"");
}
