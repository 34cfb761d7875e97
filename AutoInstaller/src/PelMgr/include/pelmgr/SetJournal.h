// SetJournal: what one set's installation changed, so that a roll-back puts
// back what the set replaced and removes what it added: destination files
// (kept as copies in a private folder beneath the download folder),
// registry keys and values written or deleted, registrations made, and
// replacements scheduled for the next restart. Everything a set does beyond
// these (a program it ran) cannot be taken back.
//
// Entries are undone newest first, so a file that was registered after it
// was placed is unregistered before the old file comes back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plat/confined.h"
#include "plat/registry.h"

namespace pelmgr {

// A registry key (values, subkeys) or one value as it was, put back by
// Restore: a key or value that was not there is deleted again. A key made
// on the way to the value (its missing parents) goes with it.
class RegistrySnapshot {
public:
    static RegistrySnapshot OfKey(plat::reg::Key root, const std::string& key);
    static RegistrySnapshot OfValue(plat::reg::Key root, const std::string& key, const std::string& valueName);
    void Restore() const;

private:
    struct Value {
        std::string name;
        uint32_t type = 0;
        std::vector<uint8_t> data;
    };
    struct Tree {
        std::string name;
        std::vector<Value> values;
        std::vector<Tree> subkeys;
    };
    static bool Read(plat::reg::Key root, const std::string& path, Tree* out, int depth);
    static void Write(plat::reg::Key root, const std::string& path, const Tree& tree);

    plat::reg::Key root_{};
    std::string key_;
    // The first level of key_ that did not exist (empty: all existed).
    std::string created_;
    bool wholeKey_ = false;
    std::optional<Tree> tree_;     // wholeKey_: the key as it was (none: missing)
    std::optional<Value> value_;   // else: the value as it was (none: missing)
    std::string valueName_;
};

class SetJournal {
public:
    // Copies of replaced files go to a folder beneath `downloadFolder`.
    explicit SetJournal(const std::filesystem::path& downloadFolder);
    ~SetJournal();  // drops the copies
    SetJournal(const SetJournal&) = delete;
    SetJournal& operator=(const SetJournal&) = delete;

    // Before the file at `windowsPath` is replaced, made or deleted: a roll-back
    // puts the file there back (registered again with the registration program
    // when `reregister`), or removes what is there when there was none. False
    // when the file could not be kept; the caller must then leave it alone.
    bool SaveFile(const std::string& windowsPath, bool reregister);
    // Before a registry change.
    void SaveKey(plat::reg::Key root, const std::string& key);
    void SaveValue(plat::reg::Key root, const std::string& key, const std::string& valueName);
    // Any other step that can be taken back.
    void Add(std::function<void()> undo);

    // Undoes everything, newest first, and forgets it.
    void Rollback();

    // The folder of the copies, beneath a download folder.
    static constexpr char kFolderName[] = ".rollback";

private:
    plat::confined::Folder download_;
    std::vector<std::function<void()>> undo_;
    size_t copies_ = 0;
};

}  // namespace pelmgr
