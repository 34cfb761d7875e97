#include "Weblinker/Weblinker.h"

#include <cstring>

#include "plat/shortcut.h"

namespace {
constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057u);
constexpr int32_t kFail = static_cast<int32_t>(0x80004005u);
constexpr size_t kMaxPath = 259;
}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t LinkmakerToWeb(const char* address, const char* shortcutPath,
                                                                         const char* iconPath) {
    if (address == nullptr || shortcutPath == nullptr || iconPath == nullptr) return kInvalidArg;
    // On Windows a longer path is cut by the conversion buffer; a cut path
    // names another file, so it is refused.
    if (std::strlen(shortcutPath) > kMaxPath || *shortcutPath == '\0') return kInvalidArg;
    return plat::shortcut::SaveInternetShortcut(shortcutPath, address, iconPath, "") ? 0 : kFail;
}
