// The framework update list "solvaneupdate.xml" and where its files go.
//
//   <solvane>
//     <update>
//       <file name="SolvaneUI.dll" folder="$(divuvezfolder)" version="1,0,0,7"
//             self="true" register="true"/>     (folder, version, self, register optional)
//       ...
//     </update>
//   </solvane>
//
// The list comes from a server, so nothing in it may name a place outside
// the framework: "name" must be a plain file name, and "folder", after its
// variables are expanded, must lie in the program's folder or the system
// folder (or below them) without "..". Readers never look past the 32768
// bytes a list may have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace divuvez {

inline constexpr size_t kMaxUpdateListBytes = 32768;
inline constexpr char kUpdateListName[] = "solvaneupdate.xml";
inline constexpr char kProgramFolderVariable[] = "$(divuvezfolder)";
inline constexpr char kSystemFolderVariable[] = "$(systemfolder)";

struct UpdateListFile {
    std::string name;                    // plain file name, also its name in the zip archive
    std::string folder;                  // as written; "$(divuvezfolder)" when absent
    std::optional<std::string> version;  // absent when the entry has none
    bool self = false;                   // the program's own new copy
    bool registerIt = false;             // self-registration after it is in place
};

struct UpdateList {
    std::vector<UpdateListFile> files;  // in list order
};

// Reads a list. kDone, kListParse (not XML, or first element not "solvane"),
// or kListContent ("update" missing, a "file" without a usable "name", or an
// attribute too long for its buffer).
uint32_t ReadUpdateList(std::string_view text, UpdateList* list);

// Whether a name is one plain file name (no folder part, "." or "..").
bool IsPlainFileName(std::string_view name);

// Where a "folder" value points after expansion.
struct FolderPlace {
    enum class Base { kProgram, kSystem };
    Base base = Base::kProgram;
    std::string rest;  // folders below the base, '/'-separated; empty for the base itself
};

// Expands the first "$(divuvezfolder)" to `programDir` and the first
// "$(systemfolder)" to `systemDir` (the system folder's Windows-style name)
// and places the result; nullopt when it lies elsewhere or climbs with "..".
std::optional<FolderPlace> PlaceFolder(std::string_view folder, std::string_view programDir,
                                       std::string_view systemDir);

}  // namespace divuvez
