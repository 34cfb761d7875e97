// registry: a machine-wide tree of keys and typed values, shared by every
// process of the state root.
//
// Keys live under the roots HKEY_CLASSES_ROOT, HKEY_CURRENT_USER,
// HKEY_LOCAL_MACHINE, HKEY_USERS and HKEY_CURRENT_CONFIG (separate trees; the
// classes root is not a merged view). Key and value names are compared
// without regard to ASCII case and keep the case they were created with.
// Paths of subkeys separate their names with "\"; empty names between
// separators are skipped.
//
// The functions follow the Windows registry calls so code written against
// them ports directly: they return Windows error numbers (plat::err::k...):
// kSuccess, kFileNotFound (no such key or value), kMoreData (buffer too
// small, the size out-parameter then holds the size needed), kNoMoreItems
// (enumeration index past the end), kInvalidHandle, kInvalidParameter,
// kAccessDenied (deleting a key that still has subkeys), kKeyDeleted (the
// key behind a handle was deleted), kCantOpenRegistry (the store could not
// be opened).
//
// Storage: SQLite in WAL mode at <state root>/registry.db with a busy
// time-out, so several processes read and write it safely; every write is
// one transaction. Handles are process-local numbers; every function may be
// called from any thread.
//
// HKLM with a system root (plat::SystemRoot): two layers. Reads look at the
// user's own HKLM (in the state root) first, then at the machine layer,
// <system root>/registry.db; enumerations show both, the user's entries
// hiding machine entries of the same name. A write goes to the machine layer
// when the process may write that file (root) and to the user's layer
// otherwise, as Windows virtualises the registry writes of programs without
// administrator rights. Deletes reach the layers the process may write; a
// key or value only in a machine layer it may not write gives kAccessDenied.
// Without a system root HKLM is one tree in the state root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plat/errors.h"

namespace plat::reg {

// Error numbers besides those in plat/errors.h.
inline constexpr uint32_t kKeyDeleted = 1018;        // ERROR_KEY_DELETED
inline constexpr uint32_t kCantOpenRegistry = 1009;  // ERROR_BADDB

// Value types, with their Windows numbers (stored as such).
inline constexpr uint32_t kNone = 0;        // REG_NONE
inline constexpr uint32_t kString = 1;      // REG_SZ
inline constexpr uint32_t kExpandString = 2;  // REG_EXPAND_SZ
inline constexpr uint32_t kBinary = 3;      // REG_BINARY
inline constexpr uint32_t kDword = 4;       // REG_DWORD (little-endian)
inline constexpr uint32_t kMultiString = 7;  // REG_MULTI_SZ
inline constexpr uint32_t kQword = 11;      // REG_QWORD (little-endian)

// Dispositions reported by CreateKey.
inline constexpr uint32_t kCreatedNewKey = 1;
inline constexpr uint32_t kOpenedExistingKey = 2;

// Longest key or value name, in bytes.
inline constexpr size_t kMaxNameLength = 255;

// A key handle. The five roots are predefined and never need closing.
enum class Key : uint32_t {};
inline constexpr Key kClassesRoot{0x80000000u};
inline constexpr Key kCurrentUser{0x80000001u};
inline constexpr Key kLocalMachine{0x80000002u};
inline constexpr Key kUsers{0x80000003u};
inline constexpr Key kCurrentConfig{0x80000005u};

// "HKEY_CURRENT_USER" / "HKCU" and the other root names, compared without
// regard to case; nullopt for any other name.
std::optional<Key> RootFromName(const std::string& name);

// Opens `subKey` under `parent`, creating every missing level. `disposition`
// (may be null) says whether the last level was made. An empty subKey opens
// a new handle to `parent` itself.
uint32_t CreateKey(Key parent, const char* subKey, Key* out, uint32_t* disposition = nullptr);

// Opens an existing key; kFileNotFound when any level is missing.
uint32_t OpenKey(Key parent, const char* subKey, Key* out);

// Releases a handle (roots: no-op). kInvalidHandle for an unknown handle.
uint32_t CloseKey(Key key);

// Reads a value (name null or "" is the default value). With data null only
// the type and size are reported. `size` is in bytes, in: buffer size, out:
// bytes of the value. A string value stored without a terminating zero gets
// one written after its bytes when the buffer has room (not counted in size).
uint32_t QueryValue(Key key, const char* name, uint32_t* type, uint8_t* data, uint32_t* size);

// Writes a value, replacing one of the same name (which keeps its place in
// the enumeration order). The bytes are stored as given.
uint32_t SetValue(Key key, const char* name, uint32_t type, const uint8_t* data, uint32_t size);

uint32_t DeleteValue(Key key, const char* name);

// Deletes a key that has no subkeys (kAccessDenied otherwise).
uint32_t DeleteKey(Key parent, const char* subKey);

// Deletes a key with all its subkeys and values. With subKey null or "" it
// deletes everything below `key` but keeps the key itself (as RegDeleteTree).
uint32_t DeleteTree(Key parent, const char* subKey);

// Copies the values and subkeys of parent\subKey (subKey null or "": parent
// itself) into `dest`, merging with what is there: values of the same name
// are replaced, subkeys of the same name are merged (as RegCopyTree). A
// destination inside the source copies only what the source held before.
uint32_t CopyTree(Key parent, const char* subKey, Key dest);

// Enumerates subkeys, in name order without regard to case. `nameSize` in
// characters, in: buffer size with the terminating zero; out: length without
// it. kMoreData when the name does not fit; kNoMoreItems past the end.
uint32_t EnumKey(Key key, uint32_t index, char* name, uint32_t* nameSize);

// Enumerates values in the order they were first written. Name and data
// sizes as in EnumKey and QueryValue; type, data and dataSize may be null.
uint32_t EnumValue(Key key, uint32_t index, char* name, uint32_t* nameSize, uint32_t* type, uint8_t* data,
                  uint32_t* dataSize);

// Counts and the longest subkey name, value name (characters) and value
// (bytes). Any out-parameter may be null.
uint32_t QueryInfoKey(Key key, uint32_t* subKeys, uint32_t* values, uint32_t* maxSubKeyLen = nullptr,
                     uint32_t* maxValueNameLen = nullptr, uint32_t* maxValueLen = nullptr);

// Conveniences over the calls above (a root, a subkey path, a value name).
// Strings are stored with their terminating zero, as Windows programs do;
// reads drop trailing zeros.
std::optional<std::string> GetString(Key root, const std::string& subKey, const std::string& name);
std::optional<uint32_t> GetDword(Key root, const std::string& subKey, const std::string& name);
std::optional<uint64_t> GetQword(Key root, const std::string& subKey, const std::string& name);
std::optional<std::vector<uint8_t>> GetBinary(Key root, const std::string& subKey, const std::string& name,
                                              uint32_t* type = nullptr);
uint32_t SetString(Key root, const std::string& subKey, const std::string& name, const std::string& value,
                  uint32_t type = kString);
uint32_t SetDword(Key root, const std::string& subKey, const std::string& name, uint32_t value);
uint32_t SetQword(Key root, const std::string& subKey, const std::string& name, uint64_t value);
uint32_t SetBinary(Key root, const std::string& subKey, const std::string& name, const std::vector<uint8_t>& value,
                  uint32_t type = kBinary);

// The registry file of the current state root.
std::string DatabasePath();

// Why the calling thread's last call that gave kCantOpenRegistry could not
// open the registry file, naming the file and the cause ("cannot open the
// registry /x/registry.db: attempt to write a readonly database"); "" once
// a call of the thread has opened it.
std::string LastStoreFailure();

// The machine layer of HKLM; empty without a system root.
std::string SystemDatabasePath();

}  // namespace plat::reg
