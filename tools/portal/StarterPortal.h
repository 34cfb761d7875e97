// The game starter's side of the demo portal: the files ozzostarter2 fetches
// for a game, written into a folder a web server serves. Beneath
// <root>/<site>:
//
//   gs/<code>.txt                    the game-string page
//   newqiv/newbase.qiv               the portal's base list ("base2005.qiv"
//                                    for a four-character game type)
//   newqiv/<code>.qiv                the game's list
//   newqiv/gamekind.ini              the list repair switches (off)
//   newbase/<name>.zip, <code>/<name>.zip
//                                    archives, when the lists name the site
//                                    as their "downloadurl"
//   cdn/newbase|base2005|<code>/<name>.zip
//                                    archives from the base download
//                                    address (k89e, "<site>/cdn")
//   ext/gs/<code>.txt, ext/<code>_setup.exe
//                                    an external game's page and setup
//   real/ozzostarter/ozzostarter2, real/ozzostarter/ozzostarter_verinfo.dat
//                                    the demo's copy of the starter for the
//                                    pre-starter, when one is at hand
//
// Codes are lower case in file names. Used by klportal for its demo game and
// by the starter's tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace klportal {

struct StarterFile {
    std::string folder = "\\";  // the list's folder text ("\" the game folder)
    std::string name;
    std::string data;
    bool program = false;             // unpacked with the execute bit
    std::string date = "240101-120000";  // the list's time of the file
};

struct StarterGame {
    std::string baseUrl;  // "https://host:port" the root is served at
    std::string site = "pmstart";
    std::string code = "SAME";
    std::string title = "Same";  // k60e
    std::string member = "me";   // k3e
    std::string type = "GEN001";  // k140e; four characters take the "base2005" base list
    std::string portalVersion = "2.97";  // k90e
    std::string gameVersion = "1.05";    // k91e
    // The lists' "downloadurl": the site itself when true, none (archives
    // under "cdn") when false. downloadUrl, when set, is written instead.
    bool listUrls = true;
    std::string downloadUrl;
    std::vector<StarterFile> base, game;
};

// "<baseUrl>/<site>".
std::string StarterSiteUrl(const StarterGame& game);
// The game string the page carries.
std::string StarterGameString(const StarterGame& game);
// The starter's command line for the game: the page's address after
// "pelmora://", the game code, the member and the language.
std::string StarterCommandLine(const StarterGame& game, const std::string& language = "ENGLISH");
// Writes the page, the lists and the archives; false with a reason when
// one cannot be written.
bool PublishStarterGame(const std::filesystem::path& root, const StarterGame& game, std::string* error);

// A game its own publisher installs: the page carries the external game
// string, the setup lies beside it.
struct StarterExternalGame {
    std::string baseUrl;
    std::string site = "pmstart";
    std::string code = "PVORNE";
    std::string gtype = "EXGM001";  // "EXGM001" kind 'g', "PUBGM..." kind 'p'
    std::string password = "secret";
    std::string member = "member";
    std::string regDir = "Software\\Outside\\Game";
    std::string regKey = "Folder";
    std::string regFile = "outside.exe";
    std::string rurl = "https://r.example/x";
    std::string setup;  // the setup program
};

std::string ExternalSetupUrl(const StarterExternalGame& game);
std::string ExternalGameString(const StarterExternalGame& game);
std::string ExternalCommandLine(const StarterExternalGame& game, const std::string& language = "ENGLISH");
bool PublishExternalGame(const std::filesystem::path& root, const StarterExternalGame& game, std::string* error);

// What a pre-starter fetches for the next run: a stamped copy of its
// program as "<root>/<folder>/<name>" and, beside it, "<versionFile>" with
// the stamp's version ("a.b.c.d" and a line end). False, with a reason, for
// a program without a version stamp.
bool PublishStarterCopy(const std::filesystem::path& root, const std::string& folder, const std::string& name,
                        const std::string& versionFile, const std::filesystem::path& program, std::string* error);

// The demo portal's starter game: "SAME" with the base files, the icon the
// shortcut takes and `program` as the game, and `starter` (when it exists)
// as the pre-starter's copy under "<site>/real" (left out when it carries
// no stamp). Its command line, or empty with *error.
std::string PublishStarterDemo(const std::filesystem::path& root, const std::string& baseUrl,
                               const std::string& program, const std::filesystem::path& starter, std::string* error);
// The pre-starter's base address for the demo's starter copy
// ("<baseUrl>/<site>/real").
std::string StarterDemoCopyBase(const std::string& baseUrl);

}  // namespace klportal
