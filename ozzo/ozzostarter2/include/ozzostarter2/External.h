// External games: games installed by their own publisher's setup and
// started from the publisher's registry entries, with the member's
// credentials handed over in an enciphered command file named by a global
// atom.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ozzostarter2/StarterApp.h"
#include "plat/process.h"
#include "plat/registry.h"

namespace pmstart {

// Values of an external game string, with their field capacities.
struct ExternalGame {
    std::string gameCode;   // k22e, 10
    std::string password;   // k111e, 39
    std::string memberId;   // k3e, 20
    std::string setupUrl;   // k89e, 260
    std::string regDir;     // regdir, 255
    std::string regKey;     // regkey, 50
    std::string regFile;    // regfile, 50
    std::string rurl;       // rurl, 2048
};

// 'p' for a "gtype" beginning with "PUBGM", 'g' for "EXGM001", else 0.
char ExternalKind(std::string_view rawCommandLine);

// Reads the items after "pelmora://", "metp://", ":" and ";": every key
// must be there, each read in turn as ":", declared length, "=" and exactly
// that many bytes. False for a missing key, a length past the text or its
// field, a k89e without a "/" after its first character, a game code that
// is not valid, or a regfile that is not a plain file name.
bool ParseExternalGameString(std::string_view gameString, ExternalGame* out);

// The partner channel: pub10e of the command line has bits 0xF000 = 0x4000.
bool IsPartnerChannel(std::string_view rawCommandLine);

// DES-CBC of text under key and iv into 300 bytes (the rest zero, a last
// partial block padded with zero bytes). False when the key fails the
// parity or weak-key checks or the text passes 300 bytes.
bool EncipherCommandText(const std::array<uint8_t, 8>& key, const std::array<uint8_t, 8>& iv, std::string_view text,
                         std::array<uint8_t, 300>* out);

// Writes "pelcmd.enc" in the user's own folder (the local application-data
// folder, mode 0600; on Windows the system folder) and registers its
// path as a global atom; *argument gets "%.3d%c%c%d" (text length,
// character, slot letter, atom). The key is the settings' slot `slot` with
// its first byte replaced by `character`.
struct CommandFile {
    std::string path;
    uint16_t atom = 0;
};
bool WriteCommandFile(const Settings& settings, std::string_view credentials, char character, char slot,
                      std::string* argument, CommandFile* file);
// Removes the file and its atom.
void RemoveCommandFile(const CommandFile& file);

// The program a start of `file` (a plain name) in `folder` (a Windows path
// on the drives) runs, as plat::Process::Start finds it ("X" for a missing
// "X.exe", names matched without case), beneath the folder and reached
// through no link that leads out of it; empty when there is none.
std::filesystem::path ProgramBeneath(const std::string& folder, const std::string& file);

// Starts `file` (a plain name) in `folder` (or the full path `file` when
// the folder is empty) with the parameters: the program by its full path,
// never through a shell. wait: until it ends. Null on failure, also when
// the program is not there (nothing else is started in its place).
std::unique_ptr<plat::Process> EasyCreateProcess(const std::string& folder, const std::string& file,
                                                 const std::string& parameters, bool wait);

// Content length of url through the checked fetch (its own scheme and
// port); -1 on failure, when refused, or when the server gives none.
int64_t GetRemoteFileSize(std::string_view url);

// Games that other publishers install, with where their install is found:
// the folder is the value `value` of `key` (under `root`; a row of the
// portal's own key of a served game looks under HKLM, then HKCU) and the
// launcher `program` lies in it.
struct OutsidePublisherGame {
    const char* code;
    plat::reg::Key root;  // kLocalMachine or kCurrentUser; unused for the portal's row
    const char* key;      // empty: the portal's key "SOFTWARE\Pelmora.Com\ENGLISH\<code>"
    const char* value;
    const char* program;
};
inline constexpr OutsidePublisherGame kOutsidePublisherGames[] = {
    {"MARVOLT", plat::reg::kLocalMachine, "SOFTWARE\\Marvolt Games\\Marvolt", "InstallDir", "MarvoltStart.exe"},
    {"KESTRIV", plat::reg::kCurrentUser, "Software\\Kestriv Online", "Path", "KestrivLauncher.exe"},
    {"ODRANEL", plat::reg::kLocalMachine, "SOFTWARE\\Odranel\\Client", "Folder", "OdranelRun.exe"},
    {"QUILLON", plat::reg::kLocalMachine, "", "Folder", "QuillonLauncher.exe"},
};

// The install check of those games for a game code (compared without
// regard to case): 0 installed (key, value and "<folder>\<program>" exist),
// 1 not installed, 2 not one of them.
int CheckOutsidePublisherGame(std::string_view gameCode);

// The starter's external-game work: the game start and, when that fails,
// the setup download and run (the install thread's external path).
class ExternalStarter {
public:
    explicit ExternalStarter(CStarterApp& app) : app_(app) {}
    ~ExternalStarter();  // waits for pending hand-overs

    // ParseExternalGameString on the record's game string; 174 on failure.
    bool Parse();
    // Starts the installed game of the kind; false when it is not installed
    // or cannot be started.
    bool StartExternalGame(char kind);
    // The whole external path; false ends the install thread with 0.
    bool Run(char kind);
    // Waits until every started program ended or had the hand-over time,
    // and its command file (when it got one) is gone.
    void WaitHandOvers();

    const ExternalGame& game() const { return game_; }
    // The post-install plug-ins, run once the game or its setup is started.
    std::function<void()> runPostPlugins;

private:
    bool MakeArguments(char kind, std::string* arguments, CommandFile* file, bool* wroteFile);
    // Removes the file (when file.path is set) once the program ended or had
    // the hand-over time.
    void HandOver(std::unique_ptr<plat::Process> process, const CommandFile& file);

    CStarterApp& app_;
    ExternalGame game_;
    std::mutex lock_;
    std::vector<std::thread> handOvers_;
};

}  // namespace pmstart
