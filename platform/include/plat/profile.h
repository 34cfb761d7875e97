// profile: INI files read and written with the private-profile rules.
//
// File format: "[section]" lines open a section; "key=value" lines hold
// values. Section and key names compare without regard to ASCII case; blanks
// around names and values are dropped, and one pair of matching quotes ('' or
// "") around a value is removed on reading. Lines starting with ';' or '#',
// and lines without '=', are no entries: reads and enumerations skip them and
// writes keep them as they are. The first of several equal keys counts.
//
// File names: a name without any folder ("game.ini") lives in the Windows
// folder, as on Windows; other names go through plat::ResolvePath, so
// backslash paths and drive letters work.
//
// Concurrency: a write reads, changes and rewrites the file under an
// exclusive flock of the file; a read holds a shared one. A missing file
// reads as empty and is created by the first write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat::profile {

// GetPrivateProfileString:
// - section and key given: copies the value, else `def` (null: "") with its
//   trailing blanks removed. A text longer than size-1 is cut to size-1.
//   Returns the characters copied, without the terminating zero.
// - section given, key null: the section's key names, each zero-terminated,
//   the list ended by a second zero. When the list does not fit, it is cut
//   at a name boundary or inside a name, ends with two zeros, and the result
//   is size-2.
// - section null: the section names, the same way.
// `buffer` may be null only with size 0 (result 0).
uint32_t GetString(const char* section, const char* key, const char* def, char* buffer, uint32_t size,
                   const char* file);

// GetPrivateProfileInt: the value's leading decimal number (an optional
// sign, then digits; a value that starts otherwise reads as 0); `def` when
// the key is missing.
int32_t GetInt(const char* section, const char* key, int32_t def, const char* file);

// How GetInt reads a value's text (as GetString gives it): the one rule, for
// callers that must also know whether the text held a number at all.
struct IntReading {
    int32_t value = 0;     // what GetInt gives: 0 without digits; past 32 bits it wraps
    bool digits = false;   // digits followed the optional sign ("+1", "1 ; note": yes; "abc", "-": no)
    bool exact = false;    // digits, and the number with its sign is `value` (no wrap)
};
IntReading ReadInt(std::string_view text);

// GetPrivateProfileSection: "key=value" lines of a section as a double-zero
// list, cut like the key list. Returns the characters copied.
uint32_t GetSection(const char* section, char* buffer, uint32_t size, const char* file);

// WritePrivateProfileString: sets a value (adds the section at the end and
// the key after the section's last entry when missing); value null deletes
// the key; key null deletes the whole section. False when the file cannot be
// written (plat::GetLastError tells why) or a name holds a line break or
// (sections) a ']'. All three null only asks for a flush: true, as writes are
// never cached.
bool WriteString(const char* section, const char* key, const char* value, const char* file);

// C++ conveniences.
std::string ReadString(const std::string& file, const std::string& section, const std::string& key,
                       const std::string& def = std::string());
std::vector<std::string> SectionNames(const std::string& file);
std::vector<std::string> KeyNames(const std::string& file, const std::string& section);
// Every entry of the section as (key, value), in file order, the values as
// GetString reads them; the file is read once, so a reader of a long section
// does not parse the whole file again for each key.
std::vector<std::pair<std::string, std::string>> SectionEntries(const std::string& file, const std::string& section);

}  // namespace plat::profile
