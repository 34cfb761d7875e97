// A hermetic state root, a fresh library state and a loopback report
// server (tools/httpstub) that the settings of one site point at.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "ReportConf.h"
#include "ReportLibrary.h"
#include "ReportRecord.h"
#include "httpstub.h"
#include "plat/registry.h"
#include "testsupport.h"

namespace pelreport::test {

inline const char* EnvironmentKey(int serviceType) {
    return serviceType == service::kAlpha ? "Alpha" : serviceType == service::kBeta ? "Beta" : "Real";
}

inline void PointAtStub(const httpstub::Server& server, int nation, int serviceType) {
    std::string key = std::string(kSettingsKey) + "\\Site" + std::to_string(nation) + "\\" + EnvironmentKey(serviceType);
    using plat::reg::kLocalMachine;
    ASSERT_EQ(plat::reg::SetString(kLocalMachine, key, "ReportHost", "127.0.0.1"), 0u);
    ASSERT_EQ(plat::reg::SetString(kLocalMachine, key, "CrashHost", "127.0.0.1"), 0u);
    ASSERT_EQ(plat::reg::SetDword(kLocalMachine, key, "Port", server.port()), 0u);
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

// The threads of this process.
inline size_t ThreadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLibraryForTests();
        threads_ = ThreadCount();
    }
    void TearDown() override {
        // Sender threads still inside the HTTP client at exit would show as
        // leaks; a sender counts itself out before its thread's own state
        // (the TLS library's) is freed, so its thread's end is waited for too.
        EXPECT_TRUE(Eventually([] { return RunningSenders() == 0; }));
        EXPECT_TRUE(Eventually([this] { return ThreadCount() <= threads_; }));
        ResetLibraryForTests();
    }
    size_t threads_ = 0;
    pelmora::test::ScopedStateRoot root_;
    httpstub::Server server_;
};

}  // namespace pelreport::test
