// INI files come from the portal (advance-patch settings, update options):
// reads and writes must cope with any bytes, and a written value must read back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "plat/profile.h"

namespace {

std::string TempFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmora-ini-fuzz-XXXXXX").string();
    int fd = mkstemp(pattern.data());
    if (fd >= 0) close(fd);
    return pattern;
}

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = [] {
        std::string f = TempFile();
        std::atexit([] { std::remove(file.c_str()); });
        return f;
    }();
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        if (size > 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    char buf[64];
    plat::profile::GetString(nullptr, nullptr, nullptr, buf, sizeof(buf), file.c_str());
    for (const auto& section : plat::profile::SectionNames(file)) {
        plat::profile::GetSection(section.c_str(), buf, sizeof(buf), file.c_str());
        for (const auto& key : plat::profile::KeyNames(file, section)) {
            plat::profile::GetString(section.c_str(), key.c_str(), "d", buf, 7, file.c_str());
            plat::profile::GetInt(section.c_str(), key.c_str(), 1, file.c_str());
        }
        if (plat::profile::WriteString(section.c_str(), "fuzz_key", "written", file.c_str())) {
            Check(plat::profile::ReadString(file, section, "FUZZ_KEY") == "written");
        }
    }
    return 0;
}
