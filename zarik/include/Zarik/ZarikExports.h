// The C functions of the Zarik library, found by their plain names.
//
// Self-contained: needs only the C++ standard library.
#pragma once

#include <cstdint>

class IZarikNexus;
class IZarikUdpSession;

// The reliable-UDP counters of a UDP session (Zarik_GetPerformanceInfo).
struct ZarikUdpPerformanceInfo {
    int32_t size;          // the record's size in bytes (36); left as the caller set it
    int32_t resendTimeouts;
    int32_t duplicates;
    int32_t invalidSegments;
    int32_t sendBuffers;
    int32_t receiveBuffers;
    int32_t minRtt;        // ms
    int32_t maxRtt;        // ms
    int32_t avgRtt;        // ms
};
namespace OrbalCore {
struct _XMemory;  // a reference-counted memory block of the foundation library
}

// Zarik_SetLogInfo targets.
enum ZarikLogTarget : int {
    ZARIK_LOG_OFF = 0,
    ZARIK_LOG_FILE = 1,            // hourly files "<program>_MMDD_HH00_Zarik.log" in "log" beside the program
    ZARIK_LOG_FILE_PER_LINE = 2,   // hourly files without suffix, each line opened on its own
    ZARIK_LOG_STDOUT = 3,
    ZARIK_LOG_SHEAF = 4,           // every line as a Sheaf event line; parameter: buffer size (at least 4096)
    ZARIK_LOG_STORAGE = 6,         // parameter: the caller's IVuqStorage
    ZARIK_LOG_INSTANCE = 7,        // parameter: the caller's Vuq_Log (only while none exists)
};

extern "C" {

// A new endpoint; null when memory runs out. The first call of the process
// also starts the shared reliable-UDP timer thread.
IZarikNexus* CreateZarikNexus();
// After the host's last endpoint is gone: stops the reliable-UDP timer
// thread and destroys the process logger. True.
bool Zarik_ModuleUninit();

// The calling thread's last error code and message (the message stays valid
// until the thread's next error).
int Zarik_GetLastError();
const char* Zarik_GetLastErrorMessage();

// Chooses where the library's log goes (ZarikLogTarget) and its minimum
// level (10 trace .. 60 fatal).
bool Zarik_SetLogInfo(int type, uintptr_t parameter, int level);

// A contact broker "host:port" (at most 63 characters) used before the ones
// the NetChecker names; with `force` every connection is relayed. Read by
// the next endpoint's start-up. True.
bool Zarik_SetCrestpeer(const char* address, bool force);

// The key an endpoint shows the contact broker with its bindings and relay
// requests ("AuthKey"; at most 255 characters; default empty, as brokers
// that check no key expect). A broker that checks keys refuses a binding
// with another one. Read by the next binding. True.
bool Zarik_SetAuthKey(const char* key);

// The default gateway the NetChecker reported; null when `nexus` is not an
// endpoint of this library.
const char* Zarik_GetDefaultGW(IZarikNexus* nexus);
// True when a UPnP port mapping is in place.
bool Zarik_IsUPnPEnabled(IZarikNexus* nexus);
// Makes the UPnP choice explicit (call before Init): tried exactly when `on`.
bool Zarik_SetUPnP(IZarikNexus* nexus, bool on);

// Memory blocks of the foundation library.
OrbalCore::_XMemory* Zarik_MemAlloc(uint32_t size);
OrbalCore::_XMemory* Zarik_MemClone(OrbalCore::_XMemory* block);
OrbalCore::_XMemory* Zarik_MemCopy(OrbalCore::_XMemory* block);
void Zarik_MemFree(OrbalCore::_XMemory* block);
uint32_t Zarik_MemGetSize(OrbalCore::_XMemory* block);
OrbalCore::_XMemory* Zarik_MemRealloc(OrbalCore::_XMemory* block, uint32_t size);

// Whether the cipher library of the secure sessions is loaded (the
// endpoint is not used).
bool Zarik_IsSecureLibLoaded(IZarikNexus* nexus);

// The reliable-UDP counters of a plain UDP session of this library; false
// for another object or a session without a transport.
bool Zarik_GetPerformanceInfo(IZarikUdpSession* session, ZarikUdpPerformanceInfo* info);
// The datagrams a plain UDP session of this library received: reliable ones,
// then plain ones; false for another object.
bool Zarik_GetRecvDGramCountInfo(IZarikUdpSession* session, uint32_t* reliable, uint32_t* plain);

}  // extern "C"
