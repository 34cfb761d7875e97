// Names from outside (archive members, update lists, metainfo files) joined
// beneath a base folder. Oracle: whatever opens lies beneath the base, and the
// folder beside it (reachable through a link inside the base) stays empty.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "plat/confined.h"

namespace {

namespace fs = std::filesystem;

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Fixture {
    fs::path root, base, outside;
    plat::confined::Folder folder;

    Fixture() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "pelmora-confined-fuzz-XXXXXX").string();
        Check(mkdtemp(pattern.data()) != nullptr);
        root = fs::canonical(pattern);
        base = root / "base";
        outside = root / "outside";
        fs::create_directories(base / "Data" / "Sub");
        fs::create_directories(outside);
        fs::create_directory_symlink(outside, base / "out");
        fs::create_directory_symlink("../../outside", base / "Data" / "esc");
        fs::create_directory_symlink("Data", base / "in");
        folder = plat::confined::Folder::Open(base);
        Check(folder.IsOpen());
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Drops what the last input made, keeping the fixed entries.
    void Reset() {
        for (const auto& e : fs::directory_iterator(base)) {
            const std::string n = e.path().filename().string();
            if (n != "Data" && n != "out" && n != "in") folder.RemoveTree(n);
        }
    }
};

bool IsBeneath(const fs::path& p, const fs::path& base) {
    const std::string s = p.string(), b = base.string() + "/";
    return s.compare(0, b.size(), b) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* fx = new Fixture();  // kept for the process: the fuzzer never returns
    static const bool cleanup = [] {
        std::atexit([] { delete fx; });
        return true;
    }();
    (void)cleanup;
    const std::string_view name(reinterpret_cast<const char*>(data), size);

    plat::File f = fx->folder.OpenFile(name, plat::rawfile::kWrite, plat::rawfile::kOpenAlways,
                                       plat::confined::kCreateParents);
    if (f) {
        char link[64], target[PATH_MAX];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", f.fd());
        ssize_t n = readlink(link, target, sizeof(target) - 1);
        Check(n > 0);
        target[n] = '\0';
        Check(IsBeneath(target, fx->base));
    }
    if (auto rel = fx->folder.Resolve(name)) {
        std::vector<std::string> parts;
        Check(plat::confined::SplitName(name, &parts) == plat::confined::NameError::kNone);
        for (const auto& p : parts) Check(p != ".." && !p.empty());
        for (const auto& c : fs::path(*rel)) Check(c != ".." && !c.is_absolute());
    }
    fx->folder.MakeFolders(name);
    Check(fs::is_empty(fx->outside));
    fx->Reset();
    return 0;
}
