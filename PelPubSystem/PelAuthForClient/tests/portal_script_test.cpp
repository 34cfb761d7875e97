// The portal pages as the httpstub program plays them from its script (the
// pages the demo portal serves): sign in and refresh against them.
#include <gtest/gtest.h>

#include <string>

#include "AuthLibrary.h"
#include "PelAuthForClient.h"
#include "PortalFixture.h"

#ifndef PORTAL_SCRIPT
#error "PORTAL_SCRIPT must name the portal page script"
#endif

namespace {

TEST(PortalScript, SignInAndRefreshSite2) {
    pelmora::test::ScopedStateRoot root;
    httpstub::Child stub;
    std::string program = (pelmora::test::ProgramDir() / "httpstub").string();
    ASSERT_TRUE(stub.Start({program, PORTAL_SCRIPT}, true, true));
    auto line = stub.ReadLine(15000);
    ASSERT_TRUE(line && line->rfind("port=", 0) == 0);
    std::string host = "127.0.0.1:" + line->substr(5);

    std::string key = std::string(pelauth::kSettingsKey) + "\\Site2\\Real";
    using plat::reg::kLocalMachine;
    ASSERT_EQ(plat::reg::SetString(kLocalMachine, key, "LoginHost", host), 0u);
    ASSERT_EQ(plat::reg::SetString(kLocalMachine, key, "RefreshHost", host), 0u);
    ASSERT_EQ(plat::reg::SetString(kLocalMachine, key, "CookieDomain", ".127.0.0.1"), 0u);
    ASSERT_EQ(plat::reg::SetString(kLocalMachine, key, "CookieAddress", "http://127.0.0.1"), 0u);

    ASSERT_EQ(PelAuthInit("K_GAME", 0x202), 0);
    ASSERT_EQ(PelAuthForClientDirect("member", "password"), 0);
    char text[512];
    ASSERT_EQ(GetAuthString(text, sizeof text), 0);
    EXPECT_STREQ(text, "TARVIK_P_LOGIN=demo-login");
    EXPECT_EQ(PelForceAuthRefresh("member"), 0);
    ASSERT_EQ(GetAuthString(text, sizeof text), 0);
    EXPECT_STREQ(text, "TARVIK_P_LOGIN=demo-renewed");
    char updated[1024];
    ASSERT_EQ(UpdateGameString("metp://h/a/b/c;pub1e:1=x&pub10e:3=514", updated, sizeof updated), 0);
    EXPECT_STREQ(updated, "metp://h/a/b/c;pub10e:3=514&pub1e:12=demo-renewed\r\n");
}

}  // namespace
