#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SolvaneMessage/CMessage.h"
#include "SolvaneMessage/MessageCatalogue.h"
#include "SolvaneSystemInfo/SystemInfo.h"
#include "testsupport.h"

namespace {

using plat::sysinfo::Adapter;
using plat::sysinfo::Drive;
constexpr uint64_t kMB = 1048576;

Drive MakeDrive(char letter, uint64_t totalMb, uint64_t freeMb, uint64_t extraBytes = 0) {
    Drive drive;
    drive.letter = letter;
    drive.space.total = totalMb * kMB + extraBytes;
    drive.space.free = freeMb * kMB + extraBytes;
    drive.space.available = 0;  // only the whole disk's free space counts
    return drive;
}

TEST(HddInfo, Table) {
    struct Case {
        const char* what;
        std::vector<Drive> drives;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"only C", {MakeDrive('C', 80000, 30000)}, "total=80000&freetotal=30000&C_total=80000&C_free=30000"},
        {"two drives", {MakeDrive('C', 60000, 20000), MakeDrive('D', 40000, 30000)},
         "total=100000&freetotal=50000&C_total=60000&C_free=20000&D_total=40000&D_free=30000"},
        {"full drive keeps its row, adds to no sum", {MakeDrive('C', 60000, 20000), MakeDrive('E', 500, 0)},
         "total=60000&freetotal=20000&C_total=60000&C_free=20000&E_total=500&E_free=0"},
        {"rounded down", {MakeDrive('C', 10, 5, kMB - 1)}, "total=10&freetotal=5&C_total=10&C_free=5"},
        {"no drives", {}, "total=0&freetotal=0"},
    };
    for (const auto& c : cases) EXPECT_EQ(solvane::sysinfo::FormatHddInfo(c.drives), c.expected) << c.what;
}

TEST(HddInfo, StaysWithin1023Characters) {
    std::vector<Drive> drives;
    for (char letter = 'C'; letter <= 'Z'; ++letter) drives.push_back(MakeDrive(letter, 2000000000, 1999999999));
    std::string text = solvane::sysinfo::FormatHddInfo(drives);
    EXPECT_LE(text.size(), 1023u);
    // Rows are whole: the text ends after a complete "_free=" piece.
    EXPECT_NE(text.rfind("_free=1999999999"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 10), "1999999999");
}

Adapter MakeAdapter(std::vector<uint8_t> address) {
    Adapter adapter;
    adapter.name = "eth";
    adapter.hardwareAddress = std::move(address);
    return adapter;
}

TEST(MacAddress, Table) {
    struct Case {
        const char* what;
        std::vector<Adapter> adapters;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"000C before 001A",
         {MakeAdapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), MakeAdapter({0x00, 0x0C, 0xFF, 0xFF, 0xFF, 0xFF})},
         "000CFFFFFFFF"},
        {"address-less adapters add nothing", {MakeAdapter({}), MakeAdapter({0xAB, 0x01, 0, 0, 0, 1})},
         "AB0100000001"},
        {"none", {MakeAdapter({}), MakeAdapter({})}, "MAC_EMPTY"},
        {"no adapters", {}, "MAC_EMPTY"},
        {"long address cut to 15", {MakeAdapter({1, 2, 3, 4, 5, 6, 7, 8})}, "010203040506070"},
    };
    for (const auto& c : cases) EXPECT_EQ(solvane::sysinfo::PickMacAddress(c.adapters), c.expected) << c.what;
}

// A proxy that records what the receiver sends and whether it was released.
class FakeProxy : public ISolvaneProxy {
public:
    SolvaneReturnCode Release() override {
        ++released;
        return SOLVANE_RETURN_OK;
    }
    SolvaneReturnCode SendSolvaneMessage(ISolvaneMessage* message) override {
        char name[32] = {};
        message->GetMessageName(name, sizeof(name));
        uint8_t reply = 0;
        message->IsReply(&reply);
        const char* text = nullptr;
        std::string value;
        if (message->GetString("hddinfo", &text) & SOLVANE_RETURN_OK) value = text;
        if (message->GetString("macaddress", &text) & SOLVANE_RETURN_OK) value = text;
        sent.push_back(std::string(name) + (reply ? " reply " : " ") + value);
        return SOLVANE_RETURN_OK;
    }
    SolvaneReturnCode MakeMessage(const char*, const char*, ISolvaneMessage**) override { return 0; }
    SolvaneReturnCode Wait() override { return SOLVANE_RETURN_OK; }
    int released = 0;
    std::vector<std::string> sent;
};

class Receiver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(chdir(SYSTEMINFO_DATA), 0);
        ASSERT_TRUE(SolvaneSucceeded(LoadMessageCatalogue("systeminfo", catalogue_)));
        runtime_.serviceName = "runtime";
        for (const char* name : {"close", "other"}) {
            auto definition = std::make_unique<MessageDefinition>();
            definition->name = name;
            runtime_.messages.push_back(std::move(definition));
        }
        receiver_.AdoptProxy(&proxy_);
    }
    void Deliver(const ServiceCatalogue& catalogue, const char* service, const char* name) {
        const MessageDefinition* definition = catalogue.Find(name);
        ASSERT_NE(definition, nullptr) << name;
        auto* message = new CMessage(&catalogue, definition, 7, service, "solvaneui");
        EXPECT_EQ(receiver_.OnReceiveMessage(message), SOLVANE_RETURN_OK);
        message->Release();
    }
    pelmora::test::ScopedStateRoot root_;
    ServiceCatalogue catalogue_;
    ServiceCatalogue runtime_;
    FakeProxy proxy_;
    CImplSolvaneSystemInfo receiver_;
};

TEST_F(Receiver, AnswersBothQuestionsAsReplies) {
    Deliver(catalogue_, "systeminfo", "gethdd");
    Deliver(catalogue_, "systeminfo", "getmacaddress");
    ASSERT_EQ(proxy_.sent.size(), 2u);
    // The state root's drive C is always there.
    EXPECT_EQ(proxy_.sent[0].rfind("gethdd reply total=", 0), 0u) << proxy_.sent[0];
    EXPECT_NE(proxy_.sent[0].find("&C_total="), std::string::npos) << proxy_.sent[0];
    const std::string expectedMac = solvane::sysinfo::PickMacAddress(plat::sysinfo::Adapters());
    EXPECT_EQ(proxy_.sent[1], "getmacaddress reply " + expectedMac);
}

TEST_F(Receiver, CloseReleasesTheProxyOnceAndOthersAreIgnored) {
    Deliver(runtime_, "runtime", "other");
    Deliver(catalogue_, "other", "gethdd");  // right name, wrong catalogue
    EXPECT_TRUE(proxy_.sent.empty());
    Deliver(runtime_, "runtime", "close");
    Deliver(runtime_, "runtime", "close");
    EXPECT_EQ(proxy_.released, 1);
    Deliver(catalogue_, "systeminfo", "gethdd");  // no proxy left: nothing sent
    EXPECT_TRUE(proxy_.sent.empty());
    EXPECT_EQ(receiver_.Proxy(), nullptr);
}

}  // namespace
