// The portal's files: read whole, or written whole with their folders made
// and a reason on failure.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace klportal {

// The file's bytes; empty when it cannot be read.
inline std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool Write(const std::filesystem::path& p, const std::string& data, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out.flush()) {
        *error = "cannot write " + p.string();
        return false;
    }
    return true;
}

}  // namespace klportal
