// Module archives from outside: every entry written with ExtractZipEntryTo
// into an empty folder; the oracle is that nothing appears outside it and
// nothing but plain files inside it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "FuzzRoot.h"
#include "plat/zip.h"
#include "sxcore/ExHelpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace fs = std::filesystem;
    const fs::path root = sxfuzz::ScratchRoot();
    const fs::path work = root / "work";
    std::error_code ec;
    fs::remove_all(work, ec);
    const fs::path target = work / "t";
    fs::create_directories(target);
    const fs::path archive = work / "a.zip";
    if (std::FILE* f = std::fopen(archive.c_str(), "wb")) {
        if (size != 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    if (auto reader = plat::zip::Reader::Open(archive)) {
        size_t n = 0;
        for (const auto& entry : reader->entries()) {
            sx::ExtractZipEntryTo(target.c_str(), *reader, entry);
            if (++n == 16) break;
        }
    }
    for (const auto& e : fs::directory_iterator(work)) {
        std::string name = e.path().filename().string();
        if (name != "t" && name != "a.zip") __builtin_trap();
    }
    for (const auto& e : fs::directory_iterator(target)) {
        if (!e.is_regular_file() || e.is_symlink()) __builtin_trap();
    }
    return 0;
}
