// Cache files live in the user's folder, where anything may have changed
// them. Each input is loaded as a cache file; what loads must save and load
// back to the same records.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ozzopatch/FileHashCache.h"
#include "testsupport.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

size_t Records(const ozzo::CFileHashCache& c) {
    size_t n = 0;
    for (const auto& [key, list] : c.lists()) n += list.Count();
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static pelmora::test::TempDir scratch;
    const std::string folder = scratch.path().string();
    std::ofstream(scratch.path() / "g.xml", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    ozzo::CFileHashCache cache;
    if (!cache.Load("g", folder)) return 0;
    for (const auto& [key, list] : cache.lists()) Check(key.size() <= ozzo::kMaxCacheText);
    Check(cache.Save("h", folder));
    ozzo::CFileHashCache back;
    Check(back.Load("h", folder));
    Check(Records(back) == Records(cache));
    return 0;
}
