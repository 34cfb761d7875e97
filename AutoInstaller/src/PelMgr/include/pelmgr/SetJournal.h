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
// anything: the set goes back whole to what it was. The journal's writer
// holds the download folder's RunLock while the record exists, and a record
// is finished only under that lock: never while its writer lives.
//
// Copies are never dropped unread: a copy whose put-back failed, and every
// copy of a record that does not read whole, stay in a folder of their own
// (".rollback-kept-<date>-<time>" in the download folder), which no run
// removes, with a list of the file each copy was taken from; the run names
// the folder, and later runs go on.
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

#include "pelmgr/RunLock.h"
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
    // `downloadFolder`. The journal takes the folder's RunLock (shared with
    // the run's own); without it (another process holds it) nothing can be
    // kept, so every SaveFile fails. A record an earlier run left there is
    // finished first.
    explicit SetJournal(const std::filesystem::path& downloadFolder);
    ~SetJournal();  // drops the copies and the record, unless Rollback kept them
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
    // Before a new file is made at `windowsPath` (beside its destination) to
    // wait there for the next restart: a roll-back removes it, so the
    // scheduled rename finds nothing. `also` undoes what this run keeps in
    // memory of it. False when the step could not be recorded; the caller
    // must then not make the file.
    bool SaveScheduled(const std::string& windowsPath, std::function<void()> also);

    // Undoes everything, newest first, and forgets it. "" when everything
    // went back; else what could not be put back and where its copy is kept
    // (the copies and the record then stay, moved aside, and are named).
    std::string Rollback();

    // The folder of the copies and the record, beneath a download folder.
    static constexpr char kFolderName[] = ".rollback";
    static constexpr char kRecordName[] = "journal";
    // Copies kept for a person: kKeptPrefix, the date and the time. Beside
    // them kKeptIndexName names, one line each, the file each copy was taken
    // from ("<copy> TAB <Windows path> TAB <local path>"), as far as the
    // record reads, for the person who puts them back by hand.
    static constexpr char kKeptPrefix[] = ".rollback-kept-";
    static constexpr char kKeptIndexName[] = "copies.txt";
    // A record that is dropped is first renamed to this, in one step, so a
    // kill while its copies are removed never leaves a part of it that
    // reads as a damaged record; the next run removes what is left.
    static constexpr char kDroppedName[] = ".rollback~drop";

private:
    // Writes one step to the record, flushed; false when it could not.
    bool Record(const std::string& line);
    void Push(const std::string& line, std::function<void()> also = {});

    RunLock lock_;
    plat::confined::Folder download_;
    plat::confined::Folder copies_;
    std::vector<std::function<void()>> undo_;
    std::vector<std::string> failed_;  // what a roll-back could not put back
    size_t copyCount_ = 0;
};

// What FinishInterruptedRollback found and did.
struct FinishResult {
    enum class State {
        kNothing,   // no record was left
        kFinished,  // the record was undone and dropped with its copies
        kKept,      // the record does not read whole, or a file could not be
                    // put back: the copies are kept and `problem` names them
        kLocked,    // the folder's RunLock could not be taken: nothing touched
    };
    State state = State::kNothing;
    std::string problem;  // kKept, kLocked: what, why and where the copies are
};

// Finishes what a run killed while it installed or rolled back a set left
// beneath `downloadFolder`, under the folder's RunLock (never while another
// process holds it): a record that reads whole is undone, newest step first,
// and dropped with its copies. A record that does not read whole (cut short,
// overwritten, a step that cannot be read, copies it does not name) is not
// acted on: it and every copy are kept, and the result says what could not
// be read and where they are.
FinishResult FinishInterruptedRollback(const std::filesystem::path& downloadFolder);

// Takes `downloadFolder`'s RunLock for a finishing step; when it cannot be
// taken, `result` becomes kLocked with what holds it or why it failed.
RunLock TakeLockToFinish(const std::filesystem::path& downloadFolder, FinishResult* result);

// Tests end the process at a chosen step to see what a kill leaves behind:
// the hook hears "copy" after each block copied into a destination, "undo"
// before each step of a roll-back and "drop" while a record that is done
// with is removed. Empty: nothing.
void SetKillPointForTesting(std::function<void(std::string_view step)> hook);
void KillPoint(std::string_view step);

}  // namespace pelmgr
