// The launch service's side of the demo portal: its main KL2 and the KL2
// documents of its games, the installer files each game names, and the
// settings that point the service at them.
//
//   <www>/tarvikusa/games/arcade/drovan/klii/exlauncher_real.xml   main KL2
//   <www>/tarvikusa/games/arcade/drovan/klii/<id>/<id>_m.xml        game KL2
//   <www>/ex/<id>/klportal_setup, xgame.zip, setup.txt              installer
//
// Games (all install into their own folder under C:\Games):
//   "xa"  the installer shows a window for a moment; the game is updated
//         by the standalone patcher `Wendway` (in the launcher's folder)
//         from the portal's DRO list and then starts by itself;
//   "xb"  the installer hands over to a copy of itself (the child shows the
//         window), no update, started by "runClient";
//   "xs"  the installer's address is the pages server's stalling answer
//         (plain http: a test that uses it allows plain http itself).
#pragma once

#include <filesystem>
#include <string>

#include "httpstub.h"

namespace klportal {

inline constexpr char kExLauncherKL2Path[] = "/tarvikusa/games/arcade/drovan/klii";
// Where the games' check values live (HKLM), one subkey per game:
// "Software\Pelmora\ExDemo\<id>" with "Folder" and "File".
inline constexpr char kExLauncherGameKey[] = "Software\\Pelmora\\ExDemo";
// The stalling installer's path on the pages server.
inline constexpr char kExLauncherStallPath[] = "/ex/xs/klportal_setup";

struct ExLauncherSite {
    std::string files;           // https base of the file server
    std::string pages;           // http base of the pages server
    std::filesystem::path bin;   // holds klportal_setup and klportal_game
    std::string droList;         // the DRO list the patcher reads
    std::string droBase;         // the base of its archives
};

// Writes the documents and the installer files under www, and the service's
// settings into the current state root: the KL2 server, the games' check
// values with the installed version the DRO list starts from (the fixture
// installer writes no registry values; the portal writes what a finished
// install leaves). The game programs stay missing until an installer runs.
bool PublishExLauncher(const std::filesystem::path& www, const ExLauncherSite& site, std::string* error);

// The pages server's answer at kExLauncherStallPath: the first bytes of a
// large body, then nothing until the server stops.
httpstub::Reply ExLauncherStallingReply();

// The game folder of a game ("C:\Games\Ex<id>").
std::string ExLauncherGameFolder(const std::string& id);

}  // namespace klportal
