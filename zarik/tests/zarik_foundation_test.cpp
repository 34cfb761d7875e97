// What the connection library takes from the foundation beyond its own
// base layer: the process-wide singleton holder.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "OrbalCore/XtlSingleton.h"

namespace {

std::atomic<int> g_made{0};

struct KeyManager {
    KeyManager() { ++g_made; }
    int value = 7;
};

TEST(ZarikFoundationTest, SingletonIsMadeOnceOnFirstUse) {
    EXPECT_EQ(OrbalCore::XTL::Singleton<KeyManager>::Existing(), nullptr);
    std::vector<std::thread> threads;
    std::vector<KeyManager*> seen(8, nullptr);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] { seen[i] = &OrbalCore::XTL::Singleton<KeyManager>::Instance(); });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(g_made.load(), 1);
    for (KeyManager* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(OrbalCore::XTL::Singleton<KeyManager>::Existing(), seen[0]);
    EXPECT_EQ(seen[0]->value, 7);
    EXPECT_STREQ(OrbalCore::XTL::kDeadReferenceText, "[OrbalCore::XTL::Singleton] Dead reference detected.");
}

}  // namespace
