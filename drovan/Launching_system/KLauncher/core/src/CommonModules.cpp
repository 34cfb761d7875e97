#include "klcore/CommonModules.h"

#include <charconv>
#include <filesystem>

#include "klcore/KLLog.h"
#include "klcore/KLUtil.h"
#include "plat/confined.h"
#include "plat/module.h"
#include "plat/paths.h"
#include "plat/version.h"

namespace kl {
namespace {

// Four decimal numbers separated by "." or ","; false otherwise.
bool SplitVersion(std::string_view text, uint32_t numbers[4]) {
    if (CountCharsOfSet(text, ".,") != 3) return false;
    for (int i = 0; i < 4; ++i) {
        size_t end = text.find_first_of(".,");
        std::string_view part = text.substr(0, end);
        numbers[i] = 0;
        if (!part.empty()) {
            auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), numbers[i]);
            if (ec != std::errc() || p != part.data() + part.size()) return false;
        }
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return true;
}

}  // namespace

int FileVersionText(const std::string& path, std::string* text) {
    auto version = plat::ReadFileVersion(path);
    if (!version) return -10;
    *text = version->ToString();
    return 0;
}

int CompareFileVersion(const std::string& path, std::string_view listed) {
    std::string fileText;
    if (FileVersionText(path, &fileText) != 0) return -10;
    uint32_t file[4], want[4];
    if (!SplitVersion(listed, want)) return -20;
    if (!SplitVersion(fileText, file)) return -10;
    for (int i = 0; i < 4; ++i) {
        if (file[i] > want[i]) return 10;
        if (file[i] < want[i]) return 20;
    }
    return 0;
}

bool ShouldFetch(std::string_view rule, int comparison) {
    if (plat::EqualsNoCase(rule, "always")) return true;
    switch (comparison) {
    case 0: return false;
    case 10: return !plat::EqualsNoCase(rule, "newer") && !rule.empty();
    case 20: return !plat::EqualsNoCase(rule, "older");
    default: return true;
    }
}

std::string CommonModuleFileName(std::string_view name) {
    std::vector<std::string> parts;
    if (plat::confined::SplitName(name, &parts) != plat::confined::NameError::kNone || parts.size() != 1) return {};
    if (name.size() > 4 && plat::EqualsNoCase(name.substr(name.size() - 4), ".dll")) {
        std::vector<std::string> files = plat::ModuleFileNames(name);
        if (!files.empty()) return files.front();
    }
    return std::string(name);
}

int DownloadCommonModules(const std::string& baseFolder, const std::string& commonBase,
                          const std::vector<CommonItem>& items) {
    if (baseFolder.empty()) {
        if (!items.empty()) WriteLog("[WARNING] There is no common module folder. Common modules are not checked.");
        return 0;
    }
    for (const CommonItem& item : items) {
        std::string fileName = CommonModuleFileName(item.name);
        if (fileName.empty()) {
            WriteLog("[WARNING] Refused common module name : %s", item.name.c_str());
            continue;
        }
        // The base folder is the script's: on the drives only.
        const std::filesystem::path folder = OutsideLocal(baseFolder, "common module folder");
        if (folder.empty()) return 0;
        std::string localPath = (folder / fileName).string();
        if (!plat::EqualsNoCase(item.overwrite, "always")) {
            int comparison = CompareFileVersion(localPath, item.version);
            if (!ShouldFetch(item.overwrite, comparison)) continue;
        }
        std::string url = JoinPath(commonBase, item.name, '/') + ".zip";
        std::string archive = localPath + ".zip";
        WriteLog("[INFORM] New common module downloaded. url = %s, file = %s", url.c_str(), archive.c_str());
        if (const int rc = FetchUrlToFile(url, archive); rc != 0) {
            // A refusal has been logged with its reason.
            WriteLog("[WARNING] Fail to download : %s%s", url.c_str(), rc == kErrRefused ? " (not trusted)" : "");
            std::error_code ec;
            std::filesystem::remove(archive, ec);
            continue;
        }
        // The archive may store the module under its listed name or its file name.
        int result = ExtractZipMember(archive, fileName, folder.string(), fileName);
        if (result == kErrZipNotFound) result = ExtractZipMember(archive, item.name, folder.string(), fileName);
        if (result != 0) WriteLog("[WARNING] Fail to extract %s from %s (%d)", fileName.c_str(), archive.c_str(), result);
        std::error_code ec;
        std::filesystem::remove(archive, ec);
    }
    return 0;
}

}  // namespace kl
