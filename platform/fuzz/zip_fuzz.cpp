// Zip archives come from outside (patches, common modules, update files).
// Every mutated archive is listed, read and extracted. Oracle: nothing is
// written outside the target folder, and reads never pass declared sizes.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "plat/zip.h"

namespace {

namespace fs = std::filesystem;

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Fixture {
    fs::path root, base, outside, archive;
    plat::confined::Folder folder;

    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelmora-zip-fuzz-XXXXXX").string();
        Check(mkdtemp(pattern.data()) != nullptr);
        root = fs::canonical(pattern);
        base = root / "base";
        outside = root / "outside";
        archive = root / "input.zip";
        fs::create_directories(base / "Existing");
        fs::create_directories(outside);
        fs::create_directory_symlink(outside, base / "out");
        folder = plat::confined::Folder::Open(base);
        Check(folder.IsOpen());
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void Reset() {
        for (const auto& e : fs::directory_iterator(base)) {
            const std::string n = e.path().filename().string();
            if (n != "Existing" && n != "out") folder.RemoveTree(n);
        }
    }
    // Only the fixed entries (and the input) may exist beside the base.
    void CheckOutside() const {
        size_t count = 0;
        for (const auto& e : fs::directory_iterator(root)) {
            const std::string n = e.path().filename().string();
            Check(n == "base" || n == "outside" || n == "input.zip");
            ++count;
        }
        Check(count == 3);
        Check(fs::is_empty(outside));
        Check(fs::is_directory(base / "Existing") && !fs::is_symlink(base / "Existing"));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* fx = new Fixture();
    static const bool cleanup = [] {
        std::atexit([] { delete fx; });
        return true;
    }();
    (void)cleanup;
    if (FILE* f = std::fopen(fx->archive.c_str(), "wb")) {
        if (size > 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    auto reader = plat::zip::Reader::Open(fx->archive);
    if (reader) {
        for (const auto& e : reader->entries()) {
            std::vector<uint8_t> bytes;
            // Declared sizes can be anything: keep the memory bounded.
            if (reader->ReadAll(e, &bytes, "pw", 1 << 20) == plat::zip::Error::kNone) {
                Check(bytes.size() == e.size);
            }
            Check(reader->Find(e.name) != nullptr);
        }
        plat::zip::ExtractOptions options;
        options.password = "pw";
        uint64_t written = 0;
        options.progress = [&](const plat::zip::Progress& p) {
            written = p.totalDone;
            return written < (8u << 20);  // a zip bomb is cut short
        };
        reader->ExtractAll(fx->folder, options);
        options.withPaths = false;
        reader->ExtractAll(fx->folder, options);
    }
    fx->CheckOutside();
    fx->Reset();
    return 0;
}
