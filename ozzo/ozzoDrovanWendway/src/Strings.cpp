#include "ozzowendway/Strings.h"

namespace ozzo {

const char* LoadProgramString(int id) {
    switch (id) {
    case 103: return "ozzoDrovanWendway";
    case 104: return "Failed to connect to the Internet.";
    case 105: return "Failed to download the configuration files.";
    case 106: return "Failed to read the configuration files.";
    case 107: return "Failed to download game files.";
    case 108: return "Failed to update the game.";
    case 109: return "ozzoDrovanWendway";
    case 110: return "Downloading the configuration files...";
    case 111: return "Parsing the configuration files...";
    case 112: return "Checking the currently installed files...";
    case 113: return "Downloading the game files...";
    case 114: return "Downloading is complete.";
    case 115: return "Unable to find the root folder.";
    case 116: return "Downloading the pre-patch files...";
    case 121: return "Analyzing the pre-patch information...";
    case 122: return "Closing the pre-patch process...";
    case 123: return "Failed to download the game information files.";
    case 124: return "Failed to read the game information files.";
    default: return nullptr;
    }
}

}  // namespace ozzo
