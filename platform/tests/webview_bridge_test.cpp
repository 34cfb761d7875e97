// The web-view bridge's request addresses (no display needed).
#include <gtest/gtest.h>

#include "plat/webview.h"

namespace {

using plat::webview::BridgeRequest;
using plat::webview::DecodeBridgeRequest;
using plat::webview::EncodeBridgeRequest;

TEST(WebViewBridge, DecodesRequests) {
    auto r = DecodeBridgeRequest("pelmora-bridge://v12/setActionText?t=ab12&a=a%27b%5Cc&a=&a=%E2%82%AC%0A");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->view, 12u);
    EXPECT_EQ(r->token, "ab12");
    EXPECT_EQ(r->method, "setActionText");
    EXPECT_EQ(r->args, (std::vector<std::string>{"a'b\\c", "", "\xE2\x82\xAC\n"}));

    auto none = DecodeBridgeRequest("pelmora-bridge://v1/getp2p?t=x");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->args.empty());

    for (const char* bad : {"", "pelmora-bridge://v1/x", "pelmora-bridge://v1/x?", "pelmora-bridge://v0/x?t=a",
                            "pelmora-bridge://v/x?t=a", "pelmora-bridge://vx/x?t=a", "pelmora-bridge://v1x/x?t=a",
                            "pelmora-bridge://v1/?t=a", "pelmora-bridge://v1/x?a=1&t=a", "pelmora-bridge://v1/x?t=a&t=b",
                            "pelmora-bridge://v1/x?t=", "pelmora-bridge://v1/x?t=a&a=%4", "pelmora-bridge://v1/x?t=a&a=%zz",
                            "pelmora-bridge://v1/x?t=a&b=1", "pelmora-bridge://v1/x?t=a#f", "pelmora-bridge://v1/%00?t=a",
                            "pelmora-bridge://v1234567890/x?t=a", "https://v1/x?t=a", "PELMORA-BRIDGE://v1/x?t=a"}) {
        EXPECT_FALSE(DecodeBridgeRequest(bad)) << bad;
    }
}

TEST(WebViewBridge, EncodesWhatItDecodes) {
    BridgeRequest r;
    r.view = 7;
    r.token = "0123abcd";
    r.method = "startlauncher";
    r.args = {"a b&c=d?e#f", std::string("nul\0x", 5), "%41"};
    const std::string uri = EncodeBridgeRequest(r);
    auto back = DecodeBridgeRequest(uri);
    ASSERT_TRUE(back) << uri;
    EXPECT_EQ(back->view, r.view);
    EXPECT_EQ(back->token, r.token);
    EXPECT_EQ(back->method, r.method);
    EXPECT_EQ(back->args, r.args);

    std::string many = "pelmora-bridge://v1/x?t=a";
    for (int i = 0; i < 65; ++i) many += "&a=" + std::to_string(i);
    EXPECT_FALSE(DecodeBridgeRequest(many));  // more arguments than any method takes
}

}  // namespace
