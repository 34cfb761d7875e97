#include "sxcore/LaunchingLibrary.h"

#include "plat/paths.h"

namespace sx {

bool IsLaunchingGameId(std::string_view gameId) {
    if (gameId.empty() || gameId.size() > 31) return false;
    for (char c : gameId) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '_') return false;
    }
    return true;
}

std::filesystem::path LaunchingLibraryPath(std::string_view gameId) {
    if (!IsLaunchingGameId(gameId)) return {};
    // The module service maps "X.dll" in a named folder to "libX.so" there.
    return plat::Folder(plat::SpecialFolder::kSystem) / (std::string(gameId) + "_launching.dll");
}

}  // namespace sx
