// The cookie store as lines for a web view: stored and session cookies,
// expired ones left out.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "plat/inet.h"
#include "testsupport.h"

namespace {

TEST(CookieStoreLines, StoredAndSessionCookiesInCookieFileForm) {
    pelmora::test::ScopedStateRoot root;
    plat::inet::ClearSessionCookies();
    EXPECT_EQ(plat::inet::CookieStoreLines(), "");
    std::time_t later = std::time(nullptr) + 3600;
    std::string expires = plat::inet::FormatHttpTime(later);
    ASSERT_TRUE(plat::inet::SetCookie("http://portal.example/", "login=abc; domain=portal.example; expires=" + expires));
    ASSERT_TRUE(plat::inet::SetCookie("https://portal.example/game/", "sess=1; path=/game; secure; httponly"));
    ASSERT_TRUE(plat::inet::SetCookie("http://portal.example/", "gone=1; expires=Thu, 01 Jan 1970 00:00:00 GMT"));
    std::string lines = plat::inet::CookieStoreLines();
    EXPECT_NE(lines.find(".portal.example\tTRUE\t/\tFALSE\t" + std::to_string(later) + "\tlogin\tabc\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("#HttpOnly_portal.example\tFALSE\t/game\tTRUE\t0\tsess\t1\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("gone"), std::string::npos);
    plat::inet::ClearSessionCookies();
    EXPECT_EQ(plat::inet::CookieStoreLines().find("sess"), std::string::npos) << "session cookies stay in their process";
}

}  // namespace
