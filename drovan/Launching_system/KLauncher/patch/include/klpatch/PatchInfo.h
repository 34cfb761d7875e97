// Patch information: turns a DRO patch list or a QIV info file into download
// items, each carrying the apply item the apply engine carries out once the
// file is on disk. Local paths in the items are this machine's paths; every
// name from a list is checked to stay beneath its folder before it is used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "klpatch/DroList.h"
#include "klpatch/PatchCommon.h"
#include "klpatch/QivList.h"
#include "klpatch/Tpk.h"

namespace klpatch {

class CBApplyFileInfo {
public:
    virtual ~CBApplyFileInfo() = default;
};

// Apply kinds.
enum ApplyKind : int32_t {
    kApplyExtractFile = 1, kApplyReplaceEntity = 2, kApplyExtractPackage = 3, kApplyEntityFlags = 4,
    kApplyPackageKey = 5, kApplyExtractPatch = 6, kApplyNothing = 7, kApplyExtractMember = 8, kApplyDelete = 9,
};

// The byte sum that the update list gives for one package entity.
struct EntityCheck {
    std::string name;  // '\' inside
    int32_t checksum = 0;
};
using EntityChecks = std::shared_ptr<const std::vector<EntityCheck>>;

class CPelqApplyInfo : public CBApplyFileInfo {
public:
    std::string sourcePath;
    int32_t kind = 0;
    int32_t checksum = 0;
    int32_t size = 0;
    int64_t stamp = 0;
    std::string targetFolder;
    std::string packagePath;
    std::string entityName;
    int64_t packageStamp = 0;
    TpkEntryRecord entryRecord;
    TpkKey packageKey{};
    int32_t partitioned = 0;
    std::string partitionTarget;
    int32_t partIndex = -1;
    int32_t partCount = 0;
    // Where the downloaded archive was stored when not at its local path:
    // the updater keeps downloads outside the game folder.
    std::string storedArchive;
    // The list's byte sums of the entities of the item's package (package
    // items only; shared by the items of one package).
    EntityChecks entityChecks;
};

class CBDownloadFileInfo {
public:
    virtual ~CBDownloadFileInfo() = default;
    int32_t kind = 1;  // 1 download then apply, 2 apply only
    int32_t size = 0;
    std::string localPath;
    std::string url;
    std::unique_ptr<CBApplyFileInfo> apply;
    CPelqApplyInfo* applyInfo() const { return static_cast<CPelqApplyInfo*>(apply.get()); }
};

// What the patch information fills: the updater's download list.
class PatchDownloadList {
public:
    virtual ~PatchDownloadList() = default;
    virtual void Add(std::unique_ptr<CBDownloadFileInfo> item) = 0;
    virtual int Count() const = 0;
    virtual bool HoldsLocalPath(const std::string& path) const = 0;
};

// A plain list for the standalone patcher and the tests.
class SimpleDownloadList : public PatchDownloadList {
public:
    void Add(std::unique_ptr<CBDownloadFileInfo> item) override { items.push_back(std::move(item)); }
    int Count() const override { return static_cast<int>(items.size()); }
    bool HoldsLocalPath(const std::string& path) const override;
    std::vector<std::unique_ptr<CBDownloadFileInfo>> items;
};

class I_PatchInfo {
public:
    virtual ~I_PatchInfo() = default;
    virtual void SetCurrentVersion(const char* text) = 0;
    virtual void SetLocalFolder(const char* folder) = 0;
    virtual void SetRemoteBase(const char* base) = 0;
    virtual void SetDownloadList(PatchDownloadList* list) = 0;
    virtual void AddCheckRule(const char* extension, int flags) = 0;
    virtual int LoadListFile(const char* path) = 0;
    virtual int BuildLists() = 0;
    virtual int VerifyLocalFiles() = 0;
    virtual void RemoveObsoleteFiles() = 0;
    virtual int GetDownloadCount() = 0;
    virtual int GetDownloadCount2() = 0;
    virtual const char* GetListVersion() = 0;
    virtual int GetRecordCount() = 0;
    virtual void GetRecord(int index, std::string* name, int* number, std::string* version) = 0;
    virtual void Release() = 0;
    virtual void DeleteListFile() = 0;
};

// kind 0: QIV, kind 1: DRO, else null.
I_PatchInfo* CreatePatchInfo(int kind);

class CDroPatchInfo : public I_PatchInfo, public CDroBase {
public:
    void SetCurrentVersion(const char* text) override { installed.Set(text ? text : ""); }
    void SetLocalFolder(const char* f) override { localFolder = f ? f : ""; }
    void SetRemoteBase(const char* b) override { remoteBase = b ? b : ""; }
    void SetDownloadList(PatchDownloadList* l) override { list = l; }
    void AddCheckRule(const char*, int) override {}
    int LoadListFile(const char* path) override;
    int BuildLists() override;
    int VerifyLocalFiles() override { return 0; }
    void RemoveObsoleteFiles() override;
    int GetDownloadCount() override { return list ? list->Count() : 0; }
    int GetDownloadCount2() override { return GetDownloadCount(); }
    const char* GetListVersion() override { return version.text.c_str(); }
    int GetRecordCount() override { return 0; }
    void GetRecord(int, std::string* name, int* number, std::string* v) override {
        name->clear();
        v->clear();
        *number = -1;
    }
    void Release() override { delete this; }
    void DeleteListFile() override { ForceDeleteFile(listPath); }

    int SelectPatches();
    int SelectRollback();

    std::string localFolder, remoteBase, listPath;
    PatchDownloadList* list = nullptr;
    Patch_Version installed;
};

struct CheckRule {
    std::string extension;
    int flags = 0;  // 0x1 time to the minute, 0x10 size, 0x100 checksum
};

class CPelqPatchInfo : public I_PatchInfo, public CPelqBase {
public:
    void SetCurrentVersion(const char*) override { DeriveLayout(); }
    void SetLocalFolder(const char* f) override { localFolder = f ? f : ""; }
    void SetRemoteBase(const char* b) override { remoteBase = b ? b : ""; }
    void SetDownloadList(PatchDownloadList* l) override { list = l; }
    void AddCheckRule(const char* extension, int flags) override { rules.push_back({extension ? extension : "", flags}); }
    int LoadListFile(const char* path) override;
    int BuildLists() override;
    int VerifyLocalFiles() override;
    void RemoveObsoleteFiles() override { ApplyUninstall(localFolder); }
    int GetDownloadCount() override { return list ? list->Count() : 0; }
    int GetDownloadCount2() override { return GetDownloadCount(); }
    const char* GetListVersion() override { return nullptr; }
    int GetRecordCount() override { return 0; }
    void GetRecord(int, std::string*, int*, std::string*) override {}
    void Release() override { delete this; }
    void DeleteListFile() override { ForceDeleteFile(listPath); }

    void DeriveLayout();
    void MakePaths(const std::string& folderText, const std::string& name, int32_t macro, std::string* local,
                   std::string* url) const;
    bool CheckInstallFile(const QivItem& item, const std::string& path) const;
    int CheckPackageFile(const CTpkPackage& pkg, const std::string& path) const;
    void BuildInstallItems();
    void BuildPackageItems();

    std::string localFolder, remoteBase, listPath;
    PatchDownloadList* list = nullptr;
    std::vector<CheckRule> rules;
    int32_t layout = 1;
};

}  // namespace klpatch
