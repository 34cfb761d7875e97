// Patch archives come from the update server. Each input is extracted whole
// (with and without paths) and one member by name. Oracle: nothing lands
// outside the target folder.
#include <cstdint>
#include <filesystem>

#include "fuzz_dir.h"
#include "klpatch/Miniunz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace klpatch;
    namespace fs = std::filesystem;
    static fuzz::ScratchDir scratch;
    auto archive = scratch.Write("in.zip", data, size);
    fs::path game = scratch.root / "game" / "inner";
    std::error_code ec;
    fs::remove_all(scratch.root / "game", ec);
    fs::create_directories(game);
    CPelqMiniunz z;
    z.ExtractAll(archive.string(), game.string(), false);
    z.ExtractAll(archive.string(), game.string(), true);
    z.ExtractOne(archive.string(), game.string(), "a/b.txt", true);
    for (auto& e : fs::directory_iterator(scratch.root)) {
        auto n = e.path().filename().string();
        fuzz::Check(n == "in.zip" || n == "game");
    }
    for (auto& e : fs::directory_iterator(scratch.root / "game")) fuzz::Check(e.path().filename() == "inner");
    return 0;
}
