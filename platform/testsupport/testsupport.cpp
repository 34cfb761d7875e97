#include "testsupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

namespace pelmora::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmora-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedStateRoot::ScopedStateRoot() {
    if (const char* prev = getenv("PELMORA_ROOT")) {
        previous_ = prev;
        hadPrevious_ = true;
    }
    setenv("PELMORA_ROOT", dir_.path().c_str(), 1);
}

ScopedStateRoot::~ScopedStateRoot() {
    if (hadPrevious_) {
        setenv("PELMORA_ROOT", previous_.c_str(), 1);
    } else {
        unsetenv("PELMORA_ROOT");
    }
}

std::filesystem::path ProgramDir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

}  // namespace pelmora::test
