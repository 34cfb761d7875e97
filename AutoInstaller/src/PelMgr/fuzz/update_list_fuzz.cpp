// Update lists come from the network. Every input is read as a list (in a
// private state root), and its text also goes through the path macros and
// the version and time readers. Oracles: nothing is made outside the state
// root; a version text that the platform's reader accepts gives the same
// two words here; a time is whole seconds; macros expand only the first of
// each and never grow beyond their folders.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "pelmgr/UpdateList.h"
#include "plat/version.h"

namespace {

namespace fs = std::filesystem;

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Fixture {
    fs::path top, root, outside;
    pelmgr::SetupContext ctx;
    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelmgr-list-fuzz-XXXXXX").string();
        Check(mkdtemp(pattern.data()) != nullptr);
        top = pattern;
        root = top / "root";
        outside = top / "outside";
        fs::create_directories(root);
        fs::create_directories(outside);
        setenv("PELMORA_ROOT", root.c_str(), 1);
        ctx.mode = "setup";
        ctx.downloadFolder = root / "download";
        fs::create_directories(ctx.downloadFolder);
        ctx.folders = pelmgr::CheckOSVersion();
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(top, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    const std::string text(reinterpret_cast<const char*>(data), size);

    pelmgr::UpdateSets sets;
    fixture.ctx.installFolders.clear();
    pelmgr::ReadUpdateList(data, size, fixture.ctx, &sets);
    for (const auto& set : sets) {
        for (const auto& file : set->m_arrUpdateFile) Check(file->m_strSource.has_value());
    }
    Check(fs::is_empty(fixture.outside));
    Check(fs::exists(fixture.root));

    const std::string expanded = pelmgr::ExpandPathMacros(text, fixture.ctx.folders);
    size_t longest = 0;
    for (const std::string& f : {fixture.ctx.folders.programFiles, fixture.ctx.folders.windows,
                                 fixture.ctx.folders.system, fixture.ctx.folders.programs,
                                 fixture.ctx.folders.desktop, fixture.ctx.folders.versionText,
                                 fixture.ctx.folders.downloadedPrograms, fixture.ctx.folders.firefox,
                                 fixture.ctx.folders.commonAppData}) {
        longest = std::max(longest, f.size() + 1);
    }
    Check(expanded.size() <= text.size() + 10 * longest);

    const pelmgr::VersionWords words = pelmgr::ParseVersionWords(text);
    if (std::optional<plat::FileVersion> version = plat::ParseVersionText(text)) {
        // The platform reads "a.b.c.d" as well; compare only the comma form.
        if (text.find('.') == std::string::npos && text.find(',') != std::string::npos) {
            Check(words.high == version->High() && words.low == version->Low());
        }
    }
    if (std::optional<plat::FileTimeNs> when = pelmgr::ParseListTime(text)) Check(*when % 1000000000 == 0);
    return 0;
}
