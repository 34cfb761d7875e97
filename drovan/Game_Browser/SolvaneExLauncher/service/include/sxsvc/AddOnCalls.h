// Add-on calls of the launch service: xCommands from web pages
// ("xLauncher:<module>:<function>:<parameters>...") and the "run" steps of
// KL2 workflows (a library function or a companion program).
//
// On Windows an xCommand could load any library by name and call any of its
// exports. Here only (module, function) pairs on the allow-list setting
// HKCU "Software\PelDrovan\Solvane" "XCommandAllow" may run (default: the
// exports of the script helper library), and the library is loaded by full
// path from the program's folder. KL2 items, whose documents come through
// the checked fetch, name plain file names that are looked for in the game
// folder and the program's folder; programs start from argv by full path,
// never through the desktop's opener.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sxcore/CExWorkItem.h"

class CxDocument;
namespace plat {
class Module;
}

namespace sx {

inline constexpr char kXCommandAllowValue[] = "XCommandAllow";
// "module:function" pairs separated by ",", ";" or blanks.
extern const char kDefaultXCommandAllow[];

// The fields of an xCommand split at ":"; runs of ":" count as one.
std::vector<std::string> SplitXCommand(const char* xcommand);
// Whether the text begins with "xLauncher" (9 characters) or "ExLauncher"
// (10), without regard to case: the receiver's test before a command runs.
bool HasXCommandPrefix(const char* text);

class CallAllowList {
public:
    // Pairs "module:function"; modules compare without regard to case,
    // functions exactly. An entry that is not such a pair is skipped.
    explicit CallAllowList(const std::string& text);
    // The setting (default kDefaultXCommandAllow).
    static CallAllowList FromSettings();
    bool Allowed(const std::string& module, const std::string& function) const;

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

// A plain file name ("X.dll", no folder, no ".."): true.
bool IsPlainFileName(const std::string& name);

// Runs library calls and keeps the libraries loaded until it is destroyed
// (items run again reuse them). Any thread; calls may run at once.
class AddOnRunner {
public:
    // folders: where plain library names are looked for, in order (empty:
    // the program's folder only).
    AddOnRunner(CxDocument* document, std::vector<std::filesystem::path> folders = {});
    ~AddOnRunner();
    AddOnRunner(const AddOnRunner&) = delete;
    AddOnRunner& operator=(const AddOnRunner&) = delete;

    // The parameters with variables replaced ("$GAMEID=<id>$(...)" switches
    // the item's game), as the call will see them.
    static std::vector<std::string> ReplaceValue(CExWorkItem& item, CxDocument* document);

    // The call of the item: the function's int result; 0 when the library is
    // refused or cannot be loaded; -1 when the function is missing. The
    // function always gets the contract's seven text slots, those without a
    // parameter as empty texts.
    int ExecuteCommand(CExWorkItem& item, const std::vector<std::filesystem::path>& folders);
    int ExecuteCommand(CExWorkItem& item) { return ExecuteCommand(item, folders_); }
    // Where xCommand libraries are looked for (default: the program's folder).
    void SetFolders(std::vector<std::filesystem::path> folders) { folders_ = std::move(folders); }

    // Where a plain library name is found among the folders; empty when
    // refused or missing.
    static std::filesystem::path ResolveLibrary(const std::string& module,
                                                const std::vector<std::filesystem::path>& folders);

private:
    plat::Module* Load(const std::filesystem::path& path);

    CxDocument* document_;
    std::vector<std::filesystem::path> folders_;
    std::mutex lock_;
    std::map<std::string, plat::Module*> libraries_;
};

}  // namespace sx
