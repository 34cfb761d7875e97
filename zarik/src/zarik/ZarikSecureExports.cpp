// The C function of the library about its cipher library.
#include "Zarik/ZarikExports.h"
#include "zarik/ZarikSecureKeyManager.h"

extern "C" __attribute__((visibility("default"))) bool Zarik_IsSecureLibLoaded(IZarikNexus*) {
    return ZarikSecureKeyManager::Instance().IsSecureLibLoaded();
}
