#include "plat/gateway.h"

#include <gtest/gtest.h>

namespace {

const char kTable[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
    "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "wlan0\t00000000\t01010A0A\t0001\t0\t0\t600\t00000000\t0\t0\t0\n"
    "wlan1\t00000000\t01020A0A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";

TEST(GatewayTest, DefaultRouteOfTheAdapter) {
    char out[32];
    ASSERT_TRUE(plat::DefaultGatewayFromRouteTable(kTable, "eth0", out, sizeof(out)));
    EXPECT_STREQ(out, "192.168.0.1");
    ASSERT_TRUE(plat::DefaultGatewayFromRouteTable(kTable, "wlan1", out, sizeof(out)));
    EXPECT_STREQ(out, "10.10.2.1");
    // A route without the gateway flag, an unknown adapter, no table.
    EXPECT_FALSE(plat::DefaultGatewayFromRouteTable(kTable, "wlan0", out, sizeof(out)));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(plat::DefaultGatewayFromRouteTable(kTable, "eth9", out, sizeof(out)));
    EXPECT_FALSE(plat::DefaultGatewayFromRouteTable("", "eth0", out, sizeof(out)));
}

TEST(GatewayTest, AddressesNoAdapterHolds) {
    char out[32] = "x";
    EXPECT_FALSE(plat::DefaultGatewayFor("203.0.113.77", out, sizeof(out)));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(plat::DefaultGatewayFor("not an address", out, sizeof(out)));
    // The loopback adapter has no default route.
    EXPECT_FALSE(plat::DefaultGatewayFor("127.0.0.1", out, sizeof(out)));
}

}  // namespace
