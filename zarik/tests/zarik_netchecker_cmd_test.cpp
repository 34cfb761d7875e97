// The NetChecker protocol's writers and readers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "VuqBase/Vuq_DES.h"
#include "wisp/BasicString.h"
#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "zarik/NetCheckerCmd.h"

namespace {

using wisp::Variant;
using wisp::VariantList;

struct Entry {
    const char* key;
    Variant value;
};

VariantList MapReply(const std::vector<Entry>& entries) {
    Variant map;
    wisp::VariantMap& m = map.SetMap();
    for (const Entry& e : entries) m.Insert(Variant(e.key), e.value);
    VariantList values;
    values.Append(map);
    return values;
}

Variant List(const char* entry) {
    Variant list;
    list.SetList().Append(Variant(entry));
    return list;
}

std::vector<Entry> FullLogin2(int version) {
    Variant appl;
    Variant data;
    data.SetMap().Insert(Variant("k"), Variant("v"));
    appl.SetMap().Insert(Variant("app"), data);
    return {{"ReservedPort1", Variant(int32_t{4001})},
            {"ReservedPort2", Variant(int32_t{4002})},
            {"AnotherNC", Variant("10.1.1.2:7001")},
            {"Sheaf", Variant("10.1.1.3:9000")},
            {"Crestpeer", List("10.1.1.4:7002")},
            {"Version", Variant(int32_t{version})},
            {"Logsheaf", Variant("10.1.1.5:11101")},
            {"Logfile", Variant("nat.html")},
            {"UPnP", Variant(true)},
            {"PublicIP", Variant("203.0.113.9")},
            {"PublicPort", Variant(int32_t{5555})},
            {"ApplData", appl},
            {"NCLocalIP", Variant("10.1.1.1")}};
}

TEST(NetCheckerCmdTest, Login2ReadsEveryKeyOfItsVersion) {
    NetCheckerInfo info;
    ASSERT_TRUE(NetCheckerCmd::OnRecv_Netchecker_Login2(&info, MapReply(FullLogin2(5))));
    EXPECT_EQ(info.version, 5u);
    EXPECT_EQ(info.usReservedPort1, 4001);
    EXPECT_EQ(info.usReservedPort2, 4002);
    EXPECT_STREQ(info.szOtherNetCheckerIP, "10.1.1.2");
    EXPECT_EQ(info.usOtherNetCheckerPort, 7001);
    EXPECT_STREQ(info.szSheafIP, "10.1.1.3");
    ASSERT_EQ(info.crestpeerList.size(), 1u);
    EXPECT_EQ(info.crestpeerList[0], "10.1.1.4:7002");
    EXPECT_STREQ(info.szLogsheafIP, "10.1.1.5");
    EXPECT_EQ(info.usLogsheafPort, 11101);
    EXPECT_STREQ(info.szLogfile, "nat.html");
    EXPECT_EQ(info.bUPnP, 1);
    EXPECT_STREQ(info.szPublicIP, "203.0.113.9");
    EXPECT_EQ(info.usPublicPort, 5555);
    EXPECT_EQ(info.applData.GetCount(), 1u);
    EXPECT_EQ(info.strNCLocalIP, "10.1.1.1");
}

TEST(NetCheckerCmdTest, Login2StopsWhereItsVersionEnds) {
    // Without "Version": success with what came before.
    std::vector<Entry> entries = FullLogin2(5);
    entries.erase(entries.begin() + 5, entries.end());
    NetCheckerInfo info;
    ASSERT_TRUE(NetCheckerCmd::OnRecv_Netchecker_Login2(&info, MapReply(entries)));
    EXPECT_EQ(info.version, 1u);
    EXPECT_EQ(info.usReservedPort2, 4002);
    // Version 1: the later keys are not even looked at.
    entries.push_back({"Version", Variant(int32_t{1})});
    entries.push_back({"Logsheaf", Variant(int32_t{3})});
    NetCheckerInfo old;
    ASSERT_TRUE(NetCheckerCmd::OnRecv_Netchecker_Login2(&old, MapReply(entries)));
    EXPECT_STREQ(old.szLogsheafIP, "");
    // Version 3 stops before ApplData.
    NetCheckerInfo v3;
    std::vector<Entry> three = FullLogin2(3);
    three.pop_back();
    three.pop_back();
    ASSERT_TRUE(NetCheckerCmd::OnRecv_Netchecker_Login2(&v3, MapReply(three)));
    EXPECT_STREQ(v3.szPublicIP, "203.0.113.9");
    EXPECT_EQ(v3.strNCLocalIP, "");
}

TEST(NetCheckerCmdTest, Login2FailsOnAMissingKeyOrAWrongType) {
    struct Case {
        const char* key;
        Variant value;  // null: the key is left out
    };
    const Case cases[] = {
        {"ReservedPort2", Variant()},
        {"ReservedPort1", Variant("4001")},
        {"AnotherNC", Variant("10.1.1.2")},                        // no ':'
        {"AnotherNC", Variant("a-host-name-far-too-long-to-keep.example:1")},
        {"AnotherNC", Variant("10.1.1.2:70000")},
        {"Sheaf", Variant(int32_t{1})},
        {"Crestpeer", Variant("10.1.1.4:7002")},
        {"Version", Variant("5")},
        {"UPnP", Variant(int32_t{1})},
        {"NCLocalIP", Variant()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::vector<Entry> entries;
        for (const Entry& e : FullLogin2(5)) {
            if (std::strcmp(e.key, c.key) != 0) {
                entries.push_back(e);
            } else if (!c.value.IsNull()) {
                entries.push_back({e.key, c.value});
            }
        }
        NetCheckerInfo info;
        EXPECT_FALSE(NetCheckerCmd::OnRecv_Netchecker_Login2(&info, MapReply(entries)));
    }
    NetCheckerInfo info;
    VariantList two = MapReply(FullLogin2(5));
    two.Append(Variant(int32_t{1}));
    EXPECT_FALSE(NetCheckerCmd::OnRecv_Netchecker_Login2(&info, two));
}

VariantList LoginReply(const char* ticket, const std::string& text) {
    unsigned char key[8];
    NetCheckerCmd::GetDesKey(key);
    unsigned char cipher[256] = {};
    int length = 0;
    Vuq_DES::EncryptECB(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()), key,
                        cipher, &length);
    VariantList values;
    Variant t;
    t.SetBytes(ticket, static_cast<uint32_t>(std::strlen(ticket)), 1);
    values.Append(t);
    Variant sealed;
    sealed.SetBytes(cipher, static_cast<uint32_t>(length), 1);
    values.Append(sealed);
    return values;
}

TEST(NetCheckerCmdTest, LoginFieldsAndTicket) {
    Variant ticket;
    NetCheckerInfo info;
    ASSERT_TRUE(NetCheckerCmd::OnRecv_Netchecker_Login(ticket, &info,
                                                       LoginReply("T1", "10.0.0.2|7001|10.0.0.4|72002|9|10")));
    EXPECT_EQ(ticket.GetType(), Variant::TYPE_BINARY);
    EXPECT_STREQ(info.szOtherNetCheckerIP, "10.0.0.2");
    EXPECT_EQ(info.usOtherNetCheckerPort, 7001);
    ASSERT_EQ(info.crestpeerList.size(), 1u);
    EXPECT_EQ(info.crestpeerList[0], "10.0.0.4:6466");  // the port is taken modulo 65536
    EXPECT_EQ(info.usReservedPort1, 9);
    EXPECT_EQ(info.usReservedPort2, 10);
    // Eight fields carry the Sheaf address; the ticket must stay the same.
    ASSERT_TRUE(NetCheckerCmd::OnRecv_Netchecker_Login(
        ticket, &info, LoginReply("T1", "10.0.0.2|7001|10.0.0.4|7002|9|10|10.0.0.7|9100")));
    EXPECT_STREQ(info.szSheafIP, "10.0.0.7");
    EXPECT_EQ(info.usSheafPort, 9100);
    EXPECT_FALSE(NetCheckerCmd::OnRecv_Netchecker_Login(ticket, &info,
                                                        LoginReply("T2", "10.0.0.2|7001|10.0.0.4|7002|9|10")));
    // Seven fields, or none, fail.
    Variant fresh;
    EXPECT_FALSE(
        NetCheckerCmd::OnRecv_Netchecker_Login(fresh, &info, LoginReply("T", "10.0.0.2|7001|10.0.0.4|7002|9|10|x")));
    EXPECT_FALSE(NetCheckerCmd::OnRecv_Netchecker_Login(fresh, &info, LoginReply("T", "")));
    EXPECT_TRUE(fresh.IsNull());  // a failed reply does not set the ticket
    // Text too long for its buffer is refused rather than cut.
    EXPECT_FALSE(NetCheckerCmd::OnRecv_Netchecker_Login(fresh, &info, LoginReply("T", std::string(130, '1'))));
}

TEST(NetCheckerCmdTest, DesKeyIsASettingWithABuiltInDefault) {
    unsigned char standard[8];
    unsigned char other[8];
    unsetenv(NetCheckerCmd::kDesKeySetting);
    NetCheckerCmd::GetDesKey(standard);
    setenv(NetCheckerCmd::kDesKeySetting, "k2k2k2k2", 1);
    NetCheckerCmd::GetDesKey(other);
    EXPECT_EQ(std::memcmp(other, "k2k2k2k2", 8), 0);
    // A reply sealed under the default no longer reads.
    unsetenv(NetCheckerCmd::kDesKeySetting);
    const VariantList reply = LoginReply("T", "10.0.0.2|7001|10.0.0.4|7002|9|10");
    setenv(NetCheckerCmd::kDesKeySetting, "k2k2k2k2", 1);
    Variant ticket;
    NetCheckerInfo info;
    EXPECT_FALSE(NetCheckerCmd::OnRecv_Netchecker_Login(ticket, &info, reply));
    unsetenv(NetCheckerCmd::kDesKeySetting);
    EXPECT_TRUE(NetCheckerCmd::OnRecv_Netchecker_Login(ticket, &info, reply));
    EXPECT_NE(std::memcmp(standard, other, 8), 0);
}

TEST(NetCheckerCmdTest, AddressAnswers) {
    VariantList values;
    values.Append(Variant());
    values.Append(Variant("203.0.113.1"));
    values.Append(Variant(int32_t{4444}));
    char ip[32] = {};
    uint16_t port = 0;
    ASSERT_TRUE(NetCheckerCmd::OnRecv_Netchecker_PublicAddressCheck(values, ip, port));
    EXPECT_STREQ(ip, "203.0.113.1");
    EXPECT_EQ(port, 4444);
    values.RemoveAt(0);
    char udpIp[32] = {};
    ASSERT_TRUE(NetCheckerCmd::OnRecv_CL2NCPublicAddressCheck2(udpIp, values, port));
    EXPECT_STREQ(udpIp, "203.0.113.1");
    // An address already learned is never replaced.
    EXPECT_FALSE(NetCheckerCmd::OnRecv_CL2NCPublicAddressCheck2(udpIp, values, port));
    EXPECT_FALSE(NetCheckerCmd::OnRecv_Netchecker_PublicAddressCheck(values, ip, port));
    // An answer with an empty address is no answer: the field stays open.
    for (const std::string& empty : {std::string(), std::string("\0r3.0.113.1", 11)}) {
        wisp::BasicString text;
        text.Append(empty.data(), empty.size());
        VariantList blank;
        blank.Append(Variant(text));
        blank.Append(Variant(int32_t{4444}));
        char fresh[32] = {};
        port = 0;
        EXPECT_FALSE(NetCheckerCmd::OnRecv_CL2NCPublicAddressCheck2(fresh, blank, port));
        EXPECT_EQ(port, 0);
        EXPECT_TRUE(NetCheckerCmd::OnRecv_CL2NCPublicAddressCheck2(fresh, values, port));
    }
}

TEST(NetCheckerCmdTest, UdpPacketsMustBeOneWholePacket) {
    VariantList values;
    values.Append(Variant("127.0.0.1"));
    const std::string body = NetCheckerCmd::BuildCall("x", values);
    const std::string good = NetCheckerCmd::BuildPacket(0, 100, body);
    uint32_t trid = 0;
    VariantList read;
    EXPECT_EQ(NetCheckerCmd::ParseUdpPacket(reinterpret_cast<const uint8_t*>(good.data()),
                                            static_cast<uint32_t>(good.size()), &trid, read),
              0);
    EXPECT_EQ(trid, 100u);
    ASSERT_EQ(read.GetCount(), 1u);
    const std::string longer = good + "x";
    EXPECT_EQ(NetCheckerCmd::ParseUdpPacket(reinterpret_cast<const uint8_t*>(longer.data()),
                                            static_cast<uint32_t>(longer.size()), &trid, read),
              -1);
    EXPECT_EQ(NetCheckerCmd::ParseUdpPacket(reinterpret_cast<const uint8_t*>(good.data()),
                                            static_cast<uint32_t>(good.size() - 1), &trid, read),
              -1);
    const std::string command = NetCheckerCmd::BuildPacket(0x1008, 100, body, true);
    EXPECT_EQ(NetCheckerCmd::ParseUdpPacket(reinterpret_cast<const uint8_t*>(command.data()),
                                            static_cast<uint32_t>(command.size()), &trid, read),
              -2);
    const std::string garbage = NetCheckerCmd::BuildPacket(0, 100, "\x01\x02\x03");
    EXPECT_EQ(NetCheckerCmd::ParseUdpPacket(reinterpret_cast<const uint8_t*>(garbage.data()),
                                            static_cast<uint32_t>(garbage.size()), &trid, read),
              -3);
}

TEST(NetCheckerCmdTest, AddressTextsAndRanges) {
    EXPECT_TRUE(NetCheckerCmd::IsDottedIPv4("127.0.0.1"));
    EXPECT_FALSE(NetCheckerCmd::IsDottedIPv4("127.0.0"));
    EXPECT_FALSE(NetCheckerCmd::IsDottedIPv4("256.0.0.1"));
    EXPECT_FALSE(NetCheckerCmd::IsDottedIPv4("nc.example"));
    EXPECT_TRUE(NetCheckerCmd::IsPrivateRange("10.2.3.4"));
    EXPECT_TRUE(NetCheckerCmd::IsPrivateRange("172.31.0.1"));
    EXPECT_FALSE(NetCheckerCmd::IsPrivateRange("172.32.0.1"));
    EXPECT_TRUE(NetCheckerCmd::IsPrivateRange("192.168.0.5"));
    EXPECT_FALSE(NetCheckerCmd::IsPrivateRange("203.0.113.5"));
    EXPECT_FALSE(NetCheckerCmd::IsPrivateRange("127.0.0.1"));
}

}  // namespace
