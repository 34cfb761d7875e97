// CxDocument: the launch service's main document. It knows the site and
// environment the service runs for, the signed-in user, where the KL2
// documents live, which games exist and which is current, how the service
// was started (web link or desktop) and what the launcher is doing. It reads
// the local main document "exlauncher.main.xml", fetches the environment's
// main KL2 document and each listed game's KL2, and parses the runtime's
// command line. It also expands the variables of KL2 texts and keeps the
// user's settings (download folder, peer-to-peer switch, play history).
//
// KL2 documents are fetched through the checked fetch of the game browser's
// host list (ExHelpers.h); a "kl2formain" override may also name a local file.
//
// Threads: start-up runs on the service thread; afterwards the launch
// thread changes the current game, user, state and played games while the
// message thread reads them. Those are kept under one lock and handed out
// as copies.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "drovan/xml/CKLXMLWrapper.h"

class CObjectGame;

class CxDocument {
public:
    // Results.
    static constexpr int kDone = 4096;
    static constexpr int kErrMainDocument = 32;
    static constexpr int kKL2Loaded = 1;
    static constexpr int kErrNoEnvironment = -401;
    static constexpr int kErrNotFetched = -402;
    static constexpr int kErrNotParsed = -404;
    static constexpr int kErrNoGameCode = -300;
    static constexpr int kNoSuchGame = 1;
    static constexpr int kErrNoFolder = 112;  // also: a p2p value other than "on"/"off"

    // Service code parts.
    static constexpr int kSiteMask = 0xFF;
    static constexpr int kEnvironmentMask = 0xF00;
    static constexpr int kAlpha = 0x100, kReal = 0x200, kBeta = 0x300, kDev = 0x400;
    static constexpr int kSiteKindFirst = 0x10000;

    // Launcher states.
    enum State { kIdle = 1, kLaunchStarted = 2, kInstalling = 3, kUpdating = 4, kGameStarted = 5, kClosing = 6 };

    static constexpr char kMainDocumentName[] = "exlauncher.main.xml";
    // Registry of the user's settings and of the KL2 servers.
    static constexpr char kSettingsKey[] = "Software\\PelDrovan\\Solvane";
    static constexpr char kDownloadKey[] = "Software\\PelDrovan\\DrovanBean";
    // The KL2 servers are settings under kSettingsKey (scheme and host, no
    // path), with these defaults.
    static constexpr char kTestServerValue[] = "KL2TestServer";
    static constexpr char kAlphaServerValue[] = "KL2AlphaServer";
    static constexpr char kCdnServerValue[] = "KL2CdnServer";
    static constexpr char kDefaultTestServer[] = "https://kl2test.pelmora.com";
    static constexpr char kDefaultAlphaServer[] = "https://alpha.ozzo.com";
    static constexpr char kDefaultCdnServer[] = "https://cdn.ozzo.com";

    CxDocument();
    virtual ~CxDocument();
    CxDocument(const CxDocument&) = delete;
    CxDocument& operator=(const CxDocument&) = delete;

    // --- Main document and KL2 loading ---------------------------------
    // Reads the main document (default: "exlauncher.main.xml" in the current
    // folder). kDone, or kErrMainDocument when it is missing, unparsable or
    // lacks "exlauncher" or a "sitecode" attribute.
    int LoadMainXML(const char* path = kMainDocumentName);
    // kKL2Loaded, kErrNoEnvironment, kErrNotFetched, kErrNotParsed.
    int LoadPlainKL2ForMain();
    // Reads the main KL2 text and loads every listed game's KL2: kKL2Loaded
    // (whatever number of games loaded) or kErrNotParsed.
    int SetKL2ForMain(const char* text);
    // Fetches and reads one game's KL2: kDone, kErrNoEnvironment,
    // kErrNotFetched, or kErrNotParsed when the answer is no KL2 (an error
    // page served with 200): such a game would have nothing to install or
    // update and pass for up to date, so it is left out as an unfetched one.
    int LoadPlainKL2(CObjectGame* game);
    // The KL2 base URL from the service code (site 1: the test server's
    // "/cdn/alpha"; site 2: the alpha or CDN server's game path).
    void SetKL2BaseURL();
    // The runtime's command line: web mode with the "pelmora://" argument,
    // desktop mode (with "redirect:"), and an environment switch that ends
    // the line. A line longer than 4095 characters is ignored. Returns kDone.
    int ParseCommandLine(const char* commandLine);
    // Hands out the "pelmora://" argument of the command line once; false
    // (out untouched) when there is none.
    bool GetFirstGameStringAndDelete(std::string* out);
    // Sets each part only while its bits are zero; names compared exactly.
    void SetServiceCode(const char* environment, const char* nation, const char* site);

    // --- Games -----------------------------------------------------------
    // Null or empty id: the current game; else the first game whose id
    // equals the lower-cased id.
    CObjectGame* GetObjectGame(const char* gameId) const;
    // kDone, or kNoSuchGame (no current game then).
    int SetCurrentGame(const char* gameId);
    CObjectGame* CurrentGame() const;
    // "id;" of every installed game in list order (at most 259 characters).
    void GetInstalledGames(std::string* out) const;
    // Stores the game string of a launch argument in the game it names:
    // kDone (also when no such game exists) or kErrNoGameCode.
    int SetGamestringtoLauncher(const char* argument);
    // The game takes ownership; for readers that build games themselves.
    void AddGame(std::unique_ptr<CObjectGame> game);
    size_t GameCount() const { return games_.size(); }
    CObjectGame* GameAt(size_t index) const { return games_[index].get(); }

    // --- State -------------------------------------------------------------
    void SetUserID(const char* userId);
    std::string UserID() const;
    void SetStateLauncher(int state);
    int StateLauncher() const;
    void SetCancel(int flag);
    int Cancel() const;
    void SetJoinDate(const char* date);
    std::string JoinDate() const;
    void SetUpdateWindow(uint32_t hwnd) { updateWindow_ = hwnd; }
    void SetPatcherMessageWindow(uint32_t hwnd) { patcherWindow_ = hwnd; }

    int ServiceCode() const { return serviceCode_; }
    int Site() const { return serviceCode_ & kSiteMask; }
    int Environment() const { return serviceCode_ & kEnvironmentMask; }
    int LaunchMode() const { return launchMode_; }  // 1 desktop, 0 web
    void SetLaunchMode(int mode) { launchMode_ = mode; }
    const std::string& KL2BaseURL() const { return kl2BaseUrl_; }
    const std::string& GatewayURL() const { return gatewayUrl_; }
    const std::string& NavigateURL() const { return navigateUrl_; }
    const std::string& MainKL2Override() const { return mainKl2Override_; }

    // --- Variables and settings -------------------------------------------
    // Replaces the first occurrence of each variable ("$(xhwnd)" ... "$(model)",
    // in their fixed order) in source with its value for the game (null or
    // empty id: the current game). 0; -1 with an empty *out when the result
    // would not fit outSize bytes with its terminator, or a text behind a
    // variable passes 1023 characters.
    int ConvertInternalValue(const char* gameId, std::string* out, const char* source, size_t outSize);
    // The same for a given game (null: no game values), for a game that
    // expands its own texts.
    int ConvertInternalValueFor(const CObjectGame* game, std::string* out, const char* source, size_t outSize);
    // HKLM "Software\PelDrovan\DrovanBean" "Folder"; when missing, made for
    // the site ("%appdata%\ozzogame" on site 2, created) and stored.
    void GetDownloadBase(std::string* out) const;
    // kDone, or kErrNoFolder when the folder does not exist. A page passes
    // the path: a folder on the drives, or a host folder the local user
    // picked in the folder dialog, in this run or an earlier one, given
    // exactly as the dialog answered it (plat::ChosenFolder); any other host
    // path (a text starting with "/") is refused.
    int SetDownloadBase(const char* path) const;
    // The local folder of the stored download base, checked as
    // SetDownloadBase checks it (a page may have written the value); an
    // empty path with the reason in *why when it is refused. *unpicked
    // (when given) tells a host path that no pick made: the user must pick
    // the folder again.
    std::filesystem::path DownloadBaseFolder(std::string* why, bool* unpicked = nullptr) const;
    // "on" or "off" only: kDone, else kErrNoFolder.
    static int SetP2P(const char* value);
    // The stored "p2p"; "on" when missing.
    static std::string GetP2P();
    // 1 when the game has been started on this machine.
    static int IsFirstPlay(const char* gameId);
    int IsPlayedGame(const char* gameId) const;
    void AddPlayedGame(const char* gameId);
    // "id;" of every game with a play time, latest first (at most 511 characters).
    static void GetPlayOrder(std::string* out);

    // A folder a document names for the game (a module list's or a KL2's
    // folder text): beneath the launcher's own folder when the text starts
    // with "$(launcherbase)" or "$(drovanbase)"; beneath the download folder
    // as installers find it (DownloadBaseFolder) when it starts with
    // "$(downloadbase)" and that is a host folder the user picked; else an
    // outside path on the drives (never a host folder, never above a
    // drive's root). The local folder, or an empty path with the reason in
    // *why.
    std::filesystem::path ResolveDocumentFolder(const char* gameId, const std::string& text, std::string* why);

    // Folder and version of the host program (read once; any thread).
    std::string HostFolder();
    std::string HostVersion();

private:
    std::optional<std::string> VariableValue(int index, const CObjectGame* game);
    std::string ReadServer(const char* value, const char* fallback) const;

    mutable std::mutex lock_;  // current game, user, join date, state, cancel, played games
    int launchMode_ = 1;
    CObjectGame* currentGame_ = nullptr;
    CKLXMLWrapper xml_;
    std::string kl2BaseUrl_;
    std::string gatewayUrl_;
    std::string navigateUrl_;
    std::unique_ptr<std::string> firstGameString_;
    int serviceCode_ = 0;
    std::string userId_;
    std::string joinDate_;
    std::once_flag hostOnce_;
    std::string hostVersion_;  // written once under hostOnce_
    std::string hostFolder_;   // written once under hostOnce_
    uint32_t updateWindow_ = 0;
    uint32_t patcherWindow_ = 0;
    std::vector<std::unique_ptr<CObjectGame>> games_;
    std::vector<std::string> playedGames_;
    int cancel_ = 0;
    int state_ = kIdle;
    std::string mainKl2Override_;
};
