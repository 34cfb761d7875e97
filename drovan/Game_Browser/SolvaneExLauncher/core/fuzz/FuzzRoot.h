// A scratch state root for the launch service's fuzz targets (registry reads
// and files stay in it), removed when the process ends.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace sxfuzz {

inline const std::string& ScratchRoot() {
    // Never destroyed: the exit handler below still reads it.
    static const std::string& root = *new std::string([] {
        std::string pattern = (std::filesystem::temp_directory_path() / "sxcore_fuzz_XXXXXX").string();
        const char* dir = mkdtemp(pattern.data());
        if (dir == nullptr) std::abort();
        setenv("PELMORA_ROOT", dir, 1);
        std::string made = dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(ScratchRoot(), ec);
        });
        return made;
    }());
    return root;
}

}  // namespace sxfuzz
