// The update list (".qiv") and its reader.
//
//   prjname Game            header: up to six key lines ("prjname", "pubdate",
//   pubdate 080101-120000   "tchksum", "tfileno", "tzipsize", "daylightsaving",
//   ...                     "downloadurl"; keys compared in lower case)
//   [INSTALL]               a section line moves on: 0 -> 1 -> 2 -> 3 (stays 3)
//   /data                   folder line; "<WINDOWS>", "<SYSTEM>", "<TEMP>" macros
//   a.dat,12345,2048,1024,080101-120000
//                           entry: name, digest, size, archive size, date
//   ! comment
//
// Sections 0 and 2 hold full folders (entries with all fields), 1 and 3 name
// folders (names alone). Fields end at tab, CR, LF or comma (and a blank,
// except in names); a field counts only when a separator follows it, so a
// last line without its line break loses its last field.
//
// The reader never fails on a line: unknown keys and macros are ignored,
// entries with an empty date are dropped, entries before the first folder of
// a section are dropped, and folder texts or names of 100 characters or more
// (which did not fit their fields on Windows) are refused. Nothing here
// checks where a folder points: the writer (the patch job) does that. A
// file as a whole is no list when not one line is a header key or a folder
// line that could name a folder (klpatch::CouldNameFolder: a style sheet's
// or a script's "/*" or "//" is none), or when it holds a zero byte (an error page served with 200, a
// compressed answer): on Windows it read as a list of nothing, "up to date".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ozzopatch/PatchUtil.h"

namespace ozzo {

inline constexpr size_t kMaxQivName = 99;  // folder texts and names

struct QivEntry {
    std::string name;
    uint32_t digest = 0;
    uint32_t size = 0;
    uint32_t archiveSize = 0;
    TimeValue time = 0;  // 0 when the date had neither known length
};

struct QivFolder {
    std::string text;    // '\'-separated; "\" is the game folder itself
    bool macro = false;  // began with a folder macro: text holds that folder's Windows name
    std::vector<QivEntry> entries;
};

// The field cutter of the list lines.
class TokenLine {
public:
    // Takes a line, drops carriage returns at both ends, rewinds.
    void SetLine(std::string_view text);
    void Rewind() { pos_ = 0; }
    // The next field; false (out unchanged) at the end or when no separator
    // follows the field.
    bool NextToken(std::string* out, bool blankSeparates);
    static bool IsSeparator(char c, bool blankSeparates);

private:
    std::string line_;
    size_t pos_ = 0;
};

class CQivReader {
public:
    CQivReader() = default;
    ~CQivReader() { Clear(); }
    CQivReader(const CQivReader&) = delete;
    CQivReader& operator=(const CQivReader&) = delete;

    // Reads the file line by line (pieces of at most 4095 bytes); 1 when it
    // was read as a list; 0 when it cannot be opened or is no list, with the
    // reason in LoadError().
    int Load(const std::string& path);
    const std::string& LoadError() const { return loadError_; }
    // Reads a whole text as the file would be read.
    void LoadText(std::string_view text);
    void ParseLine(std::string_view line);
    // The full folder at index, null past the end.
    const QivFolder* GetFolder(size_t index) const;
    size_t FolderCount() const { return fullFolders.size(); }
    size_t EntryCount() const;
    void Clear();

    // Header values.
    std::string prjName;
    TimeValue pubDate = 0;
    uint32_t tChecksum = 0;
    uint32_t tZipSize = 0;
    uint32_t tFileNo = 0;
    int32_t daylightSaving = 0;
    std::string downloadUrl;

    std::vector<QivFolder> fullFolders;
    std::vector<QivFolder> nameFolders;
    int section = 0;
    int headerKeys = 0;
    int lineCount = 0;

private:
    void ParseHeader();
    void ParseFolder(bool macro);
    void ParseEntry();

    TokenLine tokens_;
    bool folderSeen_ = false;
    bool recognised_ = false;  // a header key or a folder line was read
    std::string loadError_;
    QivFolder* current_ = nullptr;
    std::string lastDate_;
    TimeValue lastStamp_ = 0;
};

}  // namespace ozzo
