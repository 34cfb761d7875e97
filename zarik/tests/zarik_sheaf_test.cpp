// Sheaf event lines: their bytes on a loopback collector, the settings and
// the log forwarder's level map.
#include <gtest/gtest.h>

#include <string>

#include "ZarikTestSupport.h"
#include "plat/host.h"
#include "zarik/ZarikSheaf.h"

namespace {

class ZarikSheafTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZarikSheaf::ResetForTest();
        ASSERT_TRUE(ZarikSheaf::SetInfo("127.0.0.1", sink.port, 0));
    }
    void TearDown() override { ZarikSheaf::ResetForTest(); }

    zariktest::UdpSink sink;
};

TEST_F(ZarikSheafTest, LineBeforeInitCarriesLoadTimeFieldsAndDataByteExact) {
    const std::string data("payload\0with zero\r\n", 19);
    const int sent = ZarikSheaf::SendEventLine("T", 1, data.data(), static_cast<int>(data.size()));
    const std::string expected = "T INFO unknown_user 0 unknown_ver\n" + data;
    EXPECT_EQ(sent, static_cast<int>(expected.size()));
    auto got = sink.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected);
}

TEST_F(ZarikSheafTest, LevelNamesUserTestIdAndVersion) {
    struct Case {
        int level;
        const char* name;
    };
    const Case cases[] = {{0, "DEBUG"}, {1, "INFO"}, {2, "WARN"}, {3, "ERROR"}};
    ZarikSheaf::SetUser("TAMVEX", "peer1");
    ZarikSheaf::SetTestId("run7");
    ZarikSheaf::SetVersionText("1.2.3.4");
    for (const Case& c : cases) {
        ASSERT_GT(ZarikSheaf::SendEventLine("TAG", c.level, "x", 1), 0);
        auto got = sink.Receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, std::string("TAG ") + c.name + " TAMVEX|peer1 run7 1.2.3.4\nx");
    }
    EXPECT_STREQ(ZarikSheaf::LevelName(9), "OTHER");
}

TEST_F(ZarikSheafTest, EmptyServiceCodeGivesUnkBeforeTheUser) {
    ZarikSheaf::SetUser("", "abc");
    EXPECT_EQ(ZarikSheaf::BuildHeader("T", 2), "T WARN UNK|abc 0 unknown_ver\n");
}

TEST_F(ZarikSheafTest, LevelBelowMinimumSendsNothing) {
    ASSERT_TRUE(ZarikSheaf::SetInfo("127.0.0.1", sink.port, 1));
    EXPECT_EQ(ZarikSheaf::SendEventLine("T", 0, "x", 1), -1);
    EXPECT_FALSE(sink.Receive(200));
}

TEST_F(ZarikSheafTest, LevelOutsideZeroToThreeStopsAllLines) {
    ASSERT_TRUE(ZarikSheaf::SetInfo("127.0.0.1", sink.port, 7));
    EXPECT_EQ(ZarikSheaf::GetMinLevel(), ZarikSheaf::kLevelOff);
    EXPECT_EQ(ZarikSheaf::SendEventLine("T", 3, "x", 1), -1);
    EXPECT_FALSE(sink.Receive(200));
}

TEST_F(ZarikSheafTest, HostNameIsRefusedAndDestinationKept) {
    EXPECT_FALSE(ZarikSheaf::SetInfo("collector.example", 12000, 0));
    std::string host;
    uint16_t port = 0;
    ZarikSheaf::GetDestination(&host, &port);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, sink.port);
}

TEST_F(ZarikSheafTest, InvalidDestinationFailsWithInvalidArgument) {
    ZarikSheaf::SetDestination("300.1.1.1", 12000);
    plat::SetLastError(0);
    EXPECT_EQ(ZarikSheaf::SendEventLine("T", 3, "x", 1), -1);
    EXPECT_EQ(plat::GetLastError(), 10022u);
}

TEST_F(ZarikSheafTest, DataLengthIsTakenAsSixteenBits) {
    const std::string data(10, 'd');
    ASSERT_GT(ZarikSheaf::SendEventLine("T", 1, data.data(), 65536 + 4), 0);
    auto got = sink.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "T INFO unknown_user 0 unknown_ver\ndddd");
}

TEST_F(ZarikSheafTest, ForwarderMapsLogLevels) {
    struct Case {
        int logLevel;
        const char* name;  // null: nothing sent
    };
    const Case cases[] = {{0, "DEBUG"}, {1, "INFO"}, {30, "INFO"}, {2, "WARN"}, {40, "WARN"},
                          {3, "ERROR"}, {50, "ERROR"}, {60, "ERROR"}, {10, nullptr}, {20, nullptr}};
    for (const Case& c : cases) {
        ZarikSheaf::Forward(c.logLevel, "line", 4);
        auto got = sink.Receive(c.name != nullptr ? 10000 : 200);
        if (c.name == nullptr) {
            EXPECT_FALSE(got) << c.logLevel;
            continue;
        }
        ASSERT_TRUE(got) << c.logLevel;
        EXPECT_EQ(*got, std::string("ZARIK ") + c.name + " unknown_user 0 unknown_ver\nline") << c.logLevel;
    }
}

TEST_F(ZarikSheafTest, UserAndTestIdAreCut) {
    ZarikSheaf::SetTestId(std::string(40, 't').c_str());
    ZarikSheaf::SetUser(std::string(40, 'c').c_str(), std::string(40, 'i').c_str());
    EXPECT_EQ(ZarikSheaf::GetUser().size(), 63u);
    EXPECT_EQ(ZarikSheaf::BuildHeader("T", 1),
              "T INFO " + std::string(40, 'c') + "|" + std::string(22, 'i') + " " + std::string(31, 't') +
                  " unknown_ver\n");
}

}  // namespace
