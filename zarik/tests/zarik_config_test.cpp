// The Crestpeer list: current entry, removal rules and the override.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarik/ZarikConfigMgr.h"
#include "zarik/ZarikModule.h"

namespace {

using List = std::vector<std::string>;

class ZarikConfigTest : public ::testing::Test {
protected:
    void TearDown() override { ZarikConfigMgr::DestroyInstance(); }

    ZarikConfigMgr* Load(const List& list, uint16_t index) {
        ZarikConfigMgr* config = ZarikConfigMgr::GetInstance();
        config->SetCrestpeerList(list);
        config->SetCurrentIndex(index);
        return config;
    }
};

TEST_F(ZarikConfigTest, UnusableEntryIsRemovedAndTheNextOneTaken) {
    ZarikConfigMgr* config = Load({"a:1", "bad", "c:2"}, 1);
    uint16_t port = 0;
    char host[32] = {};
    ASSERT_TRUE(config->GetCurrentCrestpeerAddress(&port, host));
    EXPECT_STREQ(host, "c");
    EXPECT_EQ(port, 2);
    EXPECT_EQ(config->GetCrestpeerList(), (List{"a:1", "c:2"}));
    EXPECT_EQ(config->GetCurrentIndex(), 1);
}

TEST_F(ZarikConfigTest, PortAboveRangeEmptiesTheList) {
    ZarikConfigMgr* config = Load({"x:70000"}, 0);
    uint16_t port = 0;
    char host[32] = {};
    EXPECT_FALSE(config->GetCurrentCrestpeerAddress(&port, host));
    EXPECT_EQ(config->GetCrestpeerCount(), 0u);
    EXPECT_FALSE(config->GetCurrentCrestpeerAddress(&port, host));
}

TEST_F(ZarikConfigTest, PortIsTheLeadingDigits) {
    struct Case {
        const char* entry;
        uint16_t port;
    };
    const Case cases[] = {{"h:7000", 7000}, {"h:", 0}, {"h:65535x", 65535}, {"h:12:34", 12}, {"h:007", 7}};
    for (const Case& c : cases) {
        ZarikConfigMgr* config = Load({c.entry}, 0);
        uint16_t port = 1;
        char host[32] = {};
        ASSERT_TRUE(config->GetCurrentCrestpeerAddress(&port, host)) << c.entry;
        EXPECT_STREQ(host, "h");
        EXPECT_EQ(port, c.port) << c.entry;
    }
}

TEST_F(ZarikConfigTest, LongHostFailsAndTheEntryStays) {
    const std::string entry = std::string(40, 'h') + ":7000";
    ZarikConfigMgr* config = Load({entry}, 0);
    uint16_t port = 0;
    char host[32] = {};
    EXPECT_FALSE(config->GetCurrentCrestpeerAddress(&port, host));
    EXPECT_EQ(config->GetCrestpeerList(), (List{entry}));
    // 31 characters still fit.
    config->SetCrestpeerList({std::string(31, 'h') + ":1"});
    EXPECT_TRUE(config->GetCurrentCrestpeerAddress(&port, host));
    EXPECT_EQ(std::string(host), std::string(31, 'h'));
}

TEST_F(ZarikConfigTest, RemoveKeepsTheLastEntry) {
    ZarikConfigMgr* config = Load({"a:1"}, 0);
    config->RemoveCrestpeer("a:1");
    EXPECT_EQ(config->GetCrestpeerList(), (List{"a:1"}));
}

TEST_F(ZarikConfigTest, RemovingAnEntryBeforeTheCurrentOneKeepsTheCurrentEntry) {
    ZarikConfigMgr* config = Load({"a:1", "b:2", "c:3"}, 2);
    config->RemoveCrestpeer("a", 1);
    EXPECT_EQ(config->GetCrestpeerList(), (List{"b:2", "c:3"}));
    EXPECT_EQ(config->GetCurrentIndex(), 1);
    std::string current;
    ASSERT_TRUE(config->GetCurrentCrestpeer(&current));
    EXPECT_EQ(current, "c:3");
}

TEST_F(ZarikConfigTest, RemovingTheCurrentLastEntryWrapsToTheFirst) {
    ZarikConfigMgr* config = Load({"a:1", "b:2", "c:3"}, 2);
    config->RemoveCrestpeer("c:3");
    EXPECT_EQ(config->GetCurrentIndex(), 0);
}

TEST_F(ZarikConfigTest, RemoveComparesWholeTexts) {
    ZarikConfigMgr* config = Load({"1.2.3.4:7000", "b:2"}, 0);
    config->RemoveCrestpeer("1.2.3.4:07000");
    config->RemoveCrestpeer(nullptr);
    config->RemoveCrestpeer("1.2.3.4:700");
    EXPECT_EQ(config->GetCrestpeerCount(), 2u);
    EXPECT_TRUE(config->IsCrestpeer("1.2.3.4", 7000));
    EXPECT_FALSE(config->IsCrestpeer("1.2.3.4", 700));
}

TEST_F(ZarikConfigTest, OverrideIsAppendedWithoutDuplicateTest) {
    ZarikModule::SetCrestpeerOverride("9.9.9.9:7100", true);
    ZarikConfigMgr* config = Load({"9.9.9.9:7100"}, 0);
    config->AddCrestpeerOverride();
    EXPECT_EQ(config->GetCrestpeerList(), (List{"9.9.9.9:7100", "9.9.9.9:7100"}));
    EXPECT_TRUE(ZarikModule::GetCrestpeerForce());
    // The override is cut to 63 characters.
    ZarikModule::SetCrestpeerOverride(std::string(70, 'o').c_str(), false);
    EXPECT_EQ(ZarikModule::GetCrestpeerOverride().size(), 63u);
}

TEST_F(ZarikConfigTest, DestroyingTheInstanceStartsTheNextWithAnEmptyList) {
    Load({"a:1", "b:2"}, 1);
    ZarikConfigMgr::DestroyInstance();
    EXPECT_EQ(ZarikConfigMgr::GetInstance()->GetCrestpeerCount(), 0u);
    EXPECT_EQ(ZarikConfigMgr::GetInstance()->GetCurrentIndex(), 0);
}

TEST_F(ZarikConfigTest, SetListKeepsTheIndex) {
    ZarikConfigMgr* config = Load({"a:1", "b:2", "c:3"}, 2);
    config->SetCrestpeerList({"x:1", "y:2", "z:3", "w:4"});
    EXPECT_EQ(config->GetCurrentIndex(), 2);
}

}  // namespace
