// CKLArgParser: turns the launch argument into the values the launcher works
// with (game string, game code, member id, script base, service code), reads
// the game's launcher script and binds the portal libraries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "klcore/KLUtil.h"

class LaunchScript;
class KLPortalBinding;

namespace kl {

inline constexpr int kErrEmptyCommandLine = -100;
inline constexpr int kErrMissingKey = -300;       // also: a value or the argument too long
inline constexpr int kErrNoScript = -400;         // also: a local cipher file too large
inline constexpr int kErrTempFolder = -550;

inline constexpr size_t kGameStringMax = 8191;   // characters of a game string
inline constexpr size_t kFieldMax = 259;         // characters of a name, path or URL
inline constexpr size_t kGameStringValueMax = 2047;

// The head every launcher-built game string starts with.
inline constexpr char kGameStringHead[] = "pelmora://://metp://127.0.0.1:7000//go/go;";

// The game string of a portal-form argument (pairs after the first "?").
// False when the result would pass kGameStringMax characters, or a key or
// value its field.
bool BuildGameString(std::string_view argument, std::string* gameString);
// The same behind another head (a game-string head ends in ";").
bool BuildGameString(std::string_view argument, std::string_view head, std::string* gameString);
// The characters behind which an item of a game string or argument starts.
inline constexpr char kItemStarters[] = "&?;/";
// Where the first item of `text` named `key` (without regard to case) and
// followed by `follower` starts, or npos. A key counts only where an item
// starts (the text's start or behind one of kItemStarters), so "k22e" is not
// found inside "k122e".
size_t FindItemKey(std::string_view text, std::string_view key, char follower);
// The value of the first "key:" item of the game string (key without regard
// to case), from the next "=" to the next "&" or the end.
bool FindGameStringValue(std::string_view key, std::string_view gameString, std::string* value);
// The base64-coded value of "key=" in a partner-form argument, decoded.
// False when missing or when the coded value passes 260 characters.
bool FindPartnerValue(std::string_view key, std::string_view argument, std::string* value);
// Base64 with characters outside the alphabet skipped.
std::string DecodeBase64Lenient(std::string_view text);

// Where the launcher's leading options put things.
struct LaunchOptions {
    bool editorMode = false;        // -u
    bool noCommonModules = false;   // -n
    std::string argumentFile;       // -f
    std::string plainScriptFile;    // -p
    std::string cipherScriptFile;   // -c
    std::string argument;           // the first item after the options
    bool hasArgument = false;
};
// Options count only as leading items ("-f", "-p", "-c" take the next item);
// the first other item is the launch argument and ends the options, so a
// "-p" inside a URL is never an option. False when an option lacks its item.
bool SplitLaunchItems(const std::vector<std::string>& items, LaunchOptions* options);

}  // namespace kl

class CKLArgParser : public kl::CPonActionInvoker {
public:
    CKLArgParser();
    ~CKLArgParser() override;
    CKLArgParser(const CKLArgParser&) = delete;
    CKLArgParser& operator=(const CKLArgParser&) = delete;

    // The whole analysis over the program's arguments (argv without the
    // program name). 0, or kErrEmptyCommandLine, kErrMissingKey, kErrNoScript.
    int ParseCommandLine(const std::vector<std::string>& items);
    // The same over one command-line text, split at blanks, tabs and line ends.
    int ParseCommandLine(const char* text);
    int ParseArgument(std::string_view text);
    int ParseLaunchArgument(std::string_view text);
    int ParsePartnerArgument(std::string_view text);
    // Makes "%temp%\drovan" and opens the log there: 7, or -3 / -4.
    int PrepareTempFolder(bool storeLog);
    // Common modules and portal libraries (with the two action events).
    int Initialize();

    // Why ParseCommandLine failed, in words (which key is missing, which
    // file or address could not be read and why); empty after a success.
    const std::string& Failure() const { return failure_; }
    const std::string& GameString() const { return gameString_; }
    const std::string& GameCode() const { return gameCode_; }
    const std::string& MemberId() const { return memberId_; }
    const std::string& ScriptBase() const { return scriptBase_; }
    int ServiceCode() const { return serviceCode_; }
    const std::string& TempFolder() const { return tempFolder_; }
    const std::string& SharedFolder() const { return sharedFolder_; }
    const std::string& BaseFolder() const { return baseFolder_; }
    const std::string& SkinFolder() const { return skinFolder_; }
    const std::string& P2PServer() const { return p2pServer_; }
    bool EditorMode() const { return editorMode_; }
    bool NoCommonModules() const { return noCommonModules_; }
    LaunchScript* Script() const { return script_.get(); }
    KLPortalBinding* Binding() const { return binding_.get(); }

    // Set by the script reader and the frame.
    void SetSharedFolder(std::string folder) { sharedFolder_ = std::move(folder); }
    void SetBaseFolder(std::string folder) { baseFolder_ = std::move(folder); }
    void SetSkinFolder(std::string folder) { skinFolder_ = std::move(folder); }
    void SetFrameWindow(uint32_t hwnd) { frameWindow_ = hwnd; }
    uint32_t FrameWindow() const { return frameWindow_; }

private:
    int ReadScript(const kl::LaunchOptions& options);
    int Fail(int code, std::string why);
    std::string ScriptFileFailure(const std::string& path, const char* what) const;

    bool editorMode_ = false;
    bool noCommonModules_ = false;
    std::string gameString_;
    std::string tempFolder_;
    std::string sharedFolder_;
    std::string baseFolder_;
    std::string skinFolder_;
    std::string gameCode_;
    std::string memberId_;
    std::string scriptBase_;
    int serviceCode_ = 0x101;
    std::unique_ptr<LaunchScript> script_;
    std::unique_ptr<KLPortalBinding> binding_;
    std::string p2pServer_;
    uint32_t frameWindow_ = 0;
    std::string failure_;
};
