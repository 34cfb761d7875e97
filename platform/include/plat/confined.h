// confined: files named by outside input (archive members, update lists,
// metainfo files, URLs), opened and made only beneath a base folder.
//
// A name is split at '\' and '/'. It is refused (err::kInvalidName) when it is
// empty, starts with a separator (absolute), holds a drive letter or any ':'
// (a stream name on Windows), a ".." component, an empty
// component (a doubled separator), a NUL or another control character;
// refused with err::kFilenameExcedRange when a component passes 255 bytes or
// the whole name 4,095. "." components are dropped; one trailing separator
// is allowed and names a folder.
//
// Existing components are matched without regard to ASCII case, as
// Windows does: the exact spelling wins, else the first match in byte
// order. Missing components are made as written.
//
// No symbolic link is ever followed, inside or out: every component is
// opened relative to its parent's descriptor with openat2 RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS (openat with O_NOFOLLOW where the kernel lacks it).
// A link met on the way fails with err::kCantResolveFilename. The base folder
// itself is trusted and opened by its path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plat/file.h"
#include "plat/paths.h"

namespace plat::confined {

// Why a name is refused, for callers that report it (and for tests).
enum class NameError {
    kNone,
    kEmpty,          // "" or only separators / "." components
    kAbsolute,       // starts with '\' or '/'
    kDrive,          // "C:..." or any ':'
    kParent,         // a ".." component
    kEmptyComponent, // "a//b"
    kBadCharacter,   // NUL or a control character
    kTooLong,        // a component > 255 bytes or the name > 4,095
};
inline constexpr size_t kMaxComponent = 255;
inline constexpr size_t kMaxName = 4095;

// Splits and checks a name; on success `parts` gets its components (never
// empty, none of them ".", "..", or empty) and `isFolder` whether the name
// ended with a separator.
NameError SplitName(std::string_view name, std::vector<std::string>* parts, bool* isFolder = nullptr);

// Where Open/Create put missing parent folders.
enum Flags : uint32_t {
    kNone = 0,
    kCreateParents = 1,  // make missing folders of the name (mode 0755)
};

struct EntryInfo {
    bool isFolder = false;
    bool isFile = false;
    uint64_t size = 0;
    FileTimeNs writeTime = 0;
};

// Folder listings a Folder keeps while it unpacks (see Folder::KeepListings).
class Listings;

// An open base folder. Move-only; holds one descriptor. One thread at a time.
class Folder {
public:
    Folder() = default;
    ~Folder();
    Folder(Folder&& other) noexcept
        : fd_(other.fd_), path_(std::move(other.path_)), listings_(std::move(other.listings_)) {
        other.fd_ = -1;
    }
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // Opens a trusted local folder as the base; `create` makes it (and its
    // parents) first when missing.
    static Folder Open(const std::filesystem::path& base, bool create = false);
    // The well-known folder (under the state root), created when missing.
    static Folder OpenSpecial(SpecialFolder which);

    bool IsOpen() const { return fd_ >= 0; }
    explicit operator bool() const { return IsOpen(); }
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

    // Opens the file `name` (rawfile access bits and dispositions). Only
    // regular files open: a folder in the name's place fails with
    // err::kDirectory, a device or pipe with err::kAccessDenied.
    File OpenFile(std::string_view name, uint32_t access, uint32_t disposition,
                  uint32_t flags = kNone, uint32_t mode = 0644) const;
    // Starts an atomic replacement of the file `name` (see plat::AtomicReplace);
    // a folder in the name's place makes Commit fail and stays as it was.
    AtomicReplace BeginReplace(std::string_view name, uint32_t flags = kNone, uint32_t mode = 0644) const;
    // Opens (with `create`, makes) the folder `name`, and its parents when
    // `create`, as a new confined base.
    Folder OpenFolder(std::string_view name, bool create) const;
    // Makes the folder `name` with its parents; true when it exists afterwards.
    bool MakeFolders(std::string_view name) const;
    // Removes a file, a symbolic link or an empty folder (the link itself,
    // never its target). err::kFileNotFound when missing.
    bool Remove(std::string_view name) const;
    // Removes a folder with everything in it (links removed, never followed).
    bool RemoveTree(std::string_view name) const;
    // Renames `from` to `to` beneath this base, replacing a file at `to`.
    bool Rename(std::string_view from, std::string_view to, uint32_t flags = kNone) const;
    std::optional<EntryInfo> Stat(std::string_view name) const;
    // The name's local relative path with the existing components in their
    // stored case (missing ones as written); nullopt when refused or when a
    // component on the way is a link or not a folder.
    std::optional<std::string> Resolve(std::string_view name) const;
    // path() / Resolve(name): for messages and for handing to a program. Open
    // through the Folder itself; a path can change under you.
    std::optional<std::filesystem::path> PathOf(std::string_view name) const;

    // From now on, the folders beneath this base are read once for the
    // case-insensitive match of names that are not there as written, and
    // their listings kept, instead of being read again for every such name:
    // an archive of thousands of members unpacked into one folder read it
    // thousands of times. The folders a walk opens stay open for later walks
    // (a few dozen at most). Names made through this Folder, and the Folders
    // opened from it, are added to the listings; a removal or rename through
    // them closes the kept folders. Meant for the length of one extraction:
    // a name another program makes meanwhile in another case is not seen, so
    // a twin of it could be made, and a kept folder that another program
    // moves away is still written into (still without following any link).
    void KeepListings();

private:
    std::string ListingsKey() const;
    explicit Folder(int fd, std::filesystem::path path, std::shared_ptr<Listings> listings = nullptr)
        : fd_(fd), path_(std::move(path)), listings_(std::move(listings)) {}
    int fd_ = -1;
    std::filesystem::path path_;
    std::shared_ptr<Listings> listings_;
};

// An absolute Windows path split at one of the allowed well-known folders:
// "C:\Windows\system32\a.dll" with kSystem allowed gives {kSystem, "a.dll"}.
// The longest matching folder wins; case is ignored; '/' and '\' both
// separate. nullopt when the path is under none of them (callers refuse it).
// Update lists write their macro folders (<WINDOWS>, <SYSTEM>, <TEMP>, the
// program-files folder) this way.
struct Anchored {
    SpecialFolder folder;
    std::string rest;  // still outside input: open it through Folder
};
std::optional<Anchored> AnchorWindowsPath(std::string_view windowsPath,
                                          std::span<const SpecialFolder> allowed);
// The folders update lists may name: Windows, system, temp, program files.
std::span<const SpecialFolder> MacroFolders();

}  // namespace plat::confined
