// The library's load and unload: the per-thread log context slot of the
// engine's base layer is made when the library is loaded and freed, with the
// engine's log, when it is unloaded. (Threads' own contexts end with them.)
#include "VuqBase/Vuq_Log.h"

namespace {

struct LibraryEntry {
    LibraryEntry() { Vuq_Log::AllocThreadContextSlot(); }
    ~LibraryEntry() {
        Vuq_Log::DestroyInstance();
        Vuq_Log::FreeThreadContextSlot();
    }
};

LibraryEntry g_entry;

}  // namespace
