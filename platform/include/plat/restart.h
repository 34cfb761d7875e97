// restart: renames and deletes that wait for the next restart, and asking
// for one.
//
// A scheduled entry is appended, whole and synced, to a list file:
// - <system root>/pending-renames, the boot list, when the process runs as
//   root with a system root. It must be a regular file owned by root with
//   mode 0600; any other is refused, both for appending and for applying.
//   The boot service `pending_renames` applies it when the machine starts.
// - <state root>/pending-renames otherwise, the user's list (a regular file
//   of the user, writable by nobody else), applied by the user's next
//   setup-manager run (ApplyList on UserListPath()).
//
// List format, one record a line:
//   "R" TAB from TAB to TAB check LF      rename (replacing `to`)
//   "D" TAB from TAB check LF             delete
// Paths are absolute local paths with "%", TAB, CR and LF written as %25,
// %09, %0D, %0A; `check` is 16 lower-case hex digits of the 64-bit FNV-1a
// hash over the bytes of the line before its last TAB, with this layer's
// offset basis 1469598103934665603 (not the published 14695981039346656037:
// lists already written carry checks made with it, so it stays). A record that is torn (a writer
// killed mid-append) or damaged fails its check and is skipped; the reader
// never guesses at a path.
//
// Entries are applied in order beneath "/" through plat::confined: no
// symbolic link on either path is followed, so a link planted in a folder
// on the way makes that entry fail rather than act elsewhere. A rename whose
// two paths lie on different file systems is made by copying the file whole
// beside `to` (on its file system, under a working name), renaming that over
// `to` and then removing `from`. An entry that fails stays in the list, to
// be tried again, unless there is nothing left to apply (its `from` is gone,
// as a roll-back leaves it); each failure is reported with why.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::restart {

struct Entry {
    std::string from;  // absolute local path
    std::string to;    // absolute local path; empty: delete `from`
    bool operator==(const Entry&) const = default;
};

// One record of the list format, with its line feed.
std::string FormatEntry(const Entry& entry);

// The complete, checked records of a list's bytes, in order.
std::vector<Entry> ParseList(std::string_view bytes);

// <system root>/pending-renames; empty without a system root.
std::filesystem::path BootListPath();
// <state root>/pending-renames.
std::filesystem::path UserListPath();
// The list this process appends to (see above).
std::filesystem::path ListPath();

// Schedules renaming `from` to `to` (nullopt: deleting `from`) at the next
// restart, as MoveFileEx with MOVEFILE_DELAY_UNTIL_REBOOT does. Windows-style
// and local paths are resolved (plat::ResolvePath). False with
// plat::GetLastError set: kInvalidParameter (a path that does not resolve),
// kAccessDenied (a list that is refused or cannot be written).
bool ScheduleAtRestart(std::string_view from, std::optional<std::string_view> to);

// Appends one entry to `list` (made 0600 when missing), syncing it. `boot`:
// the list must also be root's; only root appends to it.
bool AppendEntry(const std::filesystem::path& list, const Entry& entry, bool boot);

struct ApplyFailure {
    Entry entry;
    std::string why;  // "it is gone", or the system's reason
    bool kept = true;  // it stays in the list (false: nothing is left to apply)
};

struct ApplyResult {
    size_t applied = 0;
    size_t failed = 0;
    std::vector<ApplyFailure> failures;  // in list order, `failed` of them
};

// Applies the entries of `list` in order; the list then holds only the
// failed entries that are kept (see above). nullopt (with
// kAccessDenied) when the list is refused: for `boot`, not a regular file of
// root with mode 0600; else not a regular file of ours that only we may
// write. A missing list applies nothing.
std::optional<ApplyResult> ApplyList(const std::filesystem::path& list, bool boot);

// Asks for the machine to restart: calls the restart hook. The default hook
// runs "systemctl reboot" when the process is root and fails with
// kAccessDenied otherwise. Tests install a hook that records the call.
bool RequestRestart();
void SetRestartHook(std::function<bool()> hook);  // empty: the default

}  // namespace plat::restart
