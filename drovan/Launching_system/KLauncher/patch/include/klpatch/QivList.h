// The QIV info file: the game's update list, folder by folder.
//
//   [HEADER]   PRJNAME, PUBDATE, TCHKSUM, TFILENO, TZIPSIZE, DOWNLOADURL,
//              QIVVERSION (seven keys; a folder line ends the header)
//   [INSTALL]  /folder  then  name, checksum, size, download size, date
//   [UNINSTALL] /folder then  name
//   [TPK_PACKAGE_INSTALL] /folder then name, checksum, size, download size,
//              date, magic, version, count, table offset, data offset, key x4
//   [TPK_ENTITY_INSTALL] /folder/package_tpk then name, checksum, size,
//              download size, date, data offset, stored, original, flags,
//              write time high, low, name length
//   [TPK_PACKAGE_UNINSTALL], [TPK_ENTITY_UNINSTALL]: names
//   [PARTITION_FILE] /folder/file then part name, part size, download size
//   [SETUP_INSTALL] as [INSTALL]
// "<WINDOWS>", "<SYSTEM>" and "<TEMP>" folder lines name the platform's
// folders under the state root. Folder texts and names that would reach
// outside their folder are dropped (the error record says why).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "klpatch/DroList.h"

namespace klpatch {

// yymmdd-hhmmss or yyyymmdd-hhmmss, local time. Empty: false. Another length
// (or no '-' in place): true with *stamp 0.
bool ParseQivDate(const std::string& text, int64_t* stamp);

struct QivItem {  // file, uninstall name or part
    std::string name;
    int32_t checksum = 0;
    int32_t size = 0;
    int32_t downloadSize = 0;
    int64_t stamp = 0;
};

struct QivFolder {
    int32_t macro = 0;
    std::string text;  // '\'-separated; a macro folder holds a local absolute path
    std::vector<QivItem> items;
};

struct TpkEntryRecord {  // the 28-byte table record without its name
    uint32_t dataOffset = 0;
    uint32_t storedSize = 0;
    uint32_t originalSize = 0;
    uint32_t flags = 0;
    uint64_t writeTime = 0;  // Windows file time
    uint32_t nameLength = 0;
};

struct CTpkEntity {
    virtual ~CTpkEntity() = default;
    std::string name;
    TpkEntryRecord record;
    int32_t checksum = 0, size = 0, downloadSize = 0;
    int64_t stamp = 0;
};

struct CTpkPackage {
    virtual ~CTpkPackage() = default;
    std::string name;
    char magic[4] = {};
    int32_t formatVersion = 0, entryCount = 0, tableOffset = 0, dataOffset = 0;
    std::array<uint32_t, 4> key{};
    std::vector<std::unique_ptr<CTpkEntity>> entities;
    int32_t checksum = 0, size = 0, downloadSize = 0;
    int64_t stamp = 0;
};

struct CTpkPackageBag {
    virtual ~CTpkPackageBag() = default;
    int32_t macro = 0;
    std::string text;
    std::vector<std::unique_ptr<CTpkPackage>> packages;
};

class CPelqBase {
public:
    enum Section {
        kUnknown = 0, kHeader = 1, kInstall = 2, kUninstall = 3, kPackageInstall = 4, kEntityInstall = 5,
        kPackageUninstall = 6, kEntityUninstall = 7, kPartition = 8, kSetupInstall = 9,
    };

    CPelqBase() = default;
    virtual ~CPelqBase() = default;

    // 1 read (and deleted); 0 when it cannot be opened, or when it is no
    // list: a body with no header key and no folder line, or one holding a
    // zero byte (an error page or a compressed answer), with the reason
    // recorded.
    int LoadFile(const std::string& path);
    void LoadText(const std::string& text);  // the same parse from memory
    void Clear();
    void ParseLine(const std::string& line);
    void ApplyUninstall(const std::string& baseFolder);

    CTpkPackageBag* FindBag(const std::string& text);
    static CTpkPackage* FindPackage(CTpkPackageBag* bag, const std::string& name);

    int32_t headerKeyCount = 0;
    int32_t section = kHeader;
    int32_t lineCount = 0;
    LineTokenizer tokenizer;
    std::string prjName, downloadUrl, qivVersion;
    int64_t pubDate = 0;
    int32_t tChecksum = 0, tZipSize = 0, tFileNo = 0;
    std::vector<std::unique_ptr<QivFolder>> installFolders, uninstallFolders, partitionFolders, setupFolders;
    std::vector<std::unique_ptr<CTpkPackageBag>> packageInstallBags, packageUninstallBags;

private:
    void ParseHeaderKey();
    void ParseFolderLine(bool macro);
    void ParseItemLine();
    bool SplitPackageFolder(const std::string& text, bool needSuffix, std::string* bagText, std::string* package);
    QivFolder* folder_ = nullptr;
    QivFolder* partition_ = nullptr;
    CTpkPackageBag* bag_ = nullptr;
    CTpkPackage* package_ = nullptr;
    bool recognised_ = false;  // a header key or a folder line was read
};

// Whether a folder line's text (from its "/", or what follows a macro) could
// name a folder: it holds none of the characters a Windows name cannot
// ( * ? " < > | ) and no "//". Only such a line shows that an answer is a
// list: the lines of a markup page or its scripts start with "/" too
// ("/* a style */", "// a script's note", "/div>" where a long line is cut).
bool CouldNameFolder(std::string_view text);

// "%s\%s" joining of a folder text and a name under the game folder, as the
// lists mean it: a macro folder holds its own absolute path, "\" is the top.
std::string JoinQivPath(const std::string& base, const std::string& folderText, int32_t macro,
                        const std::string& name);

}  // namespace klpatch
