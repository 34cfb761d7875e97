// The receiver and the requests against a fake proxy.
#include <gtest/gtest.h>

#include <functional>

#include "FakeProxy.h"
#include "MngUIMessage.h"
#include "SolvaneCommon/SolvaneCommon.h"
#include "UIInfo.h"

namespace {

using namespace solvaneui;

class RecordingWindow : public IMainWindow {
public:
    struct Delivery {
        uint32_t message;
        std::string first, second;
    };
    void Deliver(uint32_t message, const std::string& first, const std::string& second) override {
        got.push_back({message, first, second});
    }
    void Close() override { ++closes; }
    std::vector<Delivery> got;
    int closes = 0;
};

class MessagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        info_.serviceCode = 0x10202;
        ui_.SetProxy(&proxy_);
        ui_.SetProxyResolver([this](uint32_t n) { return n == 77 ? &proxy_ : nullptr; });
        ui_.SetWindow(&window_);
    }
    void TearDown() override { ui_.SetProxy(nullptr); }

    pelmora::test::ScopedStateRoot root_;
    CatalogueFolder folder_;
    FakeProxy proxy_;
    CMngSolvaneUIInfo info_;
    CMngUIMessage ui_{&info_};
    RecordingWindow window_;
};

struct IncomingCase {
    const char* service;
    const char* name;
    std::function<void(ISolvaneMessage*)> fill;
    std::vector<RecordingWindow::Delivery> expected;
    int closes;
};

TEST_F(MessagesTest, IncomingMessagesTable) {
    const std::vector<IncomingCase> cases = {
        {"solvaneui", "showwindow", [](ISolvaneMessage* m) { m->SetInt("windowmode", 3); }, {}, 0},
        {"solvaneui", "showwindow", [](ISolvaneMessage* m) { m->SetInt("windowmode", 6); }, {{1130, "", ""}}, 0},
        {"solvaneui", "showwindow", [](ISolvaneMessage* m) { m->SetInt("windowmode", 1); }, {{1129, "", ""}}, 0},
        {"solvaneui", "close", nullptr, {}, 0},
        {"runtime", "close", nullptr, {}, 1},
        {"runtime", "waitforservice", nullptr, {}, 0},
        {"solvaneexlauncher", "error",
         [](ISolvaneMessage* m) {
             m->SetDword("errorcode", 0xFFFFFFFFu);
             m->SetString("errorstring", "it's \"bad\"");
         },
         {{1134, "-1", "it's \"bad\""}}, 0},
        {"solvaneexlauncher", "exlauncherstep",
         [](ISolvaneMessage* m) {
             m->SetString("step", "download");
             m->SetString("gameid", "gs");
         },
         {{1124, "download", "gs"}}, 0},
        {"solvaneexlauncher", "progressinfo",
         [](ISolvaneMessage* m) {
             m->SetString("name", "setActionText");
             m->SetString("text", "abc");
         },
         {{1126, "setActionText", "abc"}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.service) + ":" + c.name);
        window_.got.clear();
        window_.closes = 0;
        ISolvaneMessage* m = proxy_.Incoming(c.service, c.name);
        ASSERT_NE(m, nullptr);
        if (c.fill) c.fill(m);
        EXPECT_EQ(ui_.OnReceiveMessage(m), SOLVANE_RETURN_OK);
        m->Release();
        ASSERT_EQ(window_.got.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(window_.got[i].message, c.expected[i].message);
            EXPECT_EQ(window_.got[i].first, c.expected[i].first);
            EXPECT_EQ(window_.got[i].second, c.expected[i].second);
        }
        EXPECT_EQ(window_.closes, c.closes);
    }
    // None of these was answered or forwarded.
    EXPECT_TRUE(proxy_.sent().empty());
}

TEST_F(MessagesTest, NavigateIsAnsweredAfterTheWindowGotIt) {
    ISolvaneMessage* m = proxy_.Incoming("solvaneui", "navigate");
    m->SetString("url", "https://www.ozzo.com/");
    ui_.OnReceiveMessage(m);
    m->Release();
    ASSERT_EQ(window_.got.size(), 1u);
    EXPECT_EQ(window_.got[0].message, kMsgNavigate);
    EXPECT_EQ(window_.got[0].first, "https://www.ozzo.com/");
    const auto* reply = proxy_.Find("navigate");
    ASSERT_NE(reply, nullptr);
    EXPECT_TRUE(reply->reply);
    EXPECT_EQ(reply->Dword("returnvalue"), 4096u);

    // Once the window has gone, messages reach nothing (and are answered).
    ui_.SetWindow(nullptr);
    m = proxy_.Incoming("solvaneui", "navigate");
    m->SetString("url", "https://late/");
    ui_.OnReceiveMessage(m);
    m->Release();
    ui_.SetWindow(&window_);
    EXPECT_EQ(window_.got.size(), 1u);
    EXPECT_EQ(proxy_.sent().size(), 2u);
}

TEST_F(MessagesTest, WhatComesBeforeTheWindowReachesItInOrder) {
    CMngUIMessage early{&info_};
    early.SetProxy(&proxy_);
    ISolvaneMessage* m = proxy_.Incoming("solvaneui", "navigate");
    m->SetString("url", "https://early/");
    early.OnReceiveMessage(m);
    m->Release();
    // Answered at once: the launch service does not wait for the window.
    const auto* reply = proxy_.Find("navigate");
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Dword("returnvalue"), 4096u);
    m = proxy_.Incoming("solvaneexlauncher", "exlauncherstep");
    m->SetString("step", "OnInitialize");
    m->SetString("gameid", "xa");
    early.OnReceiveMessage(m);
    m->Release();
    m = proxy_.Incoming("runtime", "close");
    early.OnReceiveMessage(m);
    m->Release();
    // More than the keeper holds: the rest is dropped.
    for (size_t i = 0; i < CMngUIMessage::kMaxEarly; ++i) {
        m = proxy_.Incoming("solvaneui", "showwindow");
        m->SetInt("windowmode", 1);
        early.OnReceiveMessage(m);
        m->Release();
    }
    EXPECT_TRUE(window_.got.empty());

    early.SetWindow(&window_);
    ASSERT_EQ(window_.got.size(), CMngUIMessage::kMaxEarly - 1);
    EXPECT_EQ(window_.got[0].message, kMsgNavigate);
    EXPECT_EQ(window_.got[0].first, "https://early/");
    EXPECT_EQ(window_.got[1].message, kMsgExLauncherStep);
    EXPECT_EQ(window_.got[1].first, "OnInitialize");
    EXPECT_EQ(window_.got[2].message, kMsgNormalize);
    EXPECT_EQ(window_.closes, 1);
    // From now on messages go straight to the window.
    m = proxy_.Incoming("solvaneexlauncher", "exlauncherstep");
    m->SetString("step", "OnGameAfter");
    m->SetString("gameid", "xa");
    early.OnReceiveMessage(m);
    m->Release();
    EXPECT_EQ(window_.got.back().first, "OnGameAfter");
    early.SetProxy(nullptr);
}

TEST_F(MessagesTest, ReceiverStartedTakesTheProxyAndInitialisesReports) {
    FakeProxy other;  // not named by the number: the current proxy stays
    ISolvaneMessage* m = proxy_.Incoming("runtime", "receiverstarted");
    m->SetDword("proxyinterface", 77);
    ui_.OnReceiveMessage(m);
    m->Release();
    EXPECT_TRUE(ui_.WaitStarted(0));
    EXPECT_EQ(ui_.Proxy(), &proxy_);
    const auto* init = proxy_.Find("reportinit");
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init->service, "solvanereport");
    EXPECT_EQ(init->Dword("servicecode"), 0x10202u);
}

TEST_F(MessagesTest, RepliesAreHandedOnWhole) {
    const std::string longList(700, 'g');
    const std::string longMac(40, 'm');
    const std::string longHdd(3000, 'h');
    proxy_.answer = [&](const std::string& name, ISolvaneMessage* m) {
        if (name == "getinstalledgamelist") m->SetString("gamelist", longList.c_str());
        if (name == "getmacaddress") m->SetString("macaddress", longMac.c_str());
        if (name == "gethdd") m->SetString("hddinfo", longHdd.c_str());
        if (name == "getplayorder") m->SetString("playorder", (longList + "!").c_str());
        if (name == "executexcommandsync") m->SetInt("returnvalue", -7);
        if (name == "setgameid") m->SetDword("returnvalue", 4096);
        if (name == "isfirstplay") m->SetInt("isfirstplay", 0x10001);
    };
    EXPECT_EQ(ui_.GetInstalledGameList(), longList);
    EXPECT_EQ(ui_.GetHDDInfo(), longHdd);
    EXPECT_EQ(ui_.GetPlayOrder(), longList + "!");
    EXPECT_EQ(ui_.GetP2P(), "");  // no answer: the default
    int32_t value = 0;
    ui_.ExecuteXCommand("xLauncher:inside:runClient", true, &value);
    EXPECT_EQ(value, -7);
    EXPECT_EQ(proxy_.Find("executexcommandsync")->Text("xcommand"), "xLauncher:inside:runClient");
    EXPECT_EQ(ui_.SetGameID("gs"), 4096u);
    EXPECT_EQ(ui_.IsFirstPlay("gs"), 0x10001);

    ui_.SendTirn("user", "2026-01-02");
    const auto sent = proxy_.sent();
    ASSERT_EQ(sent.back().name, "reportsend");
    EXPECT_EQ(sent.back().Text("servername"), "Tirn");
    EXPECT_EQ(sent.back().Text("reportstring"),
              "loginid=user&run_type=1&mac_addr=" + longMac + "&dt_join=2026-01-02");
}

TEST_F(MessagesTest, PoslogCarriesTheLanguageText) {
    struct Row {
        const char* language;
        const char* text;
    };
    for (const Row& row : {Row{"de", "de"}, Row{"es", "es"}, Row{"en", "en"}}) {
        ASSERT_EQ(SetLanguageCode(row.language), 1);
        ui_.SendPoslog("u1", 42);
        const auto sent = proxy_.sent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().Text("servername"), "Kelvo");
        EXPECT_EQ(sent.back().Text("reportstring"),
                  std::string("project=divuvez&subject=poslog&userid=u1&lang=") + row.text +
                      "&ip=AUTO_IP&country=AUTO_COUNTRY&value=42");
    }
    EXPECT_NE(CMngUIMessage::PoslogText("u", 7, 1).find("&lang=en&"), std::string::npos);
}

TEST_F(MessagesTest, CloseFrameworkGoesToTheRuntime) {
    ui_.SendCloseFramework();
    const auto* close = proxy_.Find("closeframework");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->service, "runtime");
}

}  // namespace
