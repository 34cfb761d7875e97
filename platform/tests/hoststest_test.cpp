#include "plat/hoststest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>

#include "httpstub.h"
#include "plat/inet.h"
#include "plat/socket.h"
#include "testsupport.h"

namespace {

TEST(HostsTest, ListedNamesReachLoopbackInLookupsAndRequests) {
    ASSERT_TRUE(plat::hoststest::Enabled()) << "test builds have the hooks";
    pelmora::test::ScopedStateRoot root;
    std::ofstream(root.path() / "hosts.test") << "# test names\n"
                                              << "127.0.0.1 portal.test CDN.test  # both\n"
                                              << "not-an-address bad.test\n"
                                              << "127.0.0.2 other.test\n";
    const struct {
        const char* name;
        const char* address;
    } cases[] = {{"portal.test", "127.0.0.1"}, {"cdn.TEST", "127.0.0.1"}, {"other.test", "127.0.0.2"},
                 {"bad.test", nullptr},        {"absent.test", nullptr}};
    for (const auto& c : cases) {
        auto listed = plat::hoststest::Lookup(c.name);
        EXPECT_EQ(listed.has_value(), c.address != nullptr) << c.name;
        if (c.address == nullptr) continue;
        EXPECT_EQ(*listed, c.address);
        uint32_t address = 0;
        ASSERT_TRUE(plat::ResolveIPv4(c.name, &address)) << c.name;
        EXPECT_EQ(address, ::inet_addr(c.address));
    }
    EXPECT_EQ(plat::hoststest::ResolveEntries("https://portal.test/x"),
              std::vector<std::string>{"portal.test:443:127.0.0.1"});

    httpstub::Server server;
    httpstub::Reply reply;
    reply.body = "through the test name";
    server.Route("/page", reply);
    plat::inet::Session session("HostsTest/1.0", plat::inet::Access::kDirect);
    std::string body;
    auto result = plat::inet::DownloadToMemory(
        session, "http://portal.test:" + std::to_string(server.port()) + "/page", &body);
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(body, "through the test name");
}

}  // namespace
