// A hermetic state root and a loopback portal (tools/httpstub) whose login
// and refresh pages the library's settings point at.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "PelAuthForClientConf.h"
#include "httpstub.h"
#include "plat/inet.h"
#include "plat/registry.h"
#include "testsupport.h"

namespace pelauth::test {

inline const char* EnvironmentKey(int serviceType) {
    return serviceType == service::kAlpha ? "Alpha" : serviceType == service::kBeta ? "Beta" : "Real";
}

// Points one site and environment at the stub, with short refresh waits.
inline void PointAtStub(const httpstub::Server& server, int nation, int serviceType, uint32_t periodMs = 40) {
    std::string key = std::string(kSettingsKey) + "\\Site" + std::to_string(nation) + "\\" + EnvironmentKey(serviceType);
    std::string host = "127.0.0.1:" + std::to_string(server.port());
    using plat::reg::kLocalMachine;
    ASSERT_EQ(plat::reg::SetString(kLocalMachine, key, "LoginHost", host), 0u);
    ASSERT_EQ(plat::reg::SetString(kLocalMachine, key, "RefreshHost", host), 0u);
    ASSERT_EQ(plat::reg::SetString(kLocalMachine, key, "CookieDomain", ".127.0.0.1"), 0u);
    ASSERT_EQ(plat::reg::SetString(kLocalMachine, key, "CookieAddress", "http://127.0.0.1"), 0u);
    ASSERT_EQ(plat::reg::SetDword(kLocalMachine, key, "RefreshPeriod", periodMs), 0u);
    ASSERT_EQ(plat::reg::SetDword(kLocalMachine, kSettingsKey, "RefreshStartWait", 20), 0u);
    ASSERT_EQ(plat::reg::SetDword(kLocalMachine, kSettingsKey, "RefreshOpenRetryWait", 20), 0u);
    ASSERT_EQ(plat::reg::SetDword(kLocalMachine, kSettingsKey, "RefreshRetryWait", 20), 0u);
}

// Polls until the condition holds; false when it never did within the
// (generous) limit.
inline bool Eventually(const std::function<bool()>& condition, int limitMs = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

class PortalTest : public ::testing::Test {
protected:
    pelmora::test::ScopedStateRoot root_;
    httpstub::Server portal_;
};

}  // namespace pelauth::test
