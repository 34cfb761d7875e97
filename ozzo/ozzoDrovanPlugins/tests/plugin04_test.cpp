#include <gtest/gtest.h>

#include "PluginTest.h"
#include "plat/registry.h"

namespace {

using Execute = bool (*)();
constexpr char kKey[] = "SOFTWARE\\Pelmora.Com\\ENGLISH";

TEST(Plugin04, WritesHomeOnlyWhenMissing) {
    struct Case {
        const char* what;
        const char* existing;  // null: no value
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no key", nullptr, "C:\\ozzo\\ENGLISH"},
        {"kept", "D:\\Games\\ozzo", "D:\\Games\\ozzo"},
        {"empty value kept", "", ""},
    };
    for (const auto& c : cases) {
        pelmora::test::ScopedStateRoot root;
        if (c.existing != nullptr) plat::reg::SetString(plat::reg::kCurrentUser, kKey, "Home", c.existing);
        Plugin<Execute> plugin("ozzoDrovanPlugin04");
        ASSERT_NE(plugin.execute, nullptr);
        EXPECT_TRUE(plugin.execute());
        EXPECT_EQ(plat::reg::GetString(plat::reg::kCurrentUser, kKey, "Home"), c.expected) << c.what;
    }
}

}  // namespace
