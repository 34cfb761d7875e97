#include "plat/namedmutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "plat/errors.h"
#include "plat/host.h"
#include "plat/process.h"
#include "testsupport.h"

namespace {

using namespace plat;
namespace fs = std::filesystem;

class NamedMutexTest : public ::testing::Test {
protected:
    pelmora::test::ScopedStateRoot root_;

    uint32_t RunChild(const std::string& tail) {
        StartInfo info;
        info.commandLine = QuoteArgument((pelmora::test::ProgramDir() / "platform_testchild").string()) + " " + tail;
        return RunAndWait(info).value_or(999);
    }
};

TEST_F(NamedMutexTest, SecondInstanceInAnotherProcessIsRefused) {
    auto m = NamedMutex::Open("Solvane_Duplication");
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->alreadyExisted());
    EXPECT_EQ(GetLastError(), err::kSuccess);
    ASSERT_EQ(m->Acquire(0), wait::kObject0);

    EXPECT_EQ(RunChild("mutex Solvane_Duplication"), 3u);  // exists and is owned: refused
    ASSERT_TRUE(m->Release());
    EXPECT_EQ(RunChild("mutex Solvane_Duplication"), 1u);  // exists, free: taken
    m.reset();
    EXPECT_EQ(RunChild("mutex Solvane_Duplication"), 0u);  // gone with its last holder
}

TEST_F(NamedMutexTest, AlreadyExistsWhileAnotherProcessHoldsIt) {
    fs::path ready = root_.path() / "ready";
    StartInfo info;
    info.commandLine = QuoteArgument((pelmora::test::ProgramDir() / "platform_testchild").string()) +
                       " hold KLauncherMutex " + QuoteArgument(ready.string());
    auto child = Process::Start(info);
    ASSERT_NE(child, nullptr);
    for (int i = 0; i < 1000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(ready));

    auto m = NamedMutex::Open("KLauncherMutex", true);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->alreadyExisted());
    EXPECT_EQ(GetLastError(), err::kAlreadyExists);
    EXPECT_FALSE(m->ownedByCaller());  // initial ownership was not available
    EXPECT_EQ(m->Acquire(30), wait::kTimeout);

    child->Terminate(0);
    // The dead owner's lock goes with it; the next owner learns it was abandoned.
    EXPECT_EQ(m->Acquire(10000), wait::kAbandoned0);
    EXPECT_TRUE(m->Release());
}

TEST_F(NamedMutexTest, AbandonedByAProcessThatExitedOwningIt) {
    EXPECT_EQ(RunChild("die-owning Left"), 0u);
    auto m = NamedMutex::Open("Left");
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->alreadyExisted());
    EXPECT_EQ(m->Acquire(1000), wait::kAbandoned0);
    EXPECT_TRUE(m->Release());
    EXPECT_EQ(m->Acquire(1000), wait::kObject0);  // released properly this time
}

TEST_F(NamedMutexTest, RecursiveForTheOwnerExclusiveAcrossThreads) {
    auto a = NamedMutex::Open("Rec");
    auto b = NamedMutex::Open("Rec");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(b->alreadyExisted());
    EXPECT_EQ(a->Acquire(0), wait::kObject0);
    EXPECT_EQ(a->Acquire(0), wait::kObject0);
    std::thread([&] { EXPECT_FALSE(b->TryAcquire()); }).join();
    EXPECT_TRUE(a->Release());
    std::thread([&] { EXPECT_FALSE(b->TryAcquire()); }).join();  // one level still held
    EXPECT_TRUE(a->Release());
    EXPECT_FALSE(a->Release());
    EXPECT_EQ(GetLastError(), err::kNotOwner);
    std::thread([&] {
        EXPECT_TRUE(b->TryAcquire());
        EXPECT_TRUE(b->Release());
    }).join();
}

TEST_F(NamedMutexTest, ThreadsSharingOneObjectExcludeEachOther) {
    auto m = NamedMutex::Open("Shared");
    ASSERT_NE(m, nullptr);
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                ASSERT_EQ(m->Acquire(wait::kInfinite), wait::kObject0);
                if (inside.fetch_add(1) != 0) overlap = true;
                std::this_thread::yield();
                inside.fetch_sub(1);
                ASSERT_TRUE(m->Release());
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(overlap);
    // A thread that does not own it cannot release it.
    ASSERT_EQ(m->Acquire(0), wait::kObject0);
    std::thread([&] { EXPECT_FALSE(m->Release()); }).join();
    std::thread([&] { EXPECT_EQ(m->Acquire(20), wait::kTimeout); }).join();
    EXPECT_TRUE(m->Release());
}

TEST_F(NamedMutexTest, NamesAreEscapedIntoOneFolder) {
    for (const std::string& name : std::vector<std::string>{"Global\\x", "../../etc/passwd", "a/b", "..", std::string(400, 'n')}) {
        std::string stem = NamedMutexFileStem(name);
        EXPECT_EQ(stem.find('/'), std::string::npos) << name;
        EXPECT_NE(stem, "..");
        EXPECT_LE(stem.size(), 200u);
        auto m = NamedMutex::Open(name);
        ASSERT_NE(m, nullptr) << name;
    }
    EXPECT_NE(NamedMutexFileStem("abc"), NamedMutexFileStem("ABC"));  // case-sensitive names
    EXPECT_NE(NamedMutexFileStem(std::string(400, 'n')), NamedMutexFileStem(std::string(401, 'n')));
    for (const auto& entry : fs::directory_iterator(root_.path() / "run")) {
        EXPECT_EQ(entry.path().parent_path(), root_.path() / "run");
    }
}

}  // namespace
