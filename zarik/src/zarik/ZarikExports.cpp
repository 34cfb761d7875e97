// The C functions of the Zarik shared library and its load and unload.
// Only what this file defines is visible outside the library: every other
// symbol comes from the static parts linked in and stays hidden, so a host
// that carries its own build of the base layer never mixes the two.
#include <new>

#include "OrbalCore/MemoryPool.h"
#include "Zarik.h"
#include "VuqBase/Vuq_Log.h"
#include "vuqudptransport/VuptOrbalSession.h"
#include "zarik/ZarikError.h"
#include "zarik/ZarikMain.h"
#include "zarik/ZarikModule.h"
#include "zarik/ZarikUdpSession.h"

#define ZARIK_EXPORT __attribute__((visibility("default")))

namespace {

__attribute__((constructor)) void ZarikProcessAttach() { ZarikModule::ProcessAttach(); }
__attribute__((destructor)) void ZarikProcessDetach() { ZarikModule::ProcessDetach(); }

ZarikMain* AsEndpoint(IZarikNexus* nexus) { return dynamic_cast<ZarikMain*>(nexus); }

}  // namespace

extern "C" {

ZARIK_EXPORT IZarikNexus* CreateZarikNexus() {
    // The endpoint holds the process-wide parts (the reliable-UDP timer
    // among them) from its creation to its shutdown.
    return new (std::nothrow) ZarikMain();
}

ZARIK_EXPORT bool Zarik_ModuleUninit() {
    ZarikModule::UninitSharedParts();
    Vuq_Log::DestroyInstance();
    return true;
}

ZARIK_EXPORT int Zarik_GetLastError() { return Zarik::GetErrorCode(); }

ZARIK_EXPORT const char* Zarik_GetLastErrorMessage() { return Zarik::GetErrorMessage(); }

ZARIK_EXPORT bool Zarik_SetLogInfo(int type, uintptr_t parameter, int level) {
    return ZarikModule::SetLogInfo(type, parameter, level);
}

ZARIK_EXPORT bool Zarik_SetCrestpeer(const char* address, bool force) {
    ZarikModule::SetCrestpeerOverride(address, force);
    return true;
}

ZARIK_EXPORT bool Zarik_SetAuthKey(const char* key) {
    ZarikModule::SetAuthKey(key);
    return true;
}

ZARIK_EXPORT const char* Zarik_GetDefaultGW(IZarikNexus* nexus) {
    ZarikMain* endpoint = AsEndpoint(nexus);
    return endpoint != nullptr ? endpoint->GetDefaultGateway() : nullptr;
}

ZARIK_EXPORT bool Zarik_IsUPnPEnabled(IZarikNexus* nexus) {
    ZarikMain* endpoint = AsEndpoint(nexus);
    return endpoint != nullptr && endpoint->IsUPnPEnabled();
}

ZARIK_EXPORT bool Zarik_SetUPnP(IZarikNexus* nexus, bool on) {
    ZarikMain* endpoint = AsEndpoint(nexus);
    if (endpoint == nullptr) return false;
    endpoint->SetUPnP(on);
    return true;
}

ZARIK_EXPORT OrbalCore::_XMemory* Zarik_MemAlloc(uint32_t size) { return OrbalCore::MemoryPool::Alloc(size); }

ZARIK_EXPORT OrbalCore::_XMemory* Zarik_MemClone(OrbalCore::_XMemory* block) {
    return OrbalCore::MemoryPool::Clone(block);
}

ZARIK_EXPORT OrbalCore::_XMemory* Zarik_MemCopy(OrbalCore::_XMemory* block) {
    return OrbalCore::MemoryPool::Copy(block);
}

ZARIK_EXPORT void Zarik_MemFree(OrbalCore::_XMemory* block) { OrbalCore::MemoryPool::Free(block); }

ZARIK_EXPORT uint32_t Zarik_MemGetSize(OrbalCore::_XMemory* block) { return OrbalCore::MemoryPool::GetSize(block); }

ZARIK_EXPORT OrbalCore::_XMemory* Zarik_MemRealloc(OrbalCore::_XMemory* block, uint32_t size) {
    return OrbalCore::MemoryPool::Realloc(block, size);
}

ZARIK_EXPORT bool Zarik_GetPerformanceInfo(IZarikUdpSession* session, ZarikUdpPerformanceInfo* info) {
    return ZarikUdpExports::GetPerformanceInfo(session, info);
}

ZARIK_EXPORT bool Zarik_GetRecvDGramCountInfo(IZarikUdpSession* session, uint32_t* reliable, uint32_t* plain) {
    return ZarikUdpExports::GetRecvDGramCountInfo(session, reliable, plain);
}

}  // extern "C"
