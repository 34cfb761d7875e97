// Linkmaker: desktop shortcuts for portal games from the shortcut list
// "solvanelink.xml" at a base address. For one game it removes the old
// shortcut and makes a new one that starts the calling program with
// "redirect:<text>", with the game's icon from "<base>/ico/<id>.ico".
//
// Names from the list are plain file names (no folder parts, no "." or
// ".."), and the game id is 1 to 15 letters, digits, '_', '-' or '.' (not
// leading); on Windows these texts were joined to paths as they came. The
// icon is kept in the user's data folder ("<AppData>\Drovan\icons"), not in
// the current folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
// Always 0. replaceFlag "true": only replace a shortcut that exists on a desktop.
int Linkmaker(const char* gameId, const char* baseAddress, const char* replaceFlag);
// Games of the list at the base address; 0 when it cannot be fetched or loaded.
int GetShortCutCount(const char* baseAddress);
// The createlnk text (at most 63 characters) of the index-th game of the
// list loaded last; "" past the end; null when no list with a gamelist is loaded.
const char* GetShortCutFileName(int index);
}

namespace drovan::linkmaker {

struct Game {
    std::string id;
    std::string deleteLink;
    std::string createLink;
    std::string description;
    std::string redirect;
};

struct ShortcutList {
    bool hasGameList = false;
    std::vector<Game> games;  // the gamelist's game elements, in order
};

// Parses the list (root "solvane", names without regard to case); nullopt
// when the text does not parse or has another root.
std::optional<ShortcutList> ParseShortcutList(std::string_view text);

// A shortcut name from the list that may be joined to a folder.
bool IsPlainName(std::string_view name);
// A game id that may name an icon file and an address.
bool IsValidGameId(std::string_view id);

// The list fetch: the text read (at most 4095 bytes; a read piece that
// would pass that ends reading) or the status code (-12147 not 200, else
// the Internet error number).
int FetchList(std::string_view baseAddress, std::string* text);

// Where a game's icon is kept.
std::string IconPath(std::string_view lowerId);

}  // namespace drovan::linkmaker
