// A scratch folder for fuzz targets that need files, removed at exit.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace klpatch::fuzz {

inline void Check(bool ok) {
    if (!ok) __builtin_trap();
}

struct ScratchDir {
    std::filesystem::path root;
    ScratchDir() {
        char pattern[] = "/tmp/klpatch-fuzz-XXXXXX";
        Check(mkdtemp(pattern) != nullptr);
        root = std::filesystem::canonical(pattern);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path Write(const char* name, const uint8_t* data, size_t size) const {
        auto p = root / name;
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        return p;
    }
};

}  // namespace klpatch::fuzz
