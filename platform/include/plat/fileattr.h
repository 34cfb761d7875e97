// fileattr: the read-only and hidden attributes of files, as
// GetFileAttributes / SetFileAttributes report and change them.
//
// Read-only is the absence of every write permission bit: setting it clears
// them, clearing it gives the owner write permission back. Hidden is the
// extended attribute "user.pelmora.hidden" (a file whose name starts with
// "." counts as hidden too, as desktops hide it); a file system without user
// extended attributes cannot hide a file (kNotSupported).
#pragma once

#include <cstdint>
#include <string_view>

namespace plat {

// Attribute bits with their Windows numbers.
inline constexpr uint32_t kAttrReadOnly = 0x1;     // FILE_ATTRIBUTE_READONLY
inline constexpr uint32_t kAttrHidden = 0x2;       // FILE_ATTRIBUTE_HIDDEN
inline constexpr uint32_t kAttrDirectory = 0x10;   // FILE_ATTRIBUTE_DIRECTORY
inline constexpr uint32_t kAttrArchive = 0x20;     // FILE_ATTRIBUTE_ARCHIVE
inline constexpr uint32_t kAttrNormal = 0x80;      // FILE_ATTRIBUTE_NORMAL
inline constexpr uint32_t kInvalidAttributes = 0xFFFFFFFFu;  // INVALID_FILE_ATTRIBUTES

// The attributes of a file or folder (Windows-style or local path). A file
// with none of read-only and hidden reports kAttrArchive (files) or just
// kAttrDirectory (folders). kInvalidAttributes with kFileNotFound when missing.
uint32_t GetFileAttributes(std::string_view path);

// Sets read-only and hidden as given (other bits are ignored). False with
// kFileNotFound, kAccessDenied or kNotSupported (hidden without extended
// attributes).
bool SetFileAttributes(std::string_view path, uint32_t attributes);

}  // namespace plat
