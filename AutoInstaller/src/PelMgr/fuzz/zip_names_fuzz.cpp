// Archives of the update list are unpacked into the download folder. The
// input gives member names (one a line) and, after a line "--", their
// bytes. Oracle: nothing is written outside the folder, not even through a
// link planted in it, and an archive with a refused member fails.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pelmgr/UpdateList.h"
#include "plat/confined.h"
#include "plat/zip.h"

namespace {

namespace fs = std::filesystem;

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Fixture {
    fs::path top, base, outside;
    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelmgr-zip-fuzz-XXXXXX").string();
        Check(mkdtemp(pattern.data()) != nullptr);
        top = fs::canonical(pattern);
        base = top / "base";
        outside = top / "outside";
        fs::create_directories(outside);
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(top, ec);
    }
    void Reset() {
        std::error_code ec;
        fs::remove_all(base, ec);
        fs::create_directories(base);
        fs::create_directory_symlink(outside, base / "out");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    fixture.Reset();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t split = text.find("\n--\n");
    const std::string names = text.substr(0, split);
    const std::string bytes = split == std::string::npos ? std::string("x") : text.substr(split + 4);

    std::vector<std::string> members;
    size_t at = 0;
    while (at <= names.size() && members.size() < 16) {
        size_t end = names.find('\n', at);
        if (end == std::string::npos) end = names.size();
        members.push_back(names.substr(at, end - at));
        at = end + 1;
    }
    {
        auto writer = plat::zip::Writer::Create(fixture.base / "pack.zip");
        Check(writer != nullptr);
        for (const std::string& name : members) writer->Add(name, bytes, {});
        writer->Close();
    }
    // Judged by the members the archive holds: the writer refuses some
    // names itself (one holding a NUL), and those never reach the unpack.
    bool anyRefused = false;
    if (auto reader = plat::zip::Reader::Open(fixture.base / "pack.zip")) {
        for (const plat::zip::Entry& entry : reader->entries()) {
            std::vector<std::string> parts;
            anyRefused = anyRefused ||
                         plat::confined::SplitName(entry.name, &parts) != plat::confined::NameError::kNone;
        }
    }
    plat::confined::Folder folder = plat::confined::Folder::Open(fixture.base);
    Check(folder.IsOpen());
    const bool ok = pelmgr::UnpackArchive(folder, "pack.zip", {});
    if (anyRefused) Check(!ok);
    Check(fs::is_empty(fixture.outside));
    for (const auto& entry : fs::directory_iterator(fixture.top)) {
        const std::string n = entry.path().filename().string();
        Check(n == "base" || n == "outside");
    }
    return 0;
}
