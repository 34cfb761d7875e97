// The downloaded small files: a version file read by ReadIntFromFile and the
// information and configuration files read as profiles with the engine's keys.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ALImpl.h"
#include "plat/profile.h"

namespace {

std::string Scratch() {
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("anteload_config_fuzz_" + std::to_string(getpid()))).string();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = Scratch();
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
    uint32_t version = 7;
    if (anteload::ReadIntFromFile(path, &version) != 1) std::abort();
    char buffer[4097];
    static const char* const kKeys[][2] = {{"URLs", "ANTELOAD"},         {"URLs", "PATCH"},
                                           {"URLs", "CDNTRAFFIC"},       {"Registry", "KEY_INSTALL"},
                                           {"Registry", "VALUE_PATH"},   {"Condition", "INFO"}};
    for (const auto& k : kKeys) {
        const uint32_t n = plat::profile::GetString(k[0], k[1], "None", buffer, sizeof buffer, path.c_str());
        if (n >= sizeof buffer) std::abort();
    }
    static const char* const kInts[][2] = {{"Extend", "INSTALL_PATH_TRIM_RIGHT"},
                                           {"Condition", "OVERWRITECHECK"},
                                           {"Condition", "VALUE"},
                                           {"CDN", "LIMIT"}};
    for (const auto& k : kInts) (void)plat::profile::GetInt(k[0], k[1], -1, path.c_str());
    std::remove(path.c_str());
    return 0;
}
