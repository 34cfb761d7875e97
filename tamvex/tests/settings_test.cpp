#include "tamvexcore/TamvexSettings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "plat/host.h"
#include "plat/socket.h"
#include "tamvexcore/TamvexPreallocate.h"
#include "testsupport.h"

namespace settings = tamvex::settings;

namespace {

struct Settings : ::testing::Test {
    Settings() { settings::ResetForTesting(); }
    ~Settings() override { settings::ResetForTesting(); }
};

}  // namespace

TEST_F(Settings, DefaultsOfAFreshLibrary) {
    EXPECT_EQ(settings::GetMode(), 0);
    EXPECT_EQ(settings::GetPartFileCheckMode(), 2);
    EXPECT_EQ(settings::GetFinalFileCheckMode(), 2);
    EXPECT_FALSE(settings::IsSuspended());
    EXPECT_EQ(settings::GetNetworkType(), 1000);
    EXPECT_STREQ(settings::GetUserName(), "");
    EXPECT_EQ(settings::GetLogServerPort(), 0);
}

TEST_F(Settings, ModeBitsTakeTheLowByteOfTheSwitch) {
    settings::SetMode(59);
    settings::SetModeBit(settings::kModeCdn, 0);
    EXPECT_EQ(settings::GetMode(), 51);
    settings::SetModeBit(settings::kModeCdn, 0x100);  // low byte 0: clears
    EXPECT_EQ(settings::GetMode(), 51);
    settings::SetModeBit(settings::kModeCdn, 0x101);
    EXPECT_EQ(settings::GetMode(), 59);
    EXPECT_TRUE(settings::HasMode(settings::kModePeer));
}

TEST_F(Settings, TextsKeepAtMostThirtyOneCharacters) {
    const std::string longName(100, 'n');
    settings::SetUserName(longName.c_str());
    EXPECT_EQ(std::string(settings::GetUserName()), longName.substr(0, 31));
    settings::SetUserName(nullptr);
    EXPECT_STREQ(settings::GetUserName(), "");
    settings::SetLogServer("127.0.0.1", 70000);
    EXPECT_STREQ(settings::GetLogServerAddress(), "127.0.0.1");
    EXPECT_EQ(settings::GetLogServerPort(), 4464);
}

TEST_F(Settings, ThisSystemIsNeverOfThe9xFamily) {
    settings::ClassifyWindowsVersion();
    EXPECT_FALSE(settings::IsWindows9x());
    EXPECT_EQ(settings::GetWindowsVersionClass(), plat::IsLegacyOs() ? 5 : 0);
}

TEST_F(Settings, ReportDatagramArrivesWholeOnLoopback) {
    int receiver = plat::SocketOpen(plat::SockType::kDatagram);
    ASSERT_NE(receiver, plat::kInvalidSocket);
    plat::SockAddrIn address;
    address.family = plat::kAfInet;
    address.address = plat::ParseIPv4("127.0.0.1");
    ASSERT_EQ(plat::SocketBind(receiver, address), 0);
    ASSERT_EQ(plat::SocketLocalName(receiver, &address), 0);

    settings::SetLogServer("127.0.0.1", plat::NetToHost16(address.port));
    const std::string line = "Version=1.5.7.0&Sequence=0&Status=Error&Code=1&";
    EXPECT_EQ(settings::SendReportDatagram(line.c_str(), static_cast<int>(line.size())), static_cast<int>(line.size()));
    char buffer[256] = {};
    int got = plat::SocketRecv(receiver, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), line);
    plat::SocketClose(receiver);
}

TEST_F(Settings, ReportsWithoutADottedAddressAreDropped) {
    EXPECT_EQ(settings::SendReportDatagram("x", 1), -1);  // none set
    settings::SetLogServer("reports.example", 12000);
    plat::SetLastError(0);
    EXPECT_EQ(settings::SendReportDatagram("x", 1), -1);
    EXPECT_EQ(plat::GetLastError(), 10022u);
}

TEST_F(Settings, PreallocationReservesAndSetsTheSize) {
    pelmora::test::TempDir dir;
    const std::string path = (dir.path() / "content.part").string();
    FILE* file = std::fopen(path.c_str(), "w+");
    ASSERT_NE(file, nullptr);
    int fd = fileno(file);
    EXPECT_FALSE(settings::PreallocateFile(fd, 1 << 20));  // off until the engine turns it on
    settings::EnableFastPreallocation();
    EXPECT_TRUE(settings::PreallocateFile(fd, 1 << 20));
    std::fseek(file, 0, SEEK_END);
    EXPECT_EQ(std::ftell(file), 1 << 20);
    EXPECT_TRUE(settings::PreallocateFile(fd, 4096));  // a longer file is cut back
    std::fseek(file, 0, SEEK_END);
    EXPECT_EQ(std::ftell(file), 4096);
    // A size no file system can hold fails at once.
    EXPECT_FALSE(settings::PreallocateFile(fd, uint64_t(1) << 62));
    EXPECT_FALSE(tamvex::PreallocateFileSpace(-1, 10));
    std::fclose(file);
}

TEST(ReportValues, OutsideTextCannotAddFields) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"player_01", "player_01"},
        {"a&Status=End", "a%26Status%3DEnd"},
        {"two words\r\n", "two%20words%0D%0A"},
        {"100%", "100%25"},
        {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(settings::EscapeReportValue(c.in), c.out) << c.in;
    EXPECT_EQ(settings::EscapeReportValue(nullptr), "");
}
