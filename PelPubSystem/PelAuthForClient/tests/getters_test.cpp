// The getter exports: single values of a game string, the service-code
// fields, and buffers that always end with a NUL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "PelAuthForClient.h"

namespace {

const char* kGameString =
    "pelmora://start metp://portal.test/a/b/c;k22e:6=K_GAME&k3e:5=mem01&m1e:4=4711&"
    "mbrAccId:6=acc777&pub10e:4=8706&pub1e:3=c=1";

TEST(PelAuthGetters, TextValues) {
    char buffer[64];
    EXPECT_EQ(PelAuthGetId(kGameString, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "mem01");
    EXPECT_EQ(PelAuthGetValue(kGameString, "pub1e", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "c=1");
    EXPECT_EQ(PelAuthGetBillUserNo(kGameString, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "4711");
    EXPECT_EQ(PelAuthGetUSN(kGameString), 4711);

    std::string byAccount = std::string(kGameString) + "&jidType:1=1";
    EXPECT_EQ(PelAuthGetId(byAccount.c_str(), buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "acc777");
    std::string otherType = std::string(kGameString) + "&jidType:1=0";
    EXPECT_EQ(PelAuthGetId(otherType.c_str(), buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "mem01");
}

TEST(PelAuthGetters, ServiceCodeFields) {
    struct Case {
        int (*getter)(const char*, int*);
        int expected;
    };
    const Case cases[] = {
        {PelAuthGetNationCode, 0x02},
        {PelAuthGetServiceTypeCode, 0x200},
        {PelAuthGetSiteCode, 0x2000},
    };
    for (const Case& c : cases) {
        int out = -99;
        EXPECT_EQ(c.getter(kGameString, &out), 0);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(c.getter(nullptr, &out), -1);
        EXPECT_EQ(c.getter(kGameString, nullptr), -1);
        EXPECT_EQ(c.getter("metp://h/a/b/c;k:1=v", &out), -15);
        EXPECT_EQ(c.getter("not a game string", &out), -15);
    }
}

TEST(PelAuthGetters, MissingValuesAndBadArguments) {
    char buffer[16];
    const char* bare = "metp://h/a/b/c;k:1=v";
    EXPECT_EQ(PelAuthGetId(bare, buffer, sizeof buffer), -14);
    EXPECT_EQ(PelAuthGetId("metp://h/a/b/c;jidType:1=1&k3e:1=x", buffer, sizeof buffer), -14);
    EXPECT_EQ(PelAuthGetValue(bare, "absent", buffer, sizeof buffer), -14);
    EXPECT_EQ(PelAuthGetUSN(bare), -15);
    EXPECT_EQ(PelAuthGetBillUserNo(bare, buffer, sizeof buffer), -15);
    EXPECT_EQ(PelAuthGetId(nullptr, buffer, sizeof buffer), -1);
    EXPECT_EQ(PelAuthGetId(bare, nullptr, 5), -1);
    EXPECT_EQ(PelAuthGetValue(bare, nullptr, buffer, sizeof buffer), -1);
    EXPECT_EQ(PelAuthGetUSN(nullptr), -1);
    EXPECT_EQ(PelAuthGetBillUserNo(nullptr, buffer, sizeof buffer), -1);
    EXPECT_EQ(PelAuthGetBillUserNo("metp://h/a/b/c;m1e:1=0", buffer, sizeof buffer), -101);
    EXPECT_EQ(PelAuthGetBillUserNo("metp://h/a/b/c;m1e:2=-1", buffer, sizeof buffer), -101);
    // A binary-form string holds no keys.
    EXPECT_EQ(PelAuthGetValue("mebp://h/a/b/c;binary:3=k3e", "binary", buffer, sizeof buffer), -14);
}

TEST(PelAuthGetters, BufferAlwaysEndsWithNul) {
    // "mem01" needs six bytes with its NUL.
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(PelAuthGetId(kGameString, buffer, 6), 0);
    EXPECT_STREQ(buffer, "mem01");
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(PelAuthGetId(kGameString, buffer, 5), PELAUTH_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[4], '\0');
    EXPECT_EQ(buffer[5], 'x');  // nothing written past size
    EXPECT_EQ(PelAuthGetValue(kGameString, "k22e", buffer, 0), PELAUTH_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(PelAuthGetBillUserNo(kGameString, buffer, 4), PELAUTH_E_BUFFER_TOO_SMALL);
    EXPECT_STREQ(buffer, "");
}

}  // namespace
