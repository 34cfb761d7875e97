// The patcher's view of one game's patch state: the DRO patch list (an INI
// file from the server), the installed version, and the download items the
// list calls for.
//
//   [HEADER]            VERSION=1.2.3  DIRECTORY=TEMP  PURPOSE=PATCH|ROLLBACK
//   [DRO_ITEMS]         NumOfItems, item%d = name<TAB>checksum<TAB>size<TAB>
//                       archive size<TAB>date<TAB>version<TAB>status
//   [LIST_PATCH]        item%d = file<TAB>type<TAB>checksum<TAB>size
//   [ROLLBACK_COMMAND]  item%d = name<TAB>archive<TAB>type
//
// Every name of the list is joined beneath the game folder, so a line whose
// name could reach outside it is dropped and logged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "klpatch/PatchInfo.h"
#include "plat/confined.h"

namespace wendway {

// major.minor.build packed as major<<24 | minor<<16 | build.
class Patch_Version {
public:
    Patch_Version() = default;
    explicit Patch_Version(const std::string& text) { Set(text); }
    virtual ~Patch_Version() = default;
    Patch_Version(const Patch_Version&) = default;
    Patch_Version& operator=(const Patch_Version&) = default;

    void Set(const std::string& text);
    bool IsParsed() const { return packed != 0xFFFFFFFFu; }
    uint32_t major() const { return packed >> 24; }
    uint32_t minor() const { return (packed >> 16) & 0xFF; }
    uint32_t build() const { return packed & 0xFFFF; }
    bool operator==(const Patch_Version& o) const { return packed == o.packed && text == o.text; }
    // 0 equal, 1 when a is older than b, -1 otherwise.
    static int Compare(const Patch_Version& a, const Patch_Version& b);

    std::string text = "0.0.0";
    uint32_t packed = 0xFFFFFFFFu;
};

struct DroItem {
    std::string name;  // carries its own leading '\'
    int32_t checksum = 0;
    uint32_t size = 0;
    uint32_t archiveSize = 0;
    std::string date;
    Patch_Version version;
    int32_t status = 0;  // 0 same, 1 missing, 2 size, 3 time stamp, 4 checksum
};

struct DroPatchEntry {
    int32_t type = 0;
    std::string fileName;
    Patch_Version version;
    uint32_t checksum = 0;
    uint32_t size = 0;
};

struct DroRollbackCommand {
    std::string name;
    std::string archiveName;
    int32_t type = 0;  // 1 delete, 2 extract from archive
};

class CDroBase {
public:
    enum Purpose { kPatch = 1, kRollback = 2 };
    virtual ~CDroBase() = default;

    // False when the file is no patch list we can apply: a zero byte in it,
    // no VERSION, an empty or refused DIRECTORY, an unknown PURPOSE, or a
    // NumOfItems that is no count; loadError says which.
    bool LoadList(const std::string& path);
    void ClearList();

    std::string loadError;
    Patch_Version listVersion;
    std::string directory;
    int32_t purpose = kPatch;
    std::map<std::string, DroItem> items;
    std::vector<DroPatchEntry> patchEntries;
    std::vector<DroRollbackCommand> rollbackCommands;
};

class CDroPatchInfo : public CDroBase {
public:
    void SetValue(int kind, int value);
    void SetText(char* text);  // upper-cases the text in place
    // The game folder; every file of the game is read, checked and deleted
    // beneath it without following links.
    void SetLocalRoot(const std::string& root) { localRoot_ = root; }
    void SetRemoteBase(const std::string& base) { remoteBase_ = base; }
    void SetDownloadList(klpatch::PatchDownloadList* list) { list_ = list; }
    void SetCheckRule(const std::string& name, int flags);
    int Load(const std::string& path);  // 0, 3 restore, 2 unreadable
    int BuildDownloadList(int mode);   // 1 update, 2 restore
    int GetDownloadCount() const { return list_ ? list_->Count() : 0; }
    const std::string& GetVersionText() const { return listVersion.text; }
    void DeleteListFile();
    // With at least one check rule: gathers the items whose check fails;
    // 500 (also the patch engine's error code) when any did, else 0.
    int Verify();
    void DeletePatchFiles();  // every patch entry whose type is not 4
    int GetMismatchCount() const { return static_cast<int>(mismatches_.size()); }
    // Past the end: empty texts and -1.
    void GetMismatch(int index, std::string* name, int* result, std::string* version) const;

    // True when the item's file must be fetched; sets its status.
    bool CheckFile(DroItem* item) const;
    int GetCheckFlags(const std::string& path) const;

    Patch_Version installed;
    int checkMethod = 0;  // 0 byte sum, 1 CRC-32
    int defaultFlags = 0;

private:
    void BuildPatchItems();
    void BuildRestoreItems();
    void BuildRollbackItems();
    std::string JoinFolder(const std::string& name) const;
    // The game folder opened as a confined base (opened again per call, so a
    // folder made after SetLocalRoot is found).
    plat::confined::Folder Game() const;
    // Sum of the bytes, or CRC-32, of a file beneath the game folder (the
    // value of no data when it cannot be opened).
    uint32_t GameFileSum(const std::string& name) const;

    std::string localRoot_;
    std::string remoteBase_;
    std::string listPath_;
    klpatch::PatchDownloadList* list_ = nullptr;
    std::map<std::string, int> rules_;
    std::vector<const DroItem*> mismatches_;  // items stay owned by the reader
};

uint32_t GetFileCrc32(const std::string& path);

}  // namespace wendway
