// Version texts and archive names come from lists. Parts stay in range
// whatever the text.
#include <cstdint>
#include <string>

#include "fuzz_dir.h"
#include "klpatch/DroList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace klpatch;
    std::string text(reinterpret_cast<const char*>(data), size);
    Patch_Version v;
    v.Set(text);
    fuzz::Check(v.text == text);
    fuzz::Check(v.major == 0xFF || v.major <= 99);
    Patch_Version z;
    if (z.FromZipName(text)) {
        fuzz::Check(z.major <= 99 && z.minor <= 99 && z.build <= 999);
        fuzz::Check("patch_" + z.text + ".zip" == text || text.find("patch_") == 0);
    }
    Patch_Version::Compare(v, z);
    return 0;
}
