// SetJournal: what one set's installation changed, so that a roll-back puts
// back what the set replaced and removes what it added: destination files
// (kept as copies in a private folder beneath the download folder),
// registry keys and values written or deleted, registrations made, and
// replacements scheduled for the next restart. Everything a set does beyond
// these (a program it ran) cannot be taken back.
//
// The record of what to take back lives on disk beside the copies
// (".rollback/journal"), each step written and flushed before the change it
// guards, so a run killed while it installs or rolls back a set leaves a
// record the next run finishes (FinishInterruptedRollback) before it sweeps
// anything: the set goes back whole to what it was.
//
// Entries are undone newest first, so a file that was registered after it
// was placed is unregistered before the old file comes back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
    // One line of text and back (for the record on disk); nullopt when the
    // text is not one.
    std::string Serialize() const;
    static std::optional<RegistrySnapshot> Parse(std::string_view text);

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
    // Copies of replaced files and the record go to a folder beneath
    // `downloadFolder`.
    explicit SetJournal(const std::filesystem::path& downloadFolder);
    ~SetJournal();  // drops the copies and the record
    SetJournal(const SetJournal&) = delete;
    SetJournal& operator=(const SetJournal&) = delete;

    // Before the file at `windowsPath` is replaced, made or deleted: a roll-back
    // puts the file there back (registered again with the registration program
    // when `reregister`), or removes what is there when there was none. False
    // when the file could not be kept or its step not recorded; the caller
    // must then leave it alone.
    bool SaveFile(const std::string& windowsPath, bool reregister);
    // Before a registry change.
    void SaveKey(plat::reg::Key root, const std::string& key);
    void SaveValue(plat::reg::Key root, const std::string& key, const std::string& valueName);
    // Before the file at `windowsPath` is registered: a roll-back
    // unregisters it (and withdraws the pre-approval of `classId`).
    void SaveRegistration(const std::string& windowsPath, const std::optional<std::string>& classId);
    // Before the copy `name` in the download folder waits for the next
    // restart: a roll-back removes it, so the scheduled rename finds nothing.
    // `also` undoes what this run keeps in memory of it.
    void SaveScheduled(const std::string& name, std::function<void()> also);

    // Undoes everything, newest first, and forgets it.
    void Rollback();

    // The folder of the copies and the record, beneath a download folder.
    static constexpr char kFolderName[] = ".rollback";
    static constexpr char kRecordName[] = "journal";

private:
    // Writes one step to the record, flushed; false when it could not.
    bool Record(const std::string& line);
    void Push(const std::string& line, std::function<void()> also = {});

    plat::confined::Folder download_;
    plat::confined::Folder copies_;
    std::vector<std::function<void()>> undo_;
    size_t copyCount_ = 0;
    bool recordFailed_ = false;
};

// Finishes what a run killed while it installed or rolled back a set left
// beneath `downloadFolder`: its record is undone, newest step first, and the
// record and its copies are then dropped. True when there was such a record.
bool FinishInterruptedRollback(const std::filesystem::path& downloadFolder);

// Tests end the process at a chosen step to see what a kill leaves behind:
// the hook hears "copy" after each block copied into a destination and
// "undo" before each step of a roll-back. Empty: nothing.
void SetKillPointForTesting(std::function<void(std::string_view step)> hook);
void KillPoint(std::string_view step);

}  // namespace pelmgr
