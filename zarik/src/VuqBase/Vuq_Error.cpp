#include "VuqBase/Vuq_Error.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "VuqBase/Vuq_Log.h"

namespace {

struct ErrorRecord {
    int code;
    char message[Vuq::kErrorMessageSize];
};

// The slot: while it is not allocated, a static per-thread record serves and
// nothing is allocated; once allocated, each thread's record is on the heap.
std::atomic<bool> g_slotAllocated{false};
thread_local ErrorRecord* t_record = nullptr;
thread_local ErrorRecord t_staticRecord = {0, {0}};

// Frees the thread's records when the thread ends.
struct ThreadExitGuard {
    bool armed = false;
    ~ThreadExitGuard() {
        if (armed) Vuq::ThreadDetach();
    }
};
thread_local ThreadExitGuard t_exitGuard;

ErrorRecord* NewRecord() {
    auto* record = static_cast<ErrorRecord*>(std::calloc(1, sizeof(ErrorRecord)));
    if (record != nullptr) Vuq_ArmThreadExit();
    return record;
}

ErrorRecord* CurrentRecord() {
    if (!g_slotAllocated.load(std::memory_order_acquire)) return &t_staticRecord;
    if (t_record == nullptr) t_record = NewRecord();
    return t_record != nullptr ? t_record : &t_staticRecord;
}

}  // namespace

void Vuq_ArmThreadExit() { t_exitGuard.armed = true; }

namespace Vuq {

int GetLastError() { return CurrentRecord()->code; }

void SetLastError(int code) { CurrentRecord()->code = code; }

void SetLastErrorMsg(const char* format, ...) {
    ErrorRecord* record = CurrentRecord();
    va_list args;
    va_start(args, format);
    // vsnprintf cuts an over-long message to 511 characters and the zero.
    if (std::vsnprintf(record->message, sizeof(record->message), format, args) < 0) record->message[0] = 0;
    va_end(args);
}

const char* GetLastErrorMsg() { return CurrentRecord()->message; }

bool Initialize() {
    if (g_slotAllocated.load()) Vuq_Assert("gs_dwTlsIndex == TLS_OUT_OF_INDEXES", __FILE__, __LINE__);
    Vuq_Log::AllocThreadContextSlot();
    if (g_slotAllocated.exchange(true)) return true;
    return ThreadAttach();
}

bool ThreadAttach() {
    Vuq_Log::AttachThreadContext();
    if (!g_slotAllocated.load()) {
        Vuq_Assert("gs_dwTlsIndex != TLS_OUT_OF_INDEXES", __FILE__, __LINE__);
        return false;
    }
    if (t_record == nullptr) t_record = NewRecord();
    return t_record != nullptr;
}

void ThreadDetach() {
    Vuq_Log::DetachThreadContext();
    std::free(t_record);
    t_record = nullptr;
}

void Uninitialize() {
    ThreadDetach();
    Vuq_Log::FreeThreadContextSlot();
    g_slotAllocated.store(false);
}

}  // namespace Vuq
