// Test helpers shared by every library's tests.
#pragma once

#include <filesystem>
#include <string>

namespace pelmora::test {

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Points PELMORA_ROOT at a fresh temporary folder for the object's lifetime,
// so machine state (registry, logs, cookies) stays inside the test.
class ScopedStateRoot {
public:
    ScopedStateRoot();
    ~ScopedStateRoot();
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string previous_;
    bool hadPrevious_ = false;
};

// Folder of the running test program (where the build puts libraries too).
std::filesystem::path ProgramDir();

}  // namespace pelmora::test
