#include "anteload_fixture.h"

#include <fstream>

#include "AnteloadArchive.h"
#include "httpstub_trust.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "plat/zip.h"

namespace fs = std::filesystem;

namespace klportal {

namespace {

void Write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

}  // namespace

std::string MakeAnteloadFixture(const fs::path& www, const std::string& files, const fs::path& caFile,
                                std::string* error) {
    const std::string game = kAnteloadGame;
    // Version 5 is coming; 4 is released. Writing "5" into patch/a.cv
    // releases it.
    Write(www / "s" / game / (game + "_alinfo.ini"),
          "[URLs]\nANTELOAD=" + files + "/al\nPATCH=" + files + "/patch\nCDNTRAFFIC=" + files +
              "/al/traffic.txt\n[Registry]\nKEY_INSTALL=Software\\Pelmora\\KLDemoA\nVALUE_PATH=Path\n"
              "[Extend]\nINSTALL_PATH_TRIM_RIGHT=1\n[Condition]\nOVERWRITECHECK=0\n");
    Write(www / "s" / "common" / "cfg" / "al_config.ini", "[CDN]\nLIMIT=3\n");
    Write(www / "al" / (game + ".pv"), "5\n");
    Write(www / "patch" / (game + ".cv"), "4\n");
    Write(www / "al" / "traffic.txt", "ozzo-cdn1 1024\nozzo-cdn2 1024\n");
    Write(www / "al" / (game + "_5.pfile.tamvex"), "advance-patch metainfo of " + game + "_5.pfile\n");
    plat::zip::Writer::MemberOptions options;
    options.password = anteload::BuildArchivePassword(game, 5, kAnteloadArchiveWord, kAnteloadArchiveKey);
    auto w = plat::zip::Writer::Create(www / "al" / (game + "_5.pfile"));
    if (!w || !w->Add("data/sub/file.bin", std::string("version 5 data\n"), options) ||
        !w->Add("readme.txt", std::string("KLDemoA version 5\n"), options) || !w->Close()) {
        *error = "cannot write the advance-patch archive";
        return {};
    }

    using plat::reg::kCurrentUser;
    using plat::reg::kLocalMachine;
    httpstub::TrustForUpdates(caFile);
    plat::reg::SetString(kLocalMachine, anteload::kSettingsKey, anteload::kArchiveWordValue, kAnteloadArchiveWord);
    plat::reg::SetString(kLocalMachine, anteload::kSettingsKey, anteload::kArchiveKeyValue, kAnteloadArchiveKey);
    plat::reg::SetString(kCurrentUser, "Software\\Pelmora\\KLDemoA", "Path", "C:\\Games\\KLDemoA\\game.exe");
    fs::create_directories(plat::ResolvePath("C:\\Games\\KLDemoA"));
    return "pelmora://x?k22e=" + game + "&k3e=demo&klii=" + files + "/s&pub10e=514";
}

}  // namespace klportal
