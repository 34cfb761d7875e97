#include "StarterPortal.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>

#include "plat/version.h"
#include "plat/zip.h"
#include "PortalFiles.h"

namespace fs = std::filesystem;

namespace klportal {
namespace {

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string Item(const std::string& key, const std::string& value) {
    return key + ":" + std::to_string(value.size()) + "=" + value;
}

uint32_t ByteSum(const std::string& data) {
    uint32_t sum = 0;
    for (unsigned char c : data) sum += c;
    return sum;
}

// The list with one line per file; the archives go to `folder`.
bool PublishList(const fs::path& list, const fs::path& folder, const std::string& downloadUrl,
                 const std::vector<StarterFile>& files, std::string* error) {
    std::string text = "prjname x\npubdate 240101-120000\n";
    if (!downloadUrl.empty()) text += "downloadurl " + downloadUrl + "\n";
    std::string current;
    for (const auto& f : files) {
        const fs::path archive = folder / (f.name + ".zip");
        std::error_code ec;
        fs::create_directories(folder, ec);
        auto writer = plat::zip::Writer::Create(archive);
        plat::zip::Writer::MemberOptions options;
        if (f.program) options.unixMode = 0100755;
        if (!writer || !writer->Add(f.name, f.data, options) || !writer->Close()) {
            *error = "cannot pack " + archive.string();
            return false;
        }
        if (f.folder != current) {
            std::string line = f.folder;  // folder lines are written with '/'
            std::replace(line.begin(), line.end(), '\\', '/');
            text += line + "\n";
            current = f.folder;
        }
        text += f.name + "," + std::to_string(ByteSum(f.data)) + "," + std::to_string(f.data.size()) + "," +
                std::to_string(fs::file_size(archive)) + "," + f.date + "\n";
    }
    return Write(list, text, error);
}

}  // namespace

std::string StarterSiteUrl(const StarterGame& game) { return game.baseUrl + "/" + game.site; }

std::string StarterGameString(const StarterGame& game) {
    const std::string site = StarterSiteUrl(game);
    return "pelmora://" + Lower(game.code) + "channel://metp://127.0.0.1:80//go/go;" + Item("k22e", Upper(game.code)) +
           "&" + Item("k3e", game.member) + "&" + Item("k60e", game.title) + "&" + Item("k87e", "pmc") + "&" +
           Item("k93e", "ozzo") + "&" + Item("k89e", site + "/cdn") + "&" + Item("k96e", site) + "&" +
           Item("k90e", game.portalVersion) + "&" + Item("k91e", game.gameVersion) + "&" + Item("k140e", game.type);
}

std::string StarterCommandLine(const StarterGame& game, const std::string& language) {
    return "pelmora://" + StarterSiteUrl(game) + "/gs/" + Lower(game.code) + ".txt?k22e=" + Upper(game.code) +
           "&k3e=" + game.member + "&lang=" + language;
}

bool PublishStarterGame(const fs::path& root, const StarterGame& game, std::string* error) {
    const fs::path site = root / game.site;
    const std::string code = Lower(game.code);
    const bool base2005 = game.type.size() == 4;
    const std::string downloadUrl = !game.downloadUrl.empty() ? game.downloadUrl
                                    : game.listUrls           ? StarterSiteUrl(game)
                                                              : std::string();
    const fs::path archives = game.listUrls ? site : site / "cdn";
    const std::string baseName = base2005 ? "base2005" : "newbase";
    return Write(site / "gs" / (code + ".txt"), StarterGameString(game), error) &&
           Write(site / "newqiv" / "gamekind.ini", "[DOING_DSTWORK_WIN9X]\nDODSTWORK=0\n", error) &&
           PublishList(site / "newqiv" / (baseName + ".qiv"), (base2005 ? site / "cdn" : archives) / baseName,
                       downloadUrl, game.base, error) &&
           PublishList(site / "newqiv" / (code + ".qiv"), archives / code, downloadUrl, game.game, error);
}

std::string ExternalSetupUrl(const StarterExternalGame& game) {
    return game.baseUrl + "/" + game.site + "/ext/" + game.code + "_setup.exe";
}

std::string ExternalGameString(const StarterExternalGame& game) {
    return "pelmora://" + Lower(game.code) + "channel://metp://127.0.0.1:80//go/go;" + Item("k22e", game.code) + "&" +
           Item("k111e", game.password) + "&" + Item("k3e", game.member) + "&" +
           Item("k89e", ExternalSetupUrl(game)) + "&" + Item("regdir", game.regDir) + "&" +
           Item("regkey", game.regKey) + "&" + Item("regfile", game.regFile) + "&" + Item("rurl", game.rurl);
}

std::string ExternalCommandLine(const StarterExternalGame& game, const std::string& language) {
    return "pelmora://" + game.baseUrl + "/" + game.site + "/ext/gs/" + Lower(game.code) + ".txt?k22e=" + game.code +
           "&gtype=" + game.gtype + "&lang=" + language;
}

bool PublishExternalGame(const fs::path& root, const StarterExternalGame& game, std::string* error) {
    const fs::path ext = root / game.site / "ext";
    return Write(ext / "gs" / (Lower(game.code) + ".txt"), ExternalGameString(game), error) &&
           Write(ext / (game.code + "_setup.exe"), game.setup, error);
}

bool PublishStarterCopy(const fs::path& root, const std::string& folder, const std::string& name,
                        const std::string& versionFile, const fs::path& program, std::string* error) {
    auto version = plat::ReadFileVersion(program.string());
    if (!version) {
        *error = program.string() + " carries no version stamp";
        return false;
    }
    const std::string data = ReadAll(program);
    if (data.empty()) {
        *error = "cannot read " + program.string();
        return false;
    }
    return Write(root / folder / name, data, error) &&
           Write(root / folder / versionFile, version->ToString() + "\r\n", error);
}

std::string PublishStarterDemo(const fs::path& root, const std::string& baseUrl, const std::string& program,
                               const fs::path& starter, std::string* error) {
    StarterGame game;
    game.baseUrl = baseUrl;
    game.base = {{"\\", "base.dat", "The portal's base files.\n"},
                 {"\\common\\Images", "pmc2008.ico", "icon"}};
    const std::string data = ReadAll(program);
    if (data.empty()) {
        *error = "cannot read " + program;
        return {};
    }
    game.game = {{"\\", "SAME.exe", data, true}, {"\\data", "maps.txt", "level 1\n"}};
    if (!PublishStarterGame(root, game, error)) return {};
    // The starter's copy is a side dish: without one (or its stamp) the
    // pre-starter finds nothing newer.
    std::error_code ec;
    std::string ignored;
    if (fs::exists(starter, ec))
        PublishStarterCopy(root, game.site + "/real/ozzostarter", "ozzostarter2", "ozzostarter_verinfo.dat", starter,
                           &ignored);
    return StarterCommandLine(game);
}

std::string StarterDemoCopyBase(const std::string& baseUrl) {
    StarterGame game;
    game.baseUrl = baseUrl;
    return StarterSiteUrl(game) + "/real";
}

}  // namespace klportal
