#include "plat/resources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

namespace res = plat::res;

std::vector<uint8_t> FileBytes(const std::string& name) {
    std::ifstream in(std::string(PLAT_TEST_DATA) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Resources, FilesByNumber) {
    auto png = res::Find(101);
    ASSERT_TRUE(png);
    EXPECT_EQ(std::vector<uint8_t>(png->begin(), png->end()), FileBytes("alpha3x2.png"));
    auto text = res::Find(102);
    ASSERT_TRUE(text);
    EXPECT_EQ(std::vector<uint8_t>(text->begin(), text->end()), FileBytes("strings.en.txt"));
    EXPECT_FALSE(res::Find(103));
    EXPECT_FALSE(res::Find(101, "/no/such/module.so"));  // another module's numbers are its own
}

TEST(Resources, StringTablesFallBackToEnglish) {
    const struct {
        uint32_t id;
        const char* language;
        std::optional<std::string> text;
    } cases[] = {
        {1, "ko", "다운로드 중"},
        {1, "ko_KR.UTF-8", "다운로드 중"},
        {1, "en", "Downloading"},
        {2, "ko", "Install to:\tfolder"},  // not translated: English
        {10, "fr", "Two\nlines"},
        {3, "ko", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(res::LoadString(c.id, c.language), c.text) << c.id << " " << c.language;

    setenv("LANGUAGE", "ko:en", 1);
    EXPECT_EQ(res::UserLanguage(), "ko");
    EXPECT_EQ(res::LoadString(1), "다운로드 중");
    setenv("LANGUAGE", "C", 1);
    EXPECT_EQ(res::UserLanguage(), "en");
    unsetenv("LANGUAGE");
}

}  // namespace
