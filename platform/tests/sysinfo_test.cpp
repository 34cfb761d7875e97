#include "plat/sysinfo.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "plat/host.h"
#include "testsupport.h"

namespace {

namespace si = plat::sysinfo;

std::string Shell(const char* command) {
    std::string out;
    if (FILE* p = popen(command, "r")) {
        char buf[512];
        while (fgets(buf, sizeof(buf), p)) out += buf;
        pclose(p);
    }
    return out;
}

TEST(SysInfo, OsFieldsMapToAWindowsGenerationAndDescribeThisMachine) {
    const si::OsVersion v = si::GetOsVersion();
    EXPECT_EQ(v.platformId, 2u);
    EXPECT_EQ(v.productType, 1u);
    // NT 6.1, or NT 4.0 where the older generation is selected.
    EXPECT_EQ(v.major, plat::IsLegacyOs() ? 4u : 6u);
    EXPECT_EQ(v.minor, plat::IsLegacyOs() ? 0u : 1u);
    EXPECT_EQ(v.kernelName, "Linux");
    EXPECT_FALSE(v.kernelRelease.empty());
    EXPECT_FALSE(v.machine.empty());

    si::OsVersion parsed;
    si::ParseOsRelease("# comment\nNAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\n"
                       "PRETTY_NAME='Debian GNU/Linux 12 (bookworm)'\nbroken line\n",
                       &parsed);
    EXPECT_EQ(parsed.osId, "debian");
    EXPECT_EQ(parsed.osVersionId, "12");
    EXPECT_EQ(parsed.osPrettyName, "Debian GNU/Linux 12 (bookworm)");
}

TEST(SysInfo, ProcessorMemoryAndDisks) {
    const si::CpuInfo cpu = si::GetCpuInfo();
    EXPECT_GE(cpu.count, 1u);
    EXPECT_FALSE(cpu.name.empty());
#if defined(__x86_64__)
    EXPECT_EQ(cpu.architecture, 9u);
    EXPECT_EQ(cpu.processorType, 8664u);
#endif
    const si::MemoryInfo mem = si::GetMemoryInfo();
    EXPECT_GT(mem.totalPhysical, 0u);
    EXPECT_LE(mem.availablePhysical, mem.totalPhysical);

    pelmora::test::ScopedStateRoot root;
    std::filesystem::create_directories(root.path() / "drives" / "e");
    std::filesystem::create_directories(root.path() / "drives" / "nope");
    const auto drives = si::FixedDrives();
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0].letter, 'C');
    EXPECT_EQ(drives[1].letter, 'E');
    EXPECT_GT(drives[0].space.total, 0u);
    EXPECT_TRUE(si::GetFolderDiskSpace(root.path()));
}

TEST(SysInfo, AdministratorMeansEffectiveRoot) { EXPECT_EQ(si::IsAdministrator(), geteuid() == 0); }

TEST(SysInfo, RouteTableParsing) {
    const char* table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "bad line\n"
        "eth1\tZZZZZZZZ\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
    const auto routes = si::ParseRouteTable(table);
    ASSERT_EQ(routes.size(), 3u);
    EXPECT_EQ(routes[0].interface, "wlan0");
    EXPECT_EQ(routes[0].gateway, "192.168.1.1");
    EXPECT_EQ(routes[0].metric, 600u);
    EXPECT_EQ(routes[1].gateway, "192.0.2.1");
    EXPECT_EQ(routes[2].destination, "192.0.2.0");
    EXPECT_EQ(routes[2].mask, "255.255.255.0");
    EXPECT_EQ(routes[2].flags, 1u);
    EXPECT_EQ(si::HardwareAddressText(std::vector<uint8_t>{0x00, 0x1a, 0x2b, 0xff}), "001A2BFF");
    EXPECT_EQ(si::HardwareAddressText({}), "");
}

// The machine's own default route, compared with what `ip route` and sysfs say.
TEST(SysInfo, DefaultGatewayAndItsHardwareAddress) {
    if (system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip tool to compare with";
    const std::string ip = Shell("ip -4 route show default 2>/dev/null");
    auto route = si::GetDefaultRoute();
    if (ip.find("default via") == std::string::npos) {
        EXPECT_FALSE(route);
        GTEST_SKIP() << "no default route on this machine";
    }
    ASSERT_TRUE(route);
    std::istringstream in(ip);
    std::string word, via, dev;
    while (in >> word) {
        if (word == "via" && via.empty()) in >> via;
        else if (word == "dev" && dev.empty()) in >> dev;
    }
    EXPECT_EQ(route->gateway, via);
    EXPECT_EQ(route->interface, dev);
    std::ifstream sys("/sys/class/net/" + dev + "/address");
    std::string mac;
    sys >> mac;
    std::string expected;
    for (char c : mac) {
        if (c != ':') expected += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    if (expected == "000000000000") expected.clear();
    EXPECT_EQ(si::HardwareAddressText(route->hardwareAddress), expected);

    // The gateway learnt from the adapter holding our own address.
    for (const auto& a : si::Adapters()) {
        if (a.name != dev || a.ipv4.empty()) continue;
        EXPECT_TRUE(a.up);
        EXPECT_FALSE(a.loopback);
        EXPECT_EQ(si::GatewayForAddress(a.ipv4.front()), via);
    }
    EXPECT_EQ(si::GatewayForAddress("203.0.113.254"), "");
    bool sawLoopback = false;
    for (const auto& a : si::Adapters()) {
        if (a.loopback) {
            sawLoopback = true;
            EXPECT_TRUE(a.hardwareAddress.empty());
            EXPECT_EQ(si::GatewayForAddress("127.0.0.1"), "");
        }
    }
    EXPECT_TRUE(sawLoopback);
}

}  // namespace
