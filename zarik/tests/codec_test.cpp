#include "VuqBase/Vuq_Buffer.h"
#include "VuqBase/Vuq_Codec.h"
#include "VuqBase/Vuq_DES.h"
#include "VuqBase/Vuq_SHA1.h"
#include "VuqBase/Vuq_Utf.h"
#include "VuqBase/Vuq_Win32File.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plat/rawfile.h"
#include "testsupport.h"

namespace {

std::string Hex(const unsigned char* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::vector<unsigned char> FromHex(const std::string& hex) {
    std::vector<unsigned char> out(hex.size() / 2);
    Vuq_DES::HexToBytes(hex.c_str(), out.data());
    return out;
}

std::string Sha1(const std::string& data) {
    unsigned char digest[20];
    Vuq_SHA1::Digest(digest, data.data(), static_cast<int>(data.size()));
    return Hex(digest, 20);
}

}  // namespace

TEST(Codec, UrlEncodeTable) {
    EXPECT_EQ(Vuq::UrlEncode("a b/c~", -1, ""), "a%20b%2Fc%7E");
    EXPECT_EQ(Vuq::UrlEncode("a b/c~", -1, "/"), "a%20b/c%7E");
    EXPECT_EQ(Vuq::UrlEncode("A_z.9-", -1, ""), "A_z.9-");
    EXPECT_EQ(Vuq::UrlEncode("\xE9x", -1, "\xE9"), "%E9x");  // high bytes in keep never match
    EXPECT_EQ(Vuq::UrlEncode("a\0b", 3, ""), "a%00b");
}

TEST(Codec, UrlDecodeTable) {
    struct Case {
        const char* text;
        int capacity;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"a%41%4a", 3, true, "aAJ"}, {"a%41%4a", 2, false, "aA"}, {"%4", 8, false, ""},
        {"%", 8, false, ""},         {"%zz", 8, false, ""},       {"plain+text", 16, true, "plain+text"},
        {"", 0, true, ""},
    };
    for (const Case& c : cases) {
        char out[32] = {};
        int written = -1;
        EXPECT_EQ(Vuq::UrlDecode(c.text, out, c.capacity, &written), c.ok) << c.text;
        EXPECT_EQ(std::string(out, static_cast<size_t>(written)), c.bytes) << c.text;
    }
    int written = 9;
    EXPECT_FALSE(Vuq::UrlDecode(nullptr, nullptr, 0, &written));
    EXPECT_EQ(written, 0);
}

TEST(Codec, HexTable) {
    const unsigned char bytes[] = {0x0A, 0xFF, 0x00};
    EXPECT_EQ(Vuq::HexEncode(bytes, 3), "0AFF00");
    unsigned char out[8];
    std::memset(out, 0x55, sizeof(out));
    EXPECT_TRUE(Vuq::HexDecode(out, "0aFf", 0));
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0x00);
    EXPECT_FALSE(Vuq::HexDecode(out, "0g", 0));
    EXPECT_FALSE(Vuq::HexDecode(out, "abc", 0));
    EXPECT_FALSE(Vuq::HexDecode(out, "ab", 4));  // stated length runs past the text
    char text[8];
    Vuq_DES::BytesToHex(bytes, 3, text);
    EXPECT_STREQ(text, "0aff00");
}

TEST(Codec, EscapeTextTable) {
    EXPECT_EQ(Vuq::Util::EscapeText("\t\n\r %x"), "%09%0A%0D%20%25x");
    EXPECT_EQ(Vuq::Util::UnescapeText("%41%4a"), "A");
    EXPECT_EQ(Vuq::Util::UnescapeText("a%20b%25"), "a b%");
    EXPECT_EQ(Vuq::Util::UnescapeText("ab%"), "ab");
    EXPECT_EQ(Vuq::Util::UnescapeText(Vuq::Util::EscapeText("x y\t%z").c_str()), "x y\t%z");
}

TEST(Sha1, FipsVectors) {
    EXPECT_EQ(Sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(Sha1(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(Sha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Sha1, SplitUpdatesAndPaddingBoundaries) {
    for (size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 128u}) {
        std::string data(length, 'q');
        unsigned char whole[20];
        Vuq_SHA1::Digest(whole, data.data(), static_cast<int>(length));
        for (size_t split = 0; split <= length; split += 7) {
            Vuq_SHA1::Context context;
            Vuq_SHA1::Begin(&context);
            Vuq_SHA1::Update(data.data(), static_cast<unsigned>(split), &context);
            Vuq_SHA1::Update(data.data() + split, static_cast<unsigned>(length - split), &context);
            unsigned char parts[20];
            Vuq_SHA1::End(parts, &context);
            EXPECT_EQ(Hex(parts, 20), Hex(whole, 20)) << length << " split " << split;
        }
    }
}

TEST(Sha1, PlainAndPaddedForms) {
    unsigned char plain[20], padded[20];
    Vuq::Sha1Hash("abc", 3, plain);
    EXPECT_EQ(Hex(plain, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    Vuq::Sha1HashPadded20("abc", 3, padded);
    EXPECT_EQ(Hex(padded, 20), Sha1(std::string("abc") + std::string(17, '\0')));
    std::string twenty(20, 'k');
    Vuq::Sha1HashPadded20(twenty.data(), 20, padded);
    EXPECT_EQ(Hex(padded, 20), Sha1(twenty));
    Vuq::Sha1HashPadded20(nullptr, 0, padded);
    EXPECT_EQ(Hex(padded, 20), Sha1(std::string(20, '\0')));
}

TEST(Des, FipsVectorsBothWays) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        // FIPS 81 ECB example: "Now is the time for all "
        {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
        {"0123456789abcdef", "68652074696d6520", "6a271787ab8883f9"},
        {"0123456789abcdef", "666f7220616c6c20", "893d51ec4b563b53"},
        // Known-answer tests: variable plaintext and variable key.
        {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
        {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
    };
    for (const Case& c : cases) {
        auto key = FromHex(c.key);
        auto plain = FromHex(c.plain);
        unsigned char out[8], back[8];
        EXPECT_EQ(Vuq_DES::EncryptBlock(plain.data(), out, key.data()), 0);
        EXPECT_EQ(Hex(out, 8), c.cipher) << c.key << " " << c.plain;
        Vuq_DES::DecryptBlock(out, back, key.data());
        EXPECT_EQ(Hex(back, 8), c.plain);
        // A call without a key uses this thread's last key.
        Vuq_DES::Crypt(plain.data(), out, nullptr, 0);
        EXPECT_EQ(Hex(out, 8), c.cipher);
    }
}

TEST(Des, EcbLengths) {
    auto key = FromHex("0123456789abcdef");
    const char* text = "Now is the time for all ";
    unsigned char out[32] = {};
    int outLength = 0;
    Vuq_DES::EncryptECB(reinterpret_cast<const unsigned char*>(text), 24, key.data(), out, &outLength);
    EXPECT_EQ(outLength, 24);
    EXPECT_EQ(Hex(out, 24), "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53");

    unsigned char nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::memset(out, 0, sizeof(out));
    Vuq_DES::EncryptECB(nine, 9, key.data(), out, &outLength);
    EXPECT_EQ(outLength, 16);
    unsigned char plain[32];
    std::memset(plain, 0xEE, sizeof(plain));
    unsigned decrypted = 0;
    Vuq_DES::DecryptECB(out, 16, key.data(), plain, &decrypted);
    EXPECT_EQ(decrypted, 16u);
    EXPECT_EQ(Hex(plain, 16), "01020304050607080900000000000000");

    std::memset(plain, 0xEE, sizeof(plain));
    Vuq_DES::DecryptECB(out, 12, key.data(), plain, &decrypted);
    EXPECT_EQ(decrypted, 12u);
    EXPECT_EQ(Hex(plain, 12), "0102030405060708eeeeeeee");  // the partial tail is not written
}

TEST(Des, ThreadsWithDifferentKeysDoNotDisturbEachOther) {
    auto run = [](const char* keyHex, const char* plainHex, const char* cipherHex, bool* ok) {
        auto key = FromHex(keyHex);
        auto plain = FromHex(plainHex);
        *ok = true;
        for (int i = 0; i < 2000; ++i) {
            unsigned char out[8];
            Vuq_DES::Crypt(plain.data(), out, i % 2 == 0 ? key.data() : nullptr, 0);
            if (Hex(out, 8) != cipherHex) *ok = false;
            unsigned char ecb[8];
            int n = 0;
            Vuq_DES::EncryptECB(plain.data(), 8, key.data(), ecb, &n);
            if (Hex(ecb, 8) != cipherHex) *ok = false;
        }
    };
    bool a = false, b = false;
    std::thread first(run, "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405", &a);
    std::thread second(run, "0101010101010101", "8000000000000000", "95f8a5e5dd31d900", &b);
    first.join();
    second.join();
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
}

TEST(Files, LoadFileReadsWholeFilesAndRefusesMissingOnes) {
    pelmora::test::TempDir dir;
    Vuq_Buffer buffer;
    buffer.Append("old", 3);
    EXPECT_FALSE(Vuq::Util::LoadFile((dir.path() / "missing").string().c_str(), &buffer));
    EXPECT_EQ(buffer.GetLength(), 0u);

    std::string content(5000, 'z');
    std::ofstream((dir.path() / "data.bin").string(), std::ios::binary) << content;
    EXPECT_TRUE(Vuq::Util::LoadFile((dir.path() / "data.bin").string().c_str(), &buffer));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.GetBuffer()), buffer.GetLength()), content);

    std::ofstream((dir.path() / "empty").string()).close();
    std::u16string wide = Vuq::Utf8ToWide((dir.path() / "empty").string().c_str());
    EXPECT_TRUE(Vuq::Util::LoadFile(wide.c_str(), &buffer));
    EXPECT_EQ(buffer.GetLength(), 0u);
}

TEST(Files, CopiesHoldTheirOwnHandle) {
    pelmora::test::TempDir dir;
    std::string name = (dir.path() / "f").string();
    std::ofstream(name) << "0123456789";
    Vuq_Win32File file;
    ASSERT_TRUE(file.Open(name.c_str(), VUQ_GENERIC_READ, VUQ_FILE_SHARE_READ, VUQ_OPEN_EXISTING));
    Vuq_Win32File copy(file);
    ASSERT_TRUE(copy.IsOpen());
    EXPECT_NE(copy.GetHandle(), file.GetHandle());
    EXPECT_FALSE(plat::rawfile::IsInheritable(copy.GetHandle()));  // a started program never gets it
    file.Close();
    char buffer[10];
    EXPECT_TRUE(copy.ReadFully(buffer, 10));
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_FALSE(copy.ReadFully(buffer, 1));  // end of file: false, not a hang
    Vuq_Win32File assigned;
    assigned = copy;
    EXPECT_TRUE(assigned.IsOpen());
    uint32_t high = 7;
    EXPECT_EQ(assigned.GetSize(&high), 10u);
    EXPECT_EQ(high, 0u);
    Vuq_Win32File closed;
    Vuq_Win32File closedCopy(closed);
    EXPECT_FALSE(closedCopy.IsOpen());
}
