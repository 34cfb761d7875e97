// The folder an update writes beneath (the game folder), and every write of
// the update made through it: downloads moved in, extraction, time stamps,
// renames, deletes and package replacements. Paths arrive as full texts
// (the lists' '\' form or local); each is taken relative to the folder and
// opened component by component through plat::confined, so no link inside
// the folder is ever followed, whether it points outside the folder or to
// another place inside it. A path outside the folder, or one that passes a
// link, is refused and nothing is written.
//
// Lists may also name the Windows, system, temporary and program-files
// folders by macro; paths beneath those are written the same way, each
// beneath its own folder.
//
// Without an open folder (the standalone patcher and tests that name no game
// folder) each path's own parent folder is trusted as its base, as before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/confined.h"
#include "plat/file.h"

namespace klpatch {

class UpdateFolder {
public:
    // Opens the trusted game folder (no links followed beneath it) and the
    // macro folders.
    bool Open(const std::string& folderText);
    void Close();
    bool IsOpen() const { return !roots_.empty(); }
    const std::string& path() const { return roots_.front().local; }
    // True when the path is one of the folders, or beneath one and no
    // existing component on its way (the last one included) is a link;
    // `why` says what is wrong.
    bool Reachable(std::string_view pathText, std::string* why = nullptr) const;

    plat::confined::Folder OpenFolder(std::string_view pathText, bool create) const;
    plat::File OpenFile(std::string_view pathText, uint32_t access, uint32_t disposition, uint32_t flags = 0) const;
    plat::AtomicReplace BeginReplace(std::string_view pathText) const;
    // Removes a file (a link: the link itself); false when missing or refused.
    bool RemoveFile(std::string_view pathText) const;
    bool Rename(std::string_view from, std::string_view to) const;
    bool SetTimes(std::string_view pathText, const plat::FileTimeNs* access, const plat::FileTimeNs* write) const;
    std::optional<plat::confined::EntryInfo> Stat(std::string_view pathText) const;

private:
    // The base folder and the name beneath it for one path.
    struct Target {
        plat::confined::Folder own;  // the path's parent when no root is open
        const plat::confined::Folder* root = nullptr;
        std::string name;
        const plat::confined::Folder* base() const { return root ? root : &own; }
    };
    std::optional<Target> Locate(std::string_view pathText, bool createParent = false) const;
    struct Root {
        std::string local;
        plat::confined::Folder folder;
    };
    // The folder `pathText` lies beneath (the longest match) and its name
    // there, separators as '/'; null when beneath none.
    const Root* RootOf(std::string_view pathText, std::string* rel) const;
    // The root that is the path itself (a folder the update names as it is), or null.
    const Root* RootItself(std::string_view pathText) const;

    std::vector<Root> roots_;  // the game folder first
};

}  // namespace klpatch
