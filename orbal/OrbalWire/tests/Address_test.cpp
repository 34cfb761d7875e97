#include <gtest/gtest.h>

#include <string>

#include "OrbalHost.h"
#include "OrbalWire/Address.h"
#include "OrbalWire/OrbalWire.h"
#include "plat/socket.h"

namespace {

namespace Address = OrbalWire::Address;
using Family = OrbalWire::Address::Family::Type;

std::string Text(Address::_THandle* a, uint32_t size = 16) {
    char buffer[64] = {};
    if (!Address::GetIPAddress(a, buffer, size)) return "<false>";
    return buffer;
}

TEST(Address, TextForms) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {nullptr, "0.0.0.0"},
        {"", "0.0.0.0"},
        {"0.0.0.0", "0.0.0.0"},
        {"127.0.0.1", "127.0.0.1"},
        {"10.1.2", "10.1.0.2"},                     // the classic short dotted form
        {"999.1.1.1", "255.255.255.255"},           // digits and dots that are no address
        {"localhost", "127.0.0.1"},                 // answered from the hosts file
        // Characters no host name may carry: the resolver rejects the name
        // without asking any server, and the address is "any".
        {"no such host!", "0.0.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "(null)" : c.text);
        OrbalHost::SetLastError(12345);
        Address::_THandle* a = Address::CreateHandle(c.text, 80, Address::Family::kIPv4);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(OrbalHost::GetLastError(), 0u);
        EXPECT_EQ(Text(a), c.expected);
        unsigned short port = 0;
        EXPECT_TRUE(Address::GetPort(a, &port));
        EXPECT_EQ(port, 80);
        Address::DestroyHandle(a);
    }
}

TEST(Address, FamiliesAndTheNumericForm) {
    struct Case {
        Family family;
        bool result;
        Family read;
    } cases[] = {
        {Address::Family::kIPv4, true, Address::Family::kIPv4},
        {Address::Family::kIPv6, true, Address::Family::kIPv6},
        {Address::Family::kUnknown, false, Address::Family::kUnknown},
    };
    for (const Case& c : cases) {
        // Address and port in network byte order, kept as given.
        Address::_THandle* a = Address::CreateHandle(plat::HostToNet32(0xC0A80001), plat::HostToNet16(8080), c.family);
        Family read = Address::Family::kIPv6;
        EXPECT_EQ(Address::GetFamily(a, &read), c.result);
        EXPECT_EQ(read, c.read);
        unsigned short port = 0;
        Address::GetPort(a, &port);
        EXPECT_EQ(port, 8080);
        EXPECT_EQ(Text(a), "192.168.0.1");
        auto* raw = static_cast<plat::SockAddrIn*>(Address::GetAddress(a));
        EXPECT_EQ(raw->port, plat::HostToNet16(8080));
        Address::DestroyHandle(a);
    }
}

TEST(Address, TextBufferMustHoldTheWholeText) {
    Address::_THandle* a = Address::CreateHandle("255.255.255.255", 0, Address::Family::kIPv4);
    EXPECT_EQ(Text(a, 15), "<false>");
    EXPECT_EQ(Text(a, 16), "255.255.255.255");
    EXPECT_FALSE(Address::GetIPAddress(a, nullptr, 16));
    EXPECT_FALSE(Address::GetPort(a, nullptr));
    Address::DestroyHandle(a);
}

TEST(Address, NullHandles) {
    OrbalHost::SetLastError(7);
    Address::DestroyHandle(nullptr);
    EXPECT_EQ(OrbalHost::GetLastError(), 0u);
    char buffer[16];
    unsigned short port;
    Family family;
    EXPECT_FALSE(Address::GetIPAddress(nullptr, buffer, sizeof(buffer)));
    EXPECT_EQ(OrbalHost::GetLastError(), OrbalWire::ErrorCode::kNullHandle);
    OrbalHost::SetLastError(0);
    EXPECT_FALSE(Address::GetPort(nullptr, &port));
    EXPECT_EQ(OrbalHost::GetLastError(), OrbalWire::ErrorCode::kNullHandle);
    OrbalHost::SetLastError(0);
    EXPECT_FALSE(Address::GetFamily(nullptr, &family));
    EXPECT_EQ(OrbalHost::GetLastError(), OrbalWire::ErrorCode::kNullHandle);
    EXPECT_EQ(Address::GetAddress(nullptr), nullptr);
}

}  // namespace
