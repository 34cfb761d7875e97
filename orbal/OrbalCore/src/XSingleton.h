// Process-wide objects of the old generation: as those of the new one, but a
// use after the exit-time destruction throws
// std::logic_error("Dead Reference Detected").
#pragma once

#include "XtlSingleton.h"

namespace OrbalCore::XImpl {

struct XSingletonText {
    static constexpr const char* kDeadReference = "Dead Reference Detected";
};

template <class T>
using XSingleton = XTL::Singleton<T, XSingletonText>;

}  // namespace OrbalCore::XImpl
