// Script calls: the `run` elements of a launcher script (under rpc/<group>
// and under a frame button) as work items of four types: a program ("exe"),
// a library function ("dll"), a frame button switch ("button") and a
// built-in action ("inside").
//
// Programs and libraries are taken only from the game folder, the
// launcher's base folder or the shared download folder, by full path:
// a bare name is looked for in those folders, a path must lie inside one.
// Programs start from argv (no shell): the argument text is split by the
// Windows rules.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "klapp/LauncherHost.h"

class CKLArgParser;
namespace plat {
class Module;
}

namespace kl {

inline constexpr size_t kMaxRpcParams = 7;

struct WorkItem {
    std::string type;        // "exe", "dll", "button", "inside" (lower case)
    bool wait = false;       // "w"
    bool messageBox = false; // "m"
    bool terminate = false;  // "t"
    std::string target;      // library, program, button caption or action
    std::vector<std::string> params;  // "dll", after variable expansion
    std::string function;    // "dll"
    std::string argument;    // "exe", as written
    std::string folder;      // "exe", after variable expansion
    std::string buttonAction;
    std::string actionParam;
    plat::Module* library = nullptr;
    int result = 0;          // "dll": the function's result once called
};

class ScriptCalls {
public:
    ScriptCalls(CKLArgParser* parser, ILauncherHost* host);
    ~ScriptCalls();  // waits for library calls still running, frees the libraries
    ScriptCalls(const ScriptCalls&) = delete;
    ScriptCalls& operator=(const ScriptCalls&) = delete;

    // Runs every `run` of rpc/<group>, in order; 0 when the group is missing.
    int RunRpcGroup(const std::string& group);
    // Runs the first `run` of every ui/buttons/button whose text equals the
    // caption without regard to case.
    void RunButtonAction(const std::string& caption);

    // Reads the current `run` element of the cursor into an item; none when
    // the element is refused (no type, unknown type, too many parameters).
    std::unique_ptr<WorkItem> BuildRpcItem();
    void RunRpcItem(WorkItem* item);

    // Where a program or library of a script may come from; empty when the
    // name is refused or not found.
    std::string ResolveProgram(const std::string& target) const;
    std::string ResolveLibrary(const std::string& target) const;

    // Waits for the library calls running on their own threads (tests).
    void WaitForCalls();

private:
    void RunLibraryItem(WorkItem* item);
    void CallLibrary(WorkItem* item);
    void RunProgramItem(WorkItem* item);
    void RunButtonItem(WorkItem* item);
    void RunInsideItem(WorkItem* item);
    std::vector<std::filesystem::path> AllowedFolders() const;

    CKLArgParser* parser_;
    ILauncherHost* host_;
    std::mutex lock_;                             // script cursor, items, threads
    std::vector<std::unique_ptr<WorkItem>> items_;  // every item run, kept to the end
    std::vector<std::thread> threads_;
};

}  // namespace kl
