// DrovanRpcUsa: helper functions the launcher's scripts call by name (a
// library function with up to seven text arguments and an int result: -1
// missing or failed hard, 0 an error, anything else success).
//
// Window arguments are window handles as decimal text. Replies go to the
// script's window as UWM_RPC_REPLY (1056): wParam the action name, lParam
// the value text (or 0); both live only during the send.
//
// PRWriteRegistry and PRWriteRegistryDWORD never write a trust setting (a
// value naming a host, an address, a program to fetch or run, or a switch of
// the checked fetch; see plat/trustsettings.h), under any spelling of its
// key: such a write is refused, logged on standard error, and answered 1.
//
// Kestrin's configuration is read and written only beneath the game folder
// (the file name never leaves it) and replaced atomically.
//
// What is fetched here to be run (the companion program DrovanBean, the
// launcher script the repair reads its patcher arguments from) comes only
// from the launcher's allowed script hosts (ScriptHosts; https unless
// AllowPlainHttp), and is run only after a complete download. The repair's
// game code is a plain code (letters, digits, "_"), so the script it names
// is a file of the program's own folder or a name on the script host, and
// the script's patcher arguments name lists only on the update hosts. Programs are
// started by full path from argv items, never through a command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "plat/checkedfetch.h"

extern "C" {
// Shows the patch option dialog over the parent window; 3 when it closes.
int ShowPatchOption(const char* parentWindow);
int LaunchBean(const char* gameCode, const char* memberId, const char* serviceCode, const char* scriptBaseUrl);
int CheckQFInstall();
int RecoverClient(const char* patcherFile, const char* replyWindow, const char* gameFolder, const char* scriptBaseUrl,
                  const char* gameCode, const char* serviceCode, const char* modeText);
int ReadCheckInReg(const char* replyWindow, const char* root, const char* key, const char* valueName,
                   const char* action, const char* expected, const char* defaultText);
int ReadCheckInRegDWORD(const char* replyWindow, const char* root, const char* key, const char* valueName,
                        const char* action, const char* defaultText);
int PRReadRegistryDWORD(const char* root, const char* key, const char* valueName);
int PRWriteRegistry(const char* root, const char* key, const char* valueName, const char* value);
int PRWriteRegistryDWORD(const char* root, const char* key, const char* valueName, const char* value);
int RecoverKestrin(const char* programFile, const char* firstArgument, const char* gameFolder,
                   const char* lastArgument);
int SetWindowModeKestrin(const char* configFile, const char* gameFolder, const char* mode);
int GetWindowModeKestrin(const char* configFile, const char* gameFolder);
int SetKestrinOption(const char* programFile, const char* gameFolder);
}

namespace drovan::rpc {

inline constexpr uint32_t UWM_RPC_REPLY = 1056;
inline constexpr int kOpenFailed = -11431;
inline constexpr int kReadFailed = -11529;
inline constexpr int kRegistryOk = 8;
inline constexpr int kStatusNot200 = -12147;
inline constexpr int kFileNotCreated = -31403;
inline constexpr int kNoSession = -12523;
inline constexpr int kUrlNotOpened = -12622;

// The game maker's key of Vantrel under HKCU (a setting of this library).
inline constexpr char kVantrelMakerKey[] = "Software\\Orvanta Games\\vantrel";
inline constexpr char kCompanionName[] = "DrovanBean.exe";

// The version file's "DrovanBean.exe" text, or of a file's stamp.
std::optional<std::string> GetFileVersionText(std::string_view path);
// -10 no readable version, -20 the text does not hold exactly three
// separators, 0 equal, 20 the file's version is lower, 10 higher.
int CompareFileVersion(std::string_view path, std::string_view versionText);

// The launcher script's update/base text as the patcher's middle
// arguments, split into items by the Windows rules: the patch list's URL,
// the archive base URL, the net check address, the registry root and key
// of the installed version, the check method and the check flags. None,
// with the reason in *why (may be null), unless there are exactly these
// seven and both URLs pass `policy` (the one the patcher fetches with).
inline constexpr size_t kBaseItems = 7;
std::optional<std::vector<std::string>> BaseArguments(const std::string& baseText, const plat::fetch::Policy& policy,
                                                      std::string* why);
// The patcher's argv for a repair: the program, reply window, game folder,
// the base items, and the mode text.
std::vector<std::string> RecoverArguments(const std::string& patcherPath, const std::string& replyWindow,
                                          const std::string& gameFolder, const std::vector<std::string>& baseItems,
                                          const std::string& modeText);
// The launcher script's name for an environment (0x100 alpha, 0x200 real,
// 0x300 beta), lower-cased; empty for any other environment.
std::string ScriptUrl(const std::string& base, const std::string& gameCode, int environment);
std::string LocalScriptName(const std::string& gameCode, int environment);

// The declaration that opens an XML text ("<?" up to the first "?>"), or
// "" when the text does not start with one. What follows it on the same
// line belongs to the document, not to the declaration.
std::string_view XmlDeclaration(std::string_view text);

// Always 1 here: there is no Windows Firewall to open.
int AuthorizeFirewallApp(const std::string& programPath, const std::string& name);

// The companion program's path.
std::string CompanionPath();

}  // namespace drovan::rpc

// The library's small document wrapper: the shared XML reader's document
// with a current element and the path of entered elements.
class CRpcXmlDoc {
public:
    // Accepted only when the first element's name is rootName.
    bool ParseText(std::string_view text, const char* rootName);
    bool ParseFile(const std::string& localPath, const char* rootName);
    void GoRoot();
    bool Enter(const char* name);
    // Text of the current element's named child; nullopt when none.
    std::optional<std::string> ChildText(const char* name) const;
    // The current element's "value" attribute (name without regard to case).
    std::optional<std::string> GetValue() const;
    bool SetValue(const char* value);
    // The document as text: `declaration` (empty: none) on a line of its
    // own, then the elements.
    std::string Text(std::string_view declaration) const;

private:
    pugi::xml_document doc_;
    pugi::xml_node root_;
    std::vector<pugi::xml_node> path_;
};
