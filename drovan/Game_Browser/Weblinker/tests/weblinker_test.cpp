#include <gtest/gtest.h>

#include <string>

#include "Weblinker/Weblinker.h"
#include "plat/paths.h"
#include "plat/shortcut.h"
#include "testsupport.h"

namespace {

TEST(Weblinker, SavesAnInternetShortcut) {
    pelmora::test::ScopedStateRoot root;
    const std::string desktop = plat::WindowsFolderName(plat::SpecialFolder::kDesktop);
    const std::string link = desktop + "\\Portal Home.url";
    ASSERT_EQ(LinkmakerToWeb("https://www.pelmora.com/home", link.c_str(), "C:\\icons\\portal.ico"), 0);
    auto entry = plat::shortcut::Read(link);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->type, plat::shortcut::Entry::Type::kLink);
    EXPECT_EQ(entry->url, "https://www.pelmora.com/home");
    EXPECT_EQ(entry->name, "Portal Home");
    EXPECT_TRUE(entry->comment.empty());
    EXPECT_NE(entry->icon.find("portal.ico"), std::string::npos) << entry->icon;
}

TEST(Weblinker, RefusesWhatCannotBeSaved) {
    pelmora::test::ScopedStateRoot root;
    struct Case {
        const char* what;
        const char* address;
        std::string path;
        int32_t expected;
    };
    const std::string desktop = plat::WindowsFolderName(plat::SpecialFolder::kDesktop);
    const std::vector<Case> cases = {
        {"no address", nullptr, desktop + "\\a.url", static_cast<int32_t>(0x80070057u)},
        {"empty path", "https://x.test/", "", static_cast<int32_t>(0x80070057u)},
        {"path over 259", "https://x.test/", desktop + "\\" + std::string(260, 'a') + ".url",
         static_cast<int32_t>(0x80070057u)},
        {"UNC path", "https://x.test/", "\\\\host\\share\\a.url", static_cast<int32_t>(0x80004005u)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LinkmakerToWeb(c.address, c.path.c_str(), "C:\\i.ico"), c.expected) << c.what;
}

}  // namespace
