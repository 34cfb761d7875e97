// Libraries for the regsvr32 tests, built three times:
//   libregok.so    both entries succeed; registering sets
//                  HKCU\Software\RegFixture "Registered" = 1, unregistering removes it
//   libregfail.so  both entries return E_FAIL
//   libregnone.so  no entries
#include <cstdint>

#include "plat/registry.h"

#if defined(REGFIXTURE_OK) || defined(REGFIXTURE_FAIL)
namespace {
constexpr int32_t kOk = 0;
constexpr int32_t kFail = static_cast<int32_t>(0x80004005u);  // E_FAIL
}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t DllRegisterServer() {
#ifdef REGFIXTURE_OK
    return plat::reg::SetDword(plat::reg::kCurrentUser, "Software\\RegFixture", "Registered", 1) == 0 ? kOk : kFail;
#else
    return kFail;
#endif
}

extern "C" __attribute__((visibility("default"))) int32_t DllUnregisterServer() {
#ifdef REGFIXTURE_OK
    uint32_t rc = plat::reg::DeleteTree(plat::reg::kCurrentUser, "Software\\RegFixture");
    return rc == 0 || rc == 2 ? kOk : kFail;  // not registered is fine
#else
    return kFail;
#endif
}
#else
extern "C" __attribute__((visibility("default"))) int RegFixtureNothing() { return 0; }
#endif
