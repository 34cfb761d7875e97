// The update-list side of the demo portal: what the update-list patcher
// fetches for a game, written into the folders a web server serves.
//
//   <klii folder>/<game>/<game>_alinfo.ini       patch information
//   <patch folder>/qiv/newqiv/<game>.qiv         the update list
//   <patch folder>/dist/<game>/[<folder>/]<name>.zip
//                                                one archive per file
//
// Used by klportal for its demo game and by the patcher's tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace klportal {

struct QivFile {
    std::string folder = "\\";  // the list's folder text
    std::string name;
    std::string data;
    std::string date = "080101-120000";
};

struct QivGame {
    std::string game;
    std::string patchUrl;  // the "PATCH" URL of the patch information
    std::string method = "QIV2";
    std::string timeCompare = "LOCAL";
    std::string downDepth = "SINGLE";
    std::string algorithm = "CRC32";
    std::string keyInstall = "Software\\Pelmora\\QivDemo";
    std::string valuePath = "InstallPath";
    bool trimRight = false;
    std::vector<QivFile> files;
};

// CRC-32 or byte sum of a file's data, as the list carries it.
uint32_t QivDigest(const std::string& data, const std::string& algorithm);

// Writes the three kinds of files; false with a reason when one cannot be
// written.
bool PublishQivGame(const std::filesystem::path& kliiFolder, const std::filesystem::path& patchFolder,
                    const QivGame& game, std::string* error);

}  // namespace klportal
