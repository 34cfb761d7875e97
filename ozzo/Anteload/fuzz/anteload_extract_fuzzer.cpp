// Archives as the download phase leaves them: unpacked into a game folder
// with the engine's routine. Oracle: nothing is written outside the folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "ALImpl.h"
#include "ALUtil.h"
#include "ozzopatch/FileHashCache.h"

namespace fs = std::filesystem;

namespace {

// The state root holds the game folder two levels down: a name that climbs
// one or two levels would show up in "arena" or in the root itself.
const fs::path& Base() {
    static const fs::path base = [] {
        fs::path p = fs::temp_directory_path() / ("anteload_extract_fuzz_" + std::to_string(getpid()));
        fs::create_directories(p / "arena" / "game");
        setenv("PELMORA_ROOT", p.c_str(), 1);
        // Kept apart from `base`, which is gone by the time atexit runs.
        static const fs::path* const doomed = new fs::path(p);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(*doomed, ec);
        });
        return p;
    }();
    return base;
}

std::set<std::string> Listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path& base = Base();
    const fs::path arena = base / "arena";
    const fs::path game = arena / "game";
    std::error_code ec;
    fs::remove_all(arena, ec);
    fs::create_directories(game);
    const fs::path archive = base / "in.pfile";
    std::ofstream(archive, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
    anteload::CALImpl& engine = anteload::Engine();
    engine.m_szRootFolder = game.string();
    // What the state root holds before (the platform makes its folders on
    // first use).
    static const std::set<std::string> before = [&] {
        (void)engine.GetAnteloadFileSize();
        return Listing(base);
    }();
    ozzo::CFileHashCache cache;
    const std::string password = "secret";
    engine.ExtractArchive(archive.string(), &password, &cache);
    engine.ExtractArchive(archive.string(), nullptr, nullptr);
    for (const auto& e : fs::directory_iterator(arena)) {
        if (e.path().filename() != "game") std::abort();
    }
    for (const auto& name : Listing(base)) {
        if (!before.count(name)) std::abort();
    }
    return 0;
}
