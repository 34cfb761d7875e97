// A completion port that refuses every packet, for the paths where a post fails.
#pragma once

#include "../src/CompletionPort.h"

namespace pelmora::test {

class RefusingPort : public OrbalCore::ThreadPoolImpl::IIOCompletionPort {
public:
    bool Associate(intptr_t, uintptr_t) override { return false; }
    bool Supports(uint32_t) override { return false; }
    bool Post(uint32_t, uintptr_t, void*) override { return false; }
    bool Get(uint32_t*, uintptr_t*, void** overlapped, uint32_t) override {
        *overlapped = nullptr;
        return false;
    }
};

}  // namespace pelmora::test
