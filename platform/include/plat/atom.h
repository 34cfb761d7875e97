// atom: global atoms shared by the processes of one user, as GlobalAddAtom
// and its companions on Windows.
//
// A string atom is a number from 0xC000 up standing for a name (compared
// without regard to ASCII case, at most 255 bytes) with a reference count:
// adding an existing name counts it again and gives the same number, deleting
// drops one count and frees the number with the last. "#N" (N decimal, 1 to
// 0xBFFF) is the integer atom N, which is never stored.
//
// The table lives in the runtime folder (plat::RuntimeDir), one file updated
// under a lock and replaced whole, so a process killed mid-update leaves the
// table as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat::atom {

using Atom = uint16_t;

inline constexpr Atom kFirstStringAtom = 0xC000;
inline constexpr size_t kMaxAtomName = 255;

// The atom for `name`, made or counted once more; 0 on failure
// (plat::GetLastError: kInvalidParameter for an empty or too long name or a
// bad "#N", kNotEnoughMemory when the table is full, kAccessDenied when the
// table cannot be used).
Atom GlobalAddAtom(std::string_view name);

// The atom for `name` without counting it; 0 with kFileNotFound when none.
Atom GlobalFindAtom(std::string_view name);

// The name as first added (integer atoms: "#N"); nullopt with
// kInvalidHandle for an unknown atom.
std::optional<std::string> GlobalGetAtomName(Atom atom);

// Drops one count; 0 on success, else the atom (kInvalidHandle), as on Windows.
Atom GlobalDeleteAtom(Atom atom);

// The reference count of a string atom (0 when unknown), for tests.
uint32_t ReferenceCount(Atom atom);

}  // namespace plat::atom
