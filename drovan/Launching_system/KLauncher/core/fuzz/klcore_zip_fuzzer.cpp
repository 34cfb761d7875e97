// Archives from outside: one member extracted into an empty folder; the
// oracle is that nothing appears outside it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "klcore/KLUtil.h"
#include "plat/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace fs = std::filesystem;
    std::string pattern = (std::filesystem::temp_directory_path() / "klcore_zip_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 0;
    fs::path root = pattern;
    fs::path target = root / "t";
    fs::create_directories(target / "sub");
    fs::path archive = root / "a.zip";
    if (std::FILE* f = std::fopen(archive.c_str(), "wb")) {
        if (size != 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    if (auto reader = plat::zip::Reader::Open(archive)) {
        size_t n = 0;
        for (const auto& entry : reader->entries()) {
            kl::ExtractZipMember(archive.string(), entry.name, target.string());
            if (++n == 8) break;
        }
    }
    kl::ExtractZipMember(archive.string(), "../x", target.string());
    for (const auto& e : fs::directory_iterator(root)) {
        std::string name = e.path().filename().string();
        if (name != "t" && name != "a.zip") __builtin_trap();
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
