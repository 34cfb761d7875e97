// The network report: its entries, the request's bytes (values
// percent-encoded) and one report sent to a loopback server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TcpTestSupport.h"
#include "wisp/VariantList.h"
#include "zarik/LogSender.h"

namespace {

using tcptest::Monitor;
using tcptest::Peer;
using tcptest::Pool;

std::string Entry(const wisp::VariantMap& map, const char* key) {
    wisp::Variant value;
    if (!map.Get(wisp::Variant(key), value)) return "<absent>";
    if (value.GetType() == wisp::Variant::TYPE_STRING) return value.GetString();
    if (value.GetType() == wisp::Variant::TYPE_BOOL) return value.GetBool() ? "true" : "false";
    return std::to_string(value.GetInt());
}

ZarikNetworkReport SampleReport() {
    ZarikNetworkReport report;
    report.udpNat = 20;
    report.hairpin = 1;
    report.tcpInbound = true;
    report.privateIp = "192.168.0.5";
    report.defaultGateway = "192.168.0.1";
    report.privatePort = 7882;
    report.publicPort = 7883;
    return report;
}

TEST(ZarikReportTest, EntriesAndTheSplitOfTheUserText) {
    struct Case {
        const char* user;
        const char* code;
        const char* id;
    };
    const Case cases[] = {{"TAMVEX|peer1", "TAMVEX", "peer1"}, {"|abc", "UNK", "abc"}, {"unknown_user", "UNK", "UNK"},
                          {"A|b|c", "A", "b|c"}};
    for (const Case& c : cases) {
        wisp::VariantMap map;
        LogSender::BuildReport(SampleReport(), c.user, &map);
        EXPECT_EQ(map.GetCount(), 11u);
        EXPECT_EQ(Entry(map, "svcCode"), c.code) << c.user;
        EXPECT_EQ(Entry(map, "userId"), c.id) << c.user;
        EXPECT_EQ(Entry(map, "udpnat"), "20");
        EXPECT_EQ(Entry(map, "hairpin"), "1");
        EXPECT_EQ(Entry(map, "TCPInbound"), "true");
        EXPECT_EQ(Entry(map, "UPnPenabled"), "false");
        EXPECT_EQ(Entry(map, "TCPIsSymmetric"), "false");
        EXPECT_EQ(Entry(map, "PrivateIP"), "192.168.0.5");
        EXPECT_EQ(Entry(map, "defaultGW"), "192.168.0.1");
        EXPECT_EQ(Entry(map, "PrivatePort"), "7882");
        EXPECT_EQ(Entry(map, "PublicPort"), "7883");
    }
}

TEST(ZarikReportTest, RequestShapeInMapOrder) {
    wisp::VariantMap map;
    map.Insert(wisp::Variant("b"), wisp::Variant(true));
    const std::string request = LogSender::BuildRequest("zarik.html", map);
    EXPECT_EQ(request, "GET /zarik.html?b=1\r\n\r\n\r\n");

    wisp::VariantMap full;
    LogSender::BuildReport(SampleReport(), "TAMVEX|peer1", &full);
    std::string expected = "GET /zarik.html?";
    wisp::VariantMap::Iterator it(full);
    bool first = true;
    while (it.Next()) {
        if (!first) expected += "&";
        first = false;
        expected += std::string(it.GetKey().GetString()) + "=" + Entry(full, it.GetKey().GetString());
    }
    for (const char* flag : {"=true", "=false"}) {
        for (size_t at; (at = expected.find(flag)) != std::string::npos;) {
            expected.replace(at, std::strlen(flag), std::strcmp(flag, "=true") == 0 ? "=1" : "=0");
        }
    }
    expected += "\r\n\r\n\r\n";
    EXPECT_EQ(LogSender::BuildRequest("zarik.html", full), expected);
}

TEST(ZarikReportTest, ValuesArePercentEncodedSoTheyCannotChangeTheRequest) {
    wisp::VariantMap map;
    map.Insert(wisp::Variant("userId"), wisp::Variant("a&b=c d\r\nHost: x%"));
    wisp::Variant list;
    list.SetList();
    map.Insert(wisp::Variant("other"), list);
    const std::string request = LogSender::BuildRequest("zarik.html", map);
    EXPECT_NE(request.find("userId=a%26b%3Dc%20d%0D%0AHost%3A%20x%25"), std::string::npos) << request;
    EXPECT_NE(request.find("other=unknowntype"), std::string::npos);
    EXPECT_EQ(request.find('\r'), request.size() - 6);  // only the closing line ends
    // A page from the NetChecker is encoded too, its folders kept.
    EXPECT_EQ(LogSender::BuildRequest("dir/p g?.html", wisp::VariantMap()),
              "GET /dir/p%20g%3F.html?\r\n\r\n\r\n");
    EXPECT_EQ(LogSender::PercentEncode("AZaz09-._~", 10, false), "AZaz09-._~");
}

class Owner : public _ILogSenderEvents {
public:
    void LogSender_OnDone() override {
        monitor.Update([&] { ++done; });
    }
    Monitor monitor;
    int done = 0;
};

TEST(ZarikReportTest, ReportIsSentAndTheConnectionClosedOnTheAnswer) {
    Pool pool;
    auto* connector = new OrbalConnector();
    ASSERT_TRUE(connector->Start(pool.handle));
    Peer server = Peer::Listen();
    Owner owner;
    auto* sender = new LogSender(&owner);
    wisp::VariantMap map;
    map.Insert(wisp::Variant("svcCode"), wisp::Variant("TAMVEX"));
    ASSERT_TRUE(sender->Start(connector, map, "127.0.0.1", server.port, "zarik.html"));
    server.Accept();
    const std::string expected = "GET /zarik.html?svcCode=TAMVEX\r\n\r\n\r\n";
    EXPECT_EQ(server.Read(expected.size()), expected);
    server.Write("OK");
    ASSERT_TRUE(owner.monitor.WaitFor([&] { return owner.done == 1; }));
    EXPECT_EQ(server.Read(1), "");  // closed by the sender
    sender->Release();
    connector->Release();
}

TEST(ZarikReportTest, FailedConnectEndsTheReport) {
    Pool pool;
    auto* connector = new OrbalConnector();
    ASSERT_TRUE(connector->Start(pool.handle));
    uint16_t closedPort = 0;
    {
        Peer probe = Peer::Listen();
        closedPort = probe.port;
    }
    Owner owner;
    auto* sender = new LogSender(&owner);
    wisp::VariantMap map;
    map.Insert(wisp::Variant("a"), wisp::Variant(int32_t{1}));
    ASSERT_TRUE(sender->Start(connector, map, "127.0.0.1", closedPort, "zarik.html"));
    ASSERT_TRUE(owner.monitor.WaitFor([&] { return owner.done == 1; }));
    EXPECT_EQ(sender->GetItem(), nullptr);
    sender->Release();
    connector->Release();
}

}  // namespace
