// Common modules: the shared libraries a launcher script lists with a
// version and an overwrite rule, kept fresh in the launcher's base folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "klcore/LaunchScript.h"

namespace kl {

// The file's version as "a.b.c.d", or -10 when it has none.
int FileVersionText(const std::string& path, std::string* text);
// 0 equal, 10 the file is newer, 20 older; -10 no file version, -20 the
// listed version is not four numbers.
int CompareFileVersion(const std::string& path, std::string_view listed);
// Whether the rule fetches a module for a comparison result.
bool ShouldFetch(std::string_view rule, int comparison);
// The local file of a listed module: "X.dll" is the file the module service
// loads for it ("libX.so"); other names stay as listed. Empty when the name
// is refused (a folder part, "..", absolute).
std::string CommonModuleFileName(std::string_view name);
// Brings every listed module up to date; always 0.
int DownloadCommonModules(const std::string& baseFolder, const std::string& commonBase,
                          const std::vector<CommonItem>& items);

}  // namespace kl
