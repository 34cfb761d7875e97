#include "klpatch/PatchInfo.h"

#include <cstdio>
#include <cstring>

#include "klpatch/PatchCommon.h"
#include "plat/confined.h"

namespace klpatch {

bool SimpleDownloadList::HoldsLocalPath(const std::string& path) const {
    for (auto& i : items)
        if (EqualsNoCase(i->localPath, path)) return true;
    return false;
}

I_PatchInfo* CreatePatchInfo(int kind) {
    if (kind == 0) return new CPelqPatchInfo();
    if (kind == 1) return new CDroPatchInfo();
    return nullptr;
}

namespace {

std::string UrlJoin(const std::string& base, const std::string& rest) {
    std::string u = base + "/" + rest;
    SubstituteChar(&u, '\\', '/');
    return u;
}

std::string ParentOf(const std::string& path) {
    std::string out;
    GetParentFolder(path, &out);
    return out;
}

void AddItem(PatchDownloadList* list, int32_t kind, int32_t size, const std::string& local, const std::string& url,
             std::unique_ptr<CPelqApplyInfo> apply) {
    if (!list) return;
    auto item = std::make_unique<CBDownloadFileInfo>();
    item->kind = kind;
    item->size = size;
    item->localPath = local;
    item->url = url;
    item->apply = std::move(apply);
    list->Add(std::move(item));
}

}  // namespace

// ---- DRO -------------------------------------------------------------------

int CDroPatchInfo::LoadListFile(const char* path) {
    Clear();
    listPath = path ? path : "";
    ClearPatchErrorRecord();
    if (LoadFile(listPath)) return 0;
    // A refusal recorded its reason; the other failures, the code.
    if (GetPatchErrorRecord().code == 0) RecordPatchCode(2);
    return 2;
}

int CDroPatchInfo::BuildLists() {
    if (purpose == kPatch) return SelectPatches();
    if (purpose == kRollbackPurpose) return SelectRollback();
    return 2;
}

int CDroPatchInfo::SelectPatches() {
    for (auto& p : patchItems) {
        if (p->type != 4 || Patch_Version::Compare(installed, p->version) != 1) continue;
        std::string local = ToLocalPath(directory.empty() ? localFolder + "\\" + p->archiveName
                                                          : localFolder + "\\" + directory + "\\" + p->archiveName);
        auto a = std::make_unique<CPelqApplyInfo>();
        a->kind = kApplyExtractPatch;
        a->targetFolder = localFolder;
        a->sourcePath = local;
        AddItem(list, 1, 0, local, remoteBase + "/" + p->archiveName, std::move(a));
    }
    return 0;
}

int CDroPatchInfo::SelectRollback() {
    int d = ((version.major - installed.major) * 100 + version.minor - installed.minor) * 1000 + version.build -
            installed.build;
    if (d < 0) return 1;
    if (d == 0 || d == 2) return 0;
    if (d > 2) return SelectPatches();
    for (auto& c : rollbackCommands) {
        auto a = std::make_unique<CPelqApplyInfo>();
        if (c->type == 1) {
            std::string local = ToLocalPath(localFolder + c->firstText);
            a->kind = kApplyDelete;
            a->sourcePath = local;
            a->targetFolder = localFolder;
            AddItem(list, 2, 0, local, "", std::move(a));
        } else {
            std::string local = ToLocalPath(directory.empty() ? localFolder + "\\" + c->firstText
                                                              : localFolder + "\\" + directory + "\\" + c->firstText);
            bool have = FileExists(local) || (list && list->HoldsLocalPath(local));
            a->kind = kApplyExtractMember;
            a->targetFolder = localFolder;
            a->packagePath = local;
            a->sourcePath = c->secondText;
            SubstituteChar(&a->sourcePath, '\\', '/');
            AddItem(list, have ? 2 : 1, 0, local, UrlJoin(remoteBase, c->firstText), std::move(a));
        }
    }
    return 0;
}

void CDroPatchInfo::RemoveObsoleteFiles() {
    auto folder = plat::confined::Folder::Open(ToLocalPath(localFolder));
    if (!folder) return;
    for (auto& p : patchItems) {
        if (p->type == 4) continue;
        // Names were checked to read as patch_x.y.z.zip when the list was read.
        auto info = folder.Stat(p->archiveName);
        if (info && info->isFile) folder.Remove(p->archiveName);
    }
}

// ---- QIV -------------------------------------------------------------------

int CPelqPatchInfo::LoadListFile(const char* path) {
    Clear();
    listPath = path ? path : "";
    if (!LoadFile(listPath)) return 2;  // the reader recorded why
    DeriveLayout();
    return 0;
}

void CPelqPatchInfo::DeriveLayout() {
    int a = 0, b = 0, c = 0;
    layout = (!qivVersion.empty() && std::sscanf(qivVersion.c_str(), "%d.%d.%d", &a, &b, &c) >= 1 && a >= 2) ? 1 : 0;
}

void CPelqPatchInfo::MakePaths(const std::string& folderText, const std::string& name, int32_t macro,
                               std::string* local, std::string* url) const {
    *local = JoinQivPath(localFolder, folderText, macro, name);
    if (layout && !macro && folderText != "\\") {
        *url = remoteBase + folderText + "/" + name;
        SubstituteChar(url, '\\', '/');
    } else {
        *url = UrlJoin(remoteBase, name);
    }
}

bool CPelqPatchInfo::CheckInstallFile(const QivItem& item, const std::string& path) const {
    int64_t size = FileSizeOf(path);
    if (size < 0) return true;
    if (item.size != 0 && item.size != size) return true;
    if (!IsUnsetStamp(item.stamp)) {
        uint64_t ft = 0;
        if (GetFileWriteTime(path, &ft) != 0 || !IsSameFileTimeToMinute(ft, item.stamp)) return true;
    }
    if (item.checksum != 0 && FileKindOf(path) != 0 && GetFileChecksum(path) != item.checksum) return true;
    return false;
}

int CPelqPatchInfo::CheckPackageFile(const CTpkPackage& pkg, const std::string& path) const {
    int64_t size = FileSizeOf(path);
    if (size < 0) return 0;
    bool sizeOk = pkg.size == 0 || pkg.size == size;
    bool timeOk = IsUnsetStamp(pkg.stamp);
    if (!timeOk) {
        uint64_t ft = 0;
        timeOk = GetFileWriteTime(path, &ft) == 0 && IsSameFileTimeToMinute(ft, pkg.stamp);
    }
    return sizeOk && timeOk ? 1 : 2;
}

int CPelqPatchInfo::BuildLists() {
    BuildInstallItems();
    BuildPackageItems();
    return 0;
}

namespace {
int PartIndexOf(const std::string& name) {
    std::string upper = ToUpper(name);
    size_t at = upper.find("_PARTITION");
    if (at == std::string::npos) return -1;
    return std::atoi(name.c_str() + at + 10) - 1;
}
}  // namespace

void CPelqPatchInfo::BuildInstallItems() {
    for (auto& folder : installFolders) {
        for (auto& item : folder->items) {
            std::string local, url;
            MakePaths(folder->text, item.name, folder->macro, &local, &url);
            if (!CheckInstallFile(item, local)) continue;
            std::string wanted = folder->text == "\\" ? folder->text + item.name : folder->text + "\\" + item.name;
            const QivFolder* parts = nullptr;
            for (auto& pf : partitionFolders)
                if (EqualsNoCase(pf->text, wanted)) {
                    parts = pf.get();
                    break;
                }
            if (!parts) {
                auto a = std::make_unique<CPelqApplyInfo>();
                a->kind = kApplyExtractFile;
                a->checksum = item.checksum;
                a->size = item.size;
                a->stamp = item.stamp;
                a->targetFolder = ParentOf(local);
                a->sourcePath = local + ".zip";
                AddItem(list, 1, item.downloadSize, local + ".zip", url + ".zip", std::move(a));
                continue;
            }
            for (auto& part : parts->items) {
                std::string plocal, purl;
                MakePaths(folder->text, part.name, parts->macro, &plocal, &purl);
                auto a = std::make_unique<CPelqApplyInfo>();
                a->kind = kApplyExtractFile;
                a->checksum = 0;
                a->size = part.size;
                a->stamp = item.stamp;
                a->targetFolder = ParentOf(local);
                a->sourcePath = plocal + ".zip";
                a->partitioned = 1;
                a->partitionTarget = local;
                a->partIndex = PartIndexOf(part.name);
                a->partCount = static_cast<int32_t>(parts->items.size());
                AddItem(list, 1, part.downloadSize, plocal + ".zip", purl + ".zip", std::move(a));
            }
        }
    }
}

void CPelqPatchInfo::BuildPackageItems() {
    for (auto& bag : packageInstallBags) {
        for (auto& pkg : bag->packages) {
            if (pkg->entities.empty()) continue;
            std::string local, url;
            MakePaths(bag->text, pkg->name, bag->macro, &local, &url);
            int state = CheckPackageFile(*pkg, local);
            if (state == 1) continue;
            TpkArchive archive;
            if (state == 0 || archive.Open(local, false) != 0) {
                auto a = std::make_unique<CPelqApplyInfo>();
                a->kind = kApplyExtractPackage;
                a->checksum = pkg->checksum;
                a->size = pkg->size;
                a->stamp = pkg->stamp;
                a->targetFolder = ParentOf(local);
                a->sourcePath = local + ".zip";
                AddItem(list, 1, pkg->downloadSize, local + ".zip", url + ".zip", std::move(a));
                continue;
            }
            // The list's byte sums of the package's entities: the apply
            // engine checks what its save rewrote against them.
            auto sums = std::make_shared<std::vector<EntityCheck>>();
            for (auto& ent : pkg->entities) {
                if (ent->checksum == 0) continue;
                std::string n = ent->name;
                SubstituteChar(&n, '^', '\\');
                sums->push_back(EntityCheck{n, ent->checksum});
            }
            const EntityChecks checks = sums;
            TpkKey key{};
            for (int i = 0; i < 4; ++i)
                for (int b = 0; b < 4; ++b) key[4 * i + b] = static_cast<uint8_t>(pkg->key[i] >> (8 * b));
            if (archive.workingKey() != key) {
                auto a = std::make_unique<CPelqApplyInfo>();
                a->kind = kApplyPackageKey;
                a->stamp = a->packageStamp = pkg->stamp;
                a->packagePath = local;
                a->packageKey = key;
                a->entityChecks = checks;
                AddItem(list, 2, 0, "", "", std::move(a));
            }
            std::string entityFolder = bag->text == "\\"
                                           ? "/__tpk_entity" + bag->text + pkg->name + "_tpk"
                                           : "/__tpk_entity" + bag->text + "/" + pkg->name + "_tpk";
            for (auto& ent : pkg->entities) {
                std::string n = ent->name;
                SubstituteChar(&n, '^', '\\');
                TpkEntry* entry = archive.FindEntry(n);
                if (!entry || entry->record.originalSize != ent->record.originalSize ||
                    entry->record.writeTime != ent->record.writeTime) {
                    std::string elocal = ToLocalPath(localFolder + entityFolder + "/" + ent->name + ".zip");
                    std::string eurl = remoteBase + entityFolder + "/" + ent->name + ".zip";
                    SubstituteChar(&eurl, '\\', '/');
                    auto a = std::make_unique<CPelqApplyInfo>();
                    a->kind = kApplyReplaceEntity;
                    a->checksum = ent->checksum;
                    a->size = ent->size;
                    a->stamp = ent->stamp;
                    a->packageStamp = pkg->stamp;
                    a->sourcePath = elocal;
                    a->targetFolder = ParentOf(elocal);
                    a->packagePath = local;
                    a->entityName = n;
                    a->entryRecord = ent->record;
                    a->entityChecks = checks;
                    AddItem(list, 1, ent->downloadSize, elocal, eurl, std::move(a));
                } else if (entry->record.flags != ent->record.flags) {
                    auto a = std::make_unique<CPelqApplyInfo>();
                    a->kind = kApplyEntityFlags;
                    a->packageStamp = pkg->stamp;
                    a->packagePath = local;
                    a->entityName = n;
                    a->entryRecord = ent->record;
                    a->entityChecks = checks;
                    AddItem(list, 2, 0, "", "", std::move(a));
                }
            }
        }
    }
}

int CPelqPatchInfo::VerifyLocalFiles() {
    if (rules.empty()) return 0;
    auto ruleFor = [&](const std::string& name) -> const CheckRule* {
        if (name.find('.') == std::string::npos) return nullptr;
        std::string ext;
        FileExtensionOf(name, &ext);
        for (auto& r : rules)
            if (EqualsNoCase(r.extension, ext)) return &r;
        return nullptr;
    };
    auto timeDiffers = [](const std::string& path, int64_t stamp) {
        if (IsUnsetStamp(stamp)) return false;
        uint64_t ft = 0;
        return GetFileWriteTime(path, &ft) != 0 || !IsSameFileTimeToMinute(ft, stamp);
    };
    int failures = 0;
    for (auto& folder : installFolders)
        for (auto& item : folder->items) {
            const CheckRule* r = ruleFor(item.name);
            if (!r) continue;
            std::string local, url;
            MakePaths(folder->text, item.name, folder->macro, &local, &url);
            int64_t size = FileSizeOf(local);
            bool bad = size < 0;
            if (!bad && (r->flags & 0x10) && item.size != 0 && item.size != size) bad = true;
            if (!bad && (r->flags & 0x1) && timeDiffers(local, item.stamp)) bad = true;
            if (!bad && (r->flags & 0x100) && item.checksum != 0 && GetFileChecksum(local) != item.checksum) bad = true;
            failures += bad;
        }
    for (auto& bag : packageInstallBags)
        for (auto& pkg : bag->packages) {
            const CheckRule* r = ruleFor(pkg->name);
            if (!r) continue;
            std::string local, url;
            MakePaths(bag->text, pkg->name, bag->macro, &local, &url);
            int64_t size = FileSizeOf(local);
            bool bad = size < 0;
            if (!bad && (r->flags & 0x10) && pkg->size != 0) {
                TpkArchive archive;
                if (archive.Open(local, false) != 0) {
                    bad = true;
                } else {
                    int64_t corrected = size;
                    bool localKeyed = archive.formatVersion() >= 18, listedKeyed = pkg->formatVersion >= 18;
                    if (localKeyed && !listedKeyed) corrected -= 16;
                    if (!localKeyed && listedKeyed) corrected += 16;
                    bad = corrected != pkg->size;
                }
            }
            if (!bad && (r->flags & 0x1) && timeDiffers(local, pkg->stamp)) bad = true;
            if (!bad && (r->flags & 0x100) && pkg->checksum != 0 && GetFileChecksum(local) != pkg->checksum) bad = true;
            failures += bad;
        }
    if (failures) {
        RecordPatchCode(500);
        return 500;
    }
    return 0;
}

}  // namespace klpatch
