// A scratch folder for fuzz targets that need files, removed at exit.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace klpatch::fuzz {

inline void Check(bool ok) {
    if (!ok) __builtin_trap();
}

struct ScratchDir {
    std::filesystem::path root;
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "klpatch-fuzz-XXXXXX").string();
        Check(mkdtemp(pattern.data()) != nullptr);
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
