#include "PelSetupPortal.h"

#include <fstream>
#include "PortalFiles.h"

namespace klportal {
namespace {

std::string Folder(const PelSetupSite& site) { return "/" + site.site + "/dist/pelsetup/"; }

}  // namespace

std::string PelSetupListUrl(const PelSetupSite& site) { return site.baseUrl + Folder(site) + "control.xml"; }

bool PublishPelSetup(const std::filesystem::path& root, const PelSetupSite& site, std::string* error) {
    const std::filesystem::path folder = root / site.site / "dist" / "pelsetup";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        *error = "cannot make " + folder.string();
        return false;
    }
    std::string list = "<UPDATELIST><UPDATEITEM NAME=\"" + site.set + "\">";
    for (const std::string& mode : site.modes) list += "<MODE NAME=\"" + mode + "\"/>";
    for (const PelSetupFile& file : site.files) {
        list += "<FILE NAME=\"" + file.name + "\"><SOURCE>" + site.baseUrl + Folder(site) + file.name +
                "</SOURCE><DEST>" + file.dest + "</DEST><FILESIZE>" + std::to_string(file.data.size()) +
                "</FILESIZE>";
        if (!file.version.empty()) list += "<VERSION>" + file.version + "</VERSION>";
        list += "</FILE>";
        if (!Write(folder / file.name, file.data, error)) return false;
    }
    list += "</UPDATEITEM></UPDATELIST>";
    return Write(folder / "control.xml", list, error);
}

}  // namespace klportal
