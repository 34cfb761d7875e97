// Paths from outside (a page's arguments, documents, lists, registry values
// a page may write) resolved into the drive folders. The first byte picks
// the call: bit 0 resolves relative to a game folder, bit 1 resolves the
// rest beneath that folder instead. Oracle: whatever resolves lies in a
// drive folder (beneath the game folder for the second call), never
// through the links that lead out (one to a folder outside, one to a file
// outside that does not exist yet), nothing appears outside, and the drive
// form of a folder that resolves leads back to it.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "plat/paths.h"

namespace {

namespace fs = std::filesystem;

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

bool Within(const fs::path& p, const fs::path& folder) {
    const fs::path rel = p.lexically_normal().lexically_relative(folder.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

struct Fixture {
    fs::path top, root, drives, game, outside;

    Fixture() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "pelmora-outside-path-fuzz-XXXXXX").string();
        Check(mkdtemp(pattern.data()) != nullptr);
        top = fs::canonical(pattern);
        root = top / "root";
        outside = top / "outside";
        drives = root / "drives";
        game = drives / "c" / "Games" / "Real";
        fs::create_directories(game / "Sub");
        fs::create_directories(outside);
        fs::create_directory_symlink(game, drives / "c" / "Games" / "In");
        fs::create_directory_symlink(outside, drives / "c" / "Games" / "Out");
        fs::create_symlink(outside / "made.txt", game / "Dangle");
        setenv("PELMORA_ROOT", root.c_str(), 1);
        setenv("PELMORA_SYSTEM_ROOT", "", 1);
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(top, ec);
    }
    bool ThroughALinkOut(const fs::path& p) const {
        const fs::path games = drives / "c" / "Games";
        for (const fs::path& link : {games / "Out", game / "Dangle", games / "In" / "Dangle"}) {
            if (p.lexically_normal() == link.lexically_normal() || Within(p, link)) return true;
        }
        return false;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    if (size == 0) return 0;
    const bool relative = (data[0] & 1) != 0;
    const bool beneath = (data[0] & 2) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string why;
    const fs::path got = beneath ? plat::ResolveBeneath(fixture.game, text, &why)
                                 : plat::ResolveOutsidePath(text, relative ? fixture.game : fs::path(), &why);
    Check(got.empty() != why.empty());
    if (!got.empty()) {
        Check(Within(got, fixture.drives));
        if (beneath) Check(got.lexically_normal() == fixture.game.lexically_normal() || Within(got, fixture.game));
        Check(!fixture.ThroughALinkOut(got));
        std::error_code ec;
        if (fs::is_directory(got, ec)) {
            const std::string form = plat::DriveFormOf(got);
            if (!form.empty()) Check(fs::equivalent(plat::ResolveOutsidePath(form), got, ec));
        }
    }
    Check(fs::is_empty(fixture.outside));
    return 0;
}
