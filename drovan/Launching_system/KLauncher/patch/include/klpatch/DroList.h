// The DRO patch list: a text file naming, for one game, the patch archives
// of its version line and, for a rollback, the files to remove or restore.
//
//   ! comment
//   [HEADER]
//   VERSION    1.2.3          (three header keys, any section, keys in any case)
//   DIRECTORY  patches
//   PURPOSE    PATCH | ROLLBACK
//   [LIST_PATCH]
//   patch_1.2.4.zip<TAB>4     (archive name up to a tab or comma; type 1, 4 or 8)
//   [ROLLBACK_COMMAND]
//   \bin\old.dll<TAB>x<TAB>1  (first text, second text, type 1 or 2; ROLLBACK only)
//
// Lines are read into a 4096-byte buffer (a longer line arrives as several).
// Texts that would reach outside the game folder are dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace klpatch {

// Splits one list line into tokens. Shared by the DRO and QIV readers.
class LineTokenizer {
public:
    void SetLine(const std::string& text);
    // Next token; separators are NUL, tab, LF, CR, comma and (when
    // `spacesSeparate`) space. False at the end of the line (out unchanged).
    bool NextToken(std::string* out, bool spacesSeparate);
    const std::string& line() const { return line_; }
    int32_t position() const { return pos_; }
    void SetPosition(int32_t pos) { pos_ = pos; }

private:
    std::string line_;
    int32_t pos_ = 0;
};

// major.minor.build with limits 99, 99, 999.
class Patch_Version {
public:
    Patch_Version() = default;
    virtual ~Patch_Version() = default;
    Patch_Version(const Patch_Version&) = default;
    Patch_Version& operator=(const Patch_Version&) = default;

    void Set(const std::string& text);
    bool FromZipName(const std::string& name);  // "patch_%d.%d.%d.zip"
    // 0 equal, 1 installed older than listed, -1 otherwise.
    static int Compare(const Patch_Version& installed, const Patch_Version& listed);
    bool operator==(const Patch_Version& o) const {
        return major == o.major && minor == o.minor && build == o.build && text == o.text;
    }

    std::string text = "0.0.0";
    uint8_t major = 0xFF;  // all-ones: no valid version yet
    uint8_t minor = 0xFF;
    uint16_t build = 0xFFFF;
};

struct DroPatchItem {
    int32_t type = 0;  // 1, 4 or 8
    std::string archiveName;
    Patch_Version version;
};

struct DroRollbackCommand {
    std::string firstText;
    std::string secondText;
    int32_t type = 0;  // 1 delete, 2 extract member
};

class CDroBase {
public:
    enum Section { kNone = 0, kHeader = 1, kListPatch = 2, kRollback = 4 };
    enum Purpose { kPatch = 1, kRollbackPurpose = 2 };

    CDroBase() = default;
    virtual ~CDroBase() = default;

    int LoadFile(const std::string& path);  // 1 read whole, 0 otherwise
    void Clear();
    bool ParseLine(const std::string& line);  // false: line refused

    int32_t lineCount = 0;
    int32_t section = kNone;
    LineTokenizer tokenizer;
    std::string folderText;
    int32_t headerKeyCount = 0;
    Patch_Version version;
    std::string directory;
    std::vector<std::unique_ptr<DroPatchItem>> patchItems;
    std::vector<std::unique_ptr<DroRollbackCommand>> rollbackCommands;
    int32_t purpose = kPatch;

private:
    bool ParseSection(const std::string& token);
    bool ParseHeaderKey();
    bool ParseItem();
};

}  // namespace klpatch
