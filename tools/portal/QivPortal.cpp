#include "QivPortal.h"

#include <zlib.h>

#include <fstream>
#include <set>

#include "plat/zip.h"
#include "PortalFiles.h"

namespace klportal {

namespace fs = std::filesystem;

uint32_t QivDigest(const std::string& data, const std::string& algorithm) {
    if (algorithm == "CHECKSUM") {
        uint32_t sum = 0;
        for (unsigned char c : data) sum += c;
        return sum;
    }
    return static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

namespace {

std::string UrlFolder(const std::string& folder) {
    std::string f = folder;
    for (char& c : f)
        if (c == '\\') c = '/';
    while (!f.empty() && f.front() == '/') f.erase(0, 1);
    return f;
}

}  // namespace

bool PublishQivGame(const fs::path& kliiFolder, const fs::path& patchFolder, const QivGame& game,
                    std::string* error) {
    const std::string info = "[Patch]\nMETHOD=" + game.method + "\nTIME_COMPARE=" + game.timeCompare +
                             "\nDOWN_DEPTH=" + game.downDepth + "\nINTEGRITY_ALGORITHM=" + game.algorithm +
                             "\n[URLs]\nPATCH=" + game.patchUrl + "\n[Registry]\nKEY_INSTALL=" + game.keyInstall +
                             "\nVALUE_PATH=" + game.valuePath + "\n[Extend]\nINSTALL_PATH_TRIM_RIGHT=" +
                             (game.trimRight ? "1" : "0") + "\n";
    if (!Write(kliiFolder / game.game / (game.game + "_alinfo.ini"), info, error)) return false;

    std::string list = "prjname " + game.game + "\npubdate 080101-120000\ntfileno " +
                       std::to_string(game.files.size()) + "\n";
    std::set<std::string> folders;
    for (const QivFile& f : game.files) folders.insert(f.folder);
    for (const std::string& folder : folders) {
        std::string text = folder;
        for (char& c : text)
            if (c == '\\') c = '/';
        list += text + "\n";
        for (const QivFile& f : game.files) {
            if (f.folder != folder) continue;
            const fs::path dist = patchFolder / "dist" / game.game /
                                  (game.downDepth == "MULTI" ? fs::path(UrlFolder(folder)) : fs::path()) /
                                  (f.name + ".zip");
            std::error_code ec;
            fs::create_directories(dist.parent_path(), ec);
            auto zip = plat::zip::Writer::Create(dist);
            if (!zip || !zip->Add(f.name, f.data, {}) || !zip->Close()) {
                *error = "cannot write " + dist.string();
                return false;
            }
            list += f.name + "," + std::to_string(QivDigest(f.data, game.algorithm)) + "," +
                    std::to_string(f.data.size()) + "," + std::to_string(fs::file_size(dist, ec)) + "," + f.date +
                    "\n";
        }
    }
    return Write(patchFolder / "qiv" / "newqiv" / (game.game + ".qiv"), list, error);
}

}  // namespace klportal
