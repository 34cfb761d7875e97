#include "VuqBase/Vuq_EngineUtil.h"

#include <cctype>
#include <filesystem>

#include "VuqBase/Vuq_SHA1.h"
#include "VuqBase/Vuq_Utf.h"
#include "VuqBase/Vuq_Util.h"
#include "plat/paths.h"

namespace Vuq::Util {

bool Sha1Digest(const void* data, int length, unsigned char digest[20]) {
    return Vuq::Sha1HashPadded20(data, length, digest);
}

std::u16string Utf8ToWide(const char* utf8) { return Vuq::Utf8ToWide(utf8); }

std::string WideToUtf8(const char16_t* text) { return Vuq::WideToUtf8(text); }

bool CreateDirectoryPath(const char* path) {
    if (path == nullptr || *path == '\0') return false;
    bool drive = std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
    if (!drive && path[0] != '\\' && path[0] != '/') return CreateDirectoryTree(path);
    // The engine's own folders (its caller's settings, resolved where they
    // were checked): a local path is made where it lies.
    std::filesystem::path local = plat::ResolvedPath(path);
    if (local.empty()) return false;
    return CreateDirectoryTree(local.string().c_str());
}

bool CreateDirectoryPath(const char16_t* path) {
    if (path == nullptr) return false;
    return CreateDirectoryPath(Vuq::WideToUtf8(path).c_str());
}

}  // namespace Vuq::Util
