// Version texts and archive names come from lists. Parts stay in range
// whatever the text; an accepted archive name holds nothing but digits
// and points between "patch_" and ".zip".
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
        fuzz::Check(text.starts_with("patch_") && text.ends_with(".zip") && text.size() >= 15);
        fuzz::Check(text.substr(6, text.size() - 10).find_first_not_of("0123456789.") == std::string::npos);
    }
    Patch_Version::Compare(v, z);
    return 0;
}
