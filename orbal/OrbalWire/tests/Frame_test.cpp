// The library frame: completion records and the pool callback.
#include <gtest/gtest.h>

#include <stdexcept>

#include "AsyncResult.h"
#include "LinkOwner.h"

namespace {

using namespace OrbalWire::Impl;

struct Counting : AsyncResult {
    explicit Counting(int* completions) : AsyncResult(3), completions_(completions) {}
    void Complete(uint32_t bytes) override { *completions_ += static_cast<int>(bytes); }
    int* completions_;
};

TEST(AsyncResult, NeedsAValidSocket) {
    EXPECT_THROW(
        {
            struct Bad : AsyncResult {
                Bad() : AsyncResult(-1) {}
                void Complete(uint32_t) override {}
            } bad;
        },
        std::invalid_argument);
}

TEST(AsyncResult, PoolCallbackRunsAndFreesTheRecord) {
    int completions = 0;
    CompleteAsyncResult(0, 0, nullptr);  // nothing to run
    auto* record = new Counting(&completions);
    CompleteAsyncResult(5, 7, record->Overlapped());  // the error is not looked at
    EXPECT_EQ(completions, 7);
}

TEST(AsyncResult, OwnerNeedsAPool) { EXPECT_THROW(LinkOwner(nullptr, OrbalWire::IOModel::kOverlapped), std::exception); }

TEST(PreActiveList, WaitSeesTheCountReturnToZero) {
    PreActiveList list;
    EXPECT_TRUE(list.Wait(0));
    list.Increment();
    list.Increment();
    EXPECT_FALSE(list.Wait(10));
    list.Decrement();
    list.Decrement();
    EXPECT_TRUE(list.Wait(0));
}

}  // namespace
