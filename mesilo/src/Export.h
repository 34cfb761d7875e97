// The convention every export of mesilo follows:
//  1. a rejected argument returns the failure value with last error 0x1103,
//     and prints "Invalid parameter(s)!" to the root logger when it admits Error;
//  2. otherwise the last error is 0 before the work starts;
//  3. no exception leaves: one caught prints "*UNHANDLED* ..." at Except and
//     gives 0x1110 with the failure value.
#pragma once

#include <cstdint>
#include <exception>

#include "mesilo/Errors.h"
#include "mesilo/ZxLogger.h"

namespace mesilo::detail {

// The library's own diagnostic loggers, bound to the root logger: one per
// source file of exports (logger, print and writer functions), so that a
// diagnostic names the file and line of its check. Null until constructed at
// load (constructing the first one creates the registry) and after unload;
// diagnostics are skipped while they are null.
extern const Logger::ZxLogger* g_loggerDiag;
extern const Logger::ZxLogger* g_writerDiag;
// The print functions' own: their checks name Print.cpp and its lines.
extern const Logger::ZxLogger* g_printDiag;

// Binds a diagnostic logger to the root logger for the library's lifetime
// and publishes it in `slot` (one per source file of exports).
class DiagnosticBinding {
public:
    DiagnosticBinding(const Logger::ZxLogger*& slot, const char* file, const char16_t* wideFile)
        : diag_(nullptr, file, wideFile), slot_(slot) {
        slot_ = &diag_;
    }
    ~DiagnosticBinding() { slot_ = nullptr; }
    DiagnosticBinding(const DiagnosticBinding&) = delete;
    DiagnosticBinding& operator=(const DiagnosticBinding&) = delete;

private:
    Logger::ZxLogger diag_;
    const Logger::ZxLogger*& slot_;
};

// Prints the argument diagnostic (when the root logger admits Error) and leaves 0x1103.
void RejectArguments(const Logger::ZxLogger* diag, int32_t line);
// Prints "*UNHANDLED* " + text (when the root logger admits Except) and leaves 0x1110.
// A null text stands for an exception that is not a standard one.
void ReportUnhandled(const Logger::ZxLogger* diag, int32_t line, const char* what);

template <class R>
R Fail(uint32_t code, R value) {
    SetLastError(code);
    return value;
}

template <class R, class Body>
R RunExport(const Logger::ZxLogger* diag, int32_t line, bool argumentsValid, R failure, Body&& body) {
    if (!argumentsValid) {
        RejectArguments(diag, line);
        return failure;
    }
    SetLastError(0);
    try {
        return body();
    } catch (const std::exception& e) {
        ReportUnhandled(diag, line, e.what());
    } catch (...) {
        ReportUnhandled(diag, line, nullptr);
    }
    return failure;
}

}  // namespace mesilo::detail
