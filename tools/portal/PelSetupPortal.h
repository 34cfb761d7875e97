// The setup-manager side of the demo portal: the update list ozzoSetup
// reads and the component files it names, written into a folder a web
// server serves.
//
//   <root>/<site>/dist/pelsetup/control.xml   the update list
//   <root>/<site>/dist/pelsetup/<name>        one file per component
//
// Used by the plug-in's tests (served by the per-test nginx).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace klportal {

struct PelSetupFile {
    std::string name;         // file name, also its name on the server
    std::string data;
    std::string dest = "[SYSTEM]";  // the list's DEST text
    std::string version;      // VERSION text ("" for none)
};

struct PelSetupSite {
    std::string site = "tarvikusa";  // first path segment
    std::string baseUrl;             // "http://host:port" the files are fetched from
    std::string set = "ozzoComponents";
    std::vector<std::string> modes = {"gamestart"};
    std::vector<PelSetupFile> files;
};

// The list's address under baseUrl.
std::string PelSetupListUrl(const PelSetupSite& site);

// Writes the list and the files; false with a reason when one cannot be
// written.
bool PublishPelSetup(const std::filesystem::path& root, const PelSetupSite& site, std::string* error);

}  // namespace klportal
