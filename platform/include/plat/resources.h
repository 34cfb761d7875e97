// resources: files compiled into a program or library by number, and
// per-language string tables, as FindResource / LoadString give on Windows.
//
// A target gets its resources from the build (cmake/resources.cmake):
//
//     pelmora_add_resources(TARGET FILES 101 pics/logo.png 102 data/list.xml
//                                  STRINGS en strings.en.txt ko strings.ko.txt)
//
// The generated source registers them when the target loads; each belongs to
// the module (program or library) it was compiled into. A string table file
// holds lines "NUMBER TEXT" ('#' starts a comment line; "\n", "\t" and "\\"
// in TEXT are escapes). LoadString looks in the table of the language asked
// for, then in English.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plat::res {

struct Entry {
    uint32_t id;           // file number (0 for a string table)
    const char* language;  // string tables: "en", "ko"...; null for files
    const uint8_t* data;
    size_t size;
};

// Registers a module's entries for its lifetime (used by generated code).
class Registration {
public:
    Registration(const Entry* entries, size_t count);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    const Entry* entries_;
};

// The bytes of file resource `id` of `module` (a loaded program or library
// file; empty: the module that calls). nullopt when there is none.
std::optional<std::span<const uint8_t>> Find(uint32_t id, const std::filesystem::path& module = {});

// String `id` in `language` ("ko", "ko_KR.UTF-8"; empty: the user's, from
// LANGUAGE, LC_ALL, LC_MESSAGES or LANG), falling back to English; from the
// calling module's tables, or `module`'s.
std::optional<std::string> LoadString(uint32_t id, std::string_view language = {},
                                      const std::filesystem::path& module = {});

// The two-letter language of the user ("en" when nothing says otherwise).
std::string UserLanguage();

}  // namespace plat::res
