// Small file and object helpers the tests share: a file read or written
// whole, and a unique_ptr for objects that end with Release().
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace pelmora::test {

// The file's bytes; empty when it cannot be read.
inline std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the file whole (its folders made first).
inline void WriteAll(const std::filesystem::path& p, const std::string& s) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

struct Releaser {
    template <class T>
    void operator()(T* object) const {
        if (object) object->Release();
    }
};
template <class T>
using Released = std::unique_ptr<T, Releaser>;

}  // namespace pelmora::test
