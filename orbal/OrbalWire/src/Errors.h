// Storing the library's codes, and the creation rule of every CreateHandle.
#pragma once

#include <cstdint>
#include <new>

#include "OrbalHost.h"
#include "OrbalWire/OrbalWire.h"

namespace OrbalWire::Impl {

inline void SetCode(uint32_t code) { OrbalHost::SetLastError(code); }

// Stores `code` and returns `result`: the failure path of a handle function.
template <class R>
R Fail(uint32_t code, R result) {
    SetCode(code);
    return result;
}

// Runs `make`; out of memory stores 0x03000003, any other exception
// 0x03000001 (null result); success stores 0.
template <class F>
auto CreateObject(F&& make) noexcept -> decltype(make()) {
    try {
        auto object = make();
        SetCode(ErrorCode::kSuccess);
        return object;
    } catch (const std::bad_alloc&) {
        SetCode(ErrorCode::kOutOfMemory);
    } catch (...) {
        SetCode(ErrorCode::kUnexpected);
    }
    return nullptr;
}

}  // namespace OrbalWire::Impl
