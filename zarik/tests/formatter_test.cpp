#include "wisp/Formatter.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

namespace {

// Collects output through windows of a fixed size.
class StringSink : public wisp::Formatter {
public:
    explicit StringSink(size_t window = 64, int failAtNext = -1) : m_window(window), m_failAtNext(failAtNext) {}

    std::string text;
    int nextCalls = 0;
    size_t committed = 0;

    int Run(const char* format, ...) {
        va_list args;
        va_start(args, format);
        int n = Format(*this, format, args);
        va_end(args);
        return n;
    }

protected:
    bool begin() override { return Grow(); }
    bool next() override {
        ++nextCalls;
        if (nextCalls == m_failAtNext) return false;
        return Grow();
    }
    bool commit(size_t n) override {
        committed = n;
        text.resize(text.size() - m_window + n);
        return true;
    }

private:
    bool Grow() {
        size_t used = text.size();
        text.resize(used + m_window);
        m_pOut = text.data() + used;
        m_nRoom = m_window;
        return true;
    }
    size_t m_window;
    int m_failAtNext;
};

// Formats with a fresh 64-byte-window sink; the result count must match.
#define EXPECT_FORMAT(expected, ...)                          \
    do {                                                      \
        StringSink sink;                                      \
        int n = sink.Run(__VA_ARGS__);                        \
        EXPECT_EQ(sink.text, expected) << "format: " #__VA_ARGS__; \
        EXPECT_EQ(n, static_cast<int>(sink.text.size()));     \
    } while (0)

}  // namespace

TEST(Formatter, WidthsFlagsAndPrecision) {
    EXPECT_FORMAT("   42", "%5d", 42);
    EXPECT_FORMAT("42   ", "%-5d", 42);
    EXPECT_FORMAT("-0042", "%05d", -42);
    EXPECT_FORMAT("007", "%.3d", 7);
    EXPECT_FORMAT("+5", "%+d", 5);
    EXPECT_FORMAT(" 5", "% d", 5);
    EXPECT_FORMAT("+5", "%+ d", 5);
    EXPECT_FORMAT("  007", "%05.3d", 7);  // zero flag yields to a precision
    EXPECT_FORMAT("0", "%.0d", 0);
    EXPECT_FORMAT("   42", "%*d", 5, 42);
    EXPECT_FORMAT("42   ", "%*d", -5, 42);
    EXPECT_FORMAT("007", "%.*d", 3, 7);
    EXPECT_FORMAT("-2147483648", "%d", INT_MIN);
    EXPECT_FORMAT("4294967295", "%u", 0xFFFFFFFFu);
    EXPECT_FORMAT("17", "%o", 15);
}

TEST(Formatter, AlternateFormsAndGrouping) {
    EXPECT_FORMAT("1,234,567", "%'d", 1234567);
    EXPECT_FORMAT("-1,234", "%'d", -1234);
    EXPECT_FORMAT("123", "%'u", 123u);
    EXPECT_FORMAT("1111 1111", "%'b", 255);
    EXPECT_FORMAT("11111111", "%b", 255);
    EXPECT_FORMAT("0xff", "%#x", 255);
    EXPECT_FORMAT("0XFF", "%#X", 255);
    EXPECT_FORMAT("0", "%#x", 0);
    EXPECT_FORMAT("010", "%#o", 8);
    EXPECT_FORMAT("  1,000", "%'7d", 1000);
    EXPECT_FORMAT("0,001", "%'.4d", 1);
}

TEST(Formatter, SixtyFourBitAndPointers) {
    EXPECT_FORMAT("-9223372036854775808", "%lld", LLONG_MIN);
    EXPECT_FORMAT("10000000000", "%llx", 1ULL << 40);
    EXPECT_FORMAT("18,446,744,073,709,551,615", "%'llu", ULLONG_MAX);
    EXPECT_FORMAT("0x0", "%p", static_cast<void*>(nullptr));
    EXPECT_FORMAT("0x1234", "%p", reinterpret_cast<void*>(uintptr_t{0x1234}));
    EXPECT_FORMAT("123", "%zu", size_t{123});
    EXPECT_FORMAT("-7", "%ld", -7L);
}

TEST(Formatter, CharactersAndTexts) {
    EXPECT_FORMAT("(null)", "%s", static_cast<const char*>(nullptr));
    EXPECT_FORMAT("ab", "%.2s", "abc");
    EXPECT_FORMAT("    x", "%5c", 'x');
    EXPECT_FORMAT("x    ", "%-5c", 'x');
}

TEST(Formatter, ZeroFlagDoesNotPadCharacters) {
    StringSink sink;
    sink.Run("%05c", 'x');
    EXPECT_EQ(sink.text, "    x");
}

TEST(Formatter, InvalidSpecificationsPrintLiterally) {
    EXPECT_FORMAT("%f", "%f", 1);
    EXPECT_FORMAT("a%hdb", "a%hdb", 1);
    EXPECT_FORMAT("%n", "%n");
    EXPECT_FORMAT("%lc", "%lc", 'x');
    EXPECT_FORMAT("%lls", "%lls", "x");
    EXPECT_FORMAT("50%", "50%");
    EXPECT_FORMAT("100%", "100%%");
    // '*' takes its argument, then the f makes the whole text literal; the
    // next conversion gets the argument after it.
    EXPECT_FORMAT("%*f 9", "%*f %d", 5, 9);
}

TEST(Formatter, WindowsAreHandedOverAndCommitted) {
    std::string expected(150, 'y');
    StringSink sink(64);
    int n = sink.Run("%s", expected.c_str());
    EXPECT_EQ(n, 150);
    EXPECT_EQ(sink.nextCalls, 2);
    EXPECT_EQ(sink.committed, 22u);
    EXPECT_EQ(sink.text, expected);
}

TEST(Formatter, WriterFailureGivesMinusOne) {
    StringSink sink(4, 1);
    EXPECT_EQ(sink.Run("%s", "longer than four"), -1);
}
