// Archives come from the patch server. Each input is taken as a zip archive
// and every member is unpacked by name into a folder; the oracle: nothing
// appears outside that folder, and no link is made inside it.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ozzopatch/PatchUtil.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static pelmora::test::TempDir scratch;
    static bool rooted = (setenv("PELMORA_ROOT", (scratch.path() / "root").c_str(), 1), true);
    (void)rooted;
    const fs::path work = scratch.path() / "work";
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work / "out");
    const fs::path archive = work / "input.zip";
    std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    auto folder = plat::confined::Folder::Open(work / "out");
    Check(static_cast<bool>(folder));
    if (auto reader = plat::zip::Reader::Open(archive)) {
        for (const auto& entry : reader->entries()) ozzo::UnzipArchive(archive.string(), entry.name, folder);
    }
    for (const auto& e : fs::directory_iterator(work)) {
        Check(e.path().filename() == "out" || e.path().filename() == "input.zip");
    }
    for (const auto& e : fs::recursive_directory_iterator(work / "out")) Check(!e.is_symlink());
    return 0;
}
