#include "klpatch/Apply.h"

#include <cstring>
#include <filesystem>

#include "klpatch/PatchCommon.h"
#include "plat/confined.h"
#include "plat/host.h"
#include "plat/rawfile.h"

namespace klpatch {

I_Apply* CreateApply() { return new CPelqApply(); }

CPelqApply::~CPelqApply() { ClosePackage(); }

CPelqMiniunz& CPelqApply::Extractor() {
    if (!extractor_) extractor_ = std::make_unique<CPelqMiniunz>(cancel_, fileName_, progress_, percent_);
    return *extractor_;
}

int CPelqApply::ExtractArchive(const CPelqApplyInfo& item) {
    return Extractor().ExtractAll(item.sourcePath, item.targetFolder, false);
}

int CPelqApply::ExtractMember(const CPelqApplyInfo& item) {
    return Extractor().ExtractOne(item.packagePath, item.targetFolder, item.sourcePath, true);
}

int CPelqApply::DeleteFile(const CPelqApplyInfo& item) {
    // Only beneath the game folder (the item's target folder).
    std::string base = ToLocalPath(item.targetFolder), path = ToLocalPath(item.sourcePath);
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty() || path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 ||
        path[base.size()] != '/') {
        // Dropped like a refused list line: the error record says why.
        RecordPatchError(9, 0, "FILE : %s, NOT BENEATH %s", item.sourcePath.c_str(), item.targetFolder.c_str());
        return 0;
    }
    std::string rel = path.substr(base.size() + 1);
    std::string why;
    if (!IsConfinedName(rel, &why)) {
        RecordPatchError(9, 0, "FILE : %s, REFUSED: %s", item.sourcePath.c_str(), why.c_str());
        return 0;
    }
    auto folder = plat::confined::Folder::Open(base);
    if (!folder) return 0;
    auto info = folder.Stat(rel);
    if (info && info->isFile) folder.Remove(rel);
    return 0;
}

int CPelqApply::ApplyItem(CBApplyFileInfo* base) {
    auto* item = dynamic_cast<CPelqApplyInfo*>(base);
    if (!item) return 0;
    auto recorded = [](int rc) {
        if (rc) RecordPatchCode(rc);
        return rc;
    };
    switch (item->kind) {
    case kApplyEntityFlags: return recorded(SetEntityFlags(*item));
    case kApplyPackageKey: return recorded(SetPackageKey(*item));
    case kApplyExtractPatch: return recorded(ExtractArchive(*item));
    case kApplyNothing: return 0;
    // A member that cannot be extracted is a failed rollback: say so.
    case kApplyExtractMember: return recorded(ExtractMember(*item));
    case kApplyDelete: return DeleteFile(*item);
    default: break;
    }
    if (int rc = ExtractArchive(*item)) return recorded(rc);
    ForceDeleteFile(item->sourcePath);
    lastExtracted_ = item->sourcePath;
    size_t dot = lastExtracted_.rfind('.');
    if (dot != std::string::npos) lastExtracted_.resize(dot);
    if (item->kind == kApplyExtractFile) {
        if (item->partitioned) {
            AddPartitionPart(*item);
            return 0;
        }
        if (!IsUnsetStamp(item->stamp)) SetFileTimeFromStamp(lastExtracted_, item->stamp);
        return 0;
    }
    if (item->kind == kApplyExtractPackage) {
        if (!IsUnsetStamp(item->stamp)) SetFileTimeFromStamp(lastExtracted_, item->stamp);
        return 0;
    }
    if (item->kind == kApplyReplaceEntity) {
        SetFileWriteTime(lastExtracted_, item->entryRecord.writeTime);
        if (cancel_ && cancel_()) return 1;
        return recorded(ReplaceEntity(*item));
    }
    return 0;
}

int CPelqApply::OpenPackage(const CPelqApplyInfo& item) {
    if (package_) {
        if (EqualsNoCase(package_->fileName(), item.packagePath)) return 0;
        int rc = ClosePackage();
        if (rc == kTpkCancelled) return 1;
        if (rc) return 100;
    }
    package_ = std::make_unique<TpkArchive>();
    package_->SetChunkSize(kPackageChunk);
    packageStamp_ = item.packageStamp;
    ++opens_;
    if (package_->Open(item.packagePath, false) != 0) {
        package_.reset();
        return 100;
    }
    return 0;
}

int CPelqApply::ClosePackage() {
    if (!package_) return 0;
    int rc = 0;
    std::string name = package_->fileName();
    if (changed_) {
        if (fileName_) fileName_(name.c_str());
        rc = package_->Save(nullptr, 1);
    }
    package_.reset();
    if (rc) {
        ForceDeleteFile(name + "_");
    } else if (changed_ && !IsUnsetStamp(packageStamp_)) {
        SetFileTimeFromStamp(name, packageStamp_);
    }
    changed_ = false;
    return rc;
}

int CPelqApply::SetEntityFlags(const CPelqApplyInfo& item) {
    if (int rc = OpenPackage(item)) return rc;
    TpkEntry* e = package_->FindEntry(item.entityName);
    if (!e) return 101;
    e->pendingFlags = item.entryRecord.flags;
    changed_ = true;
    return 0;
}

int CPelqApply::SetPackageKey(const CPelqApplyInfo& item) {
    if (int rc = OpenPackage(item)) return rc;
    package_->SetKey(item.packageKey);
    changed_ = true;
    return 0;
}

int CPelqApply::ReplaceEntity(const CPelqApplyInfo& item) {
    if (int rc = OpenPackage(item)) return rc;
    changed_ = true;
    if (TpkEntry* e = package_->FindEntry(item.entityName)) package_->RemoveEntry(e);
    return package_->AddFile(lastExtracted_, item.entityName.c_str(), item.entryRecord.flags) ? 101 : 0;
}

void CPelqApply::AddPartitionPart(const CPelqApplyInfo& item) {
    PartitionGroup* group = nullptr;
    for (auto& g : groups_)
        if (EqualsNoCase(g.target, item.partitionTarget)) group = &g;
    if (!group) {
        groups_.push_back(PartitionGroup{item.partitionTarget, item.partCount, item.stamp, {}});
        group = &groups_.back();
    }
    group->parts.push_back(PartitionPart{lastExtracted_, item.partIndex, item.size});
}

int CPelqApply::JoinAllPartitions() {
    for (auto& g : groups_)
        if (int rc = JoinPartitionGroup(g)) return rc;
    return 0;
}

int CPelqApply::JoinPartitionGroup(PartitionGroup& group) {
    const char* target = group.target.c_str();
    if (static_cast<int32_t>(group.parts.size()) != group.partCount) {
        RecordPatchError(150, 0, "FILE : %s, LIST COUNT / TOTAL COUNT : %d / %d", target,
                         static_cast<int>(group.parts.size()), group.partCount);
        return 150;
    }
    auto find = [&](int32_t index) -> const PartitionPart* {
        for (auto& p : group.parts)
            if (p.index == index) return &p;
        return nullptr;
    };
    plat::File first;
    const PartitionPart* head = nullptr;
    uint64_t end = 0;
    std::vector<uint8_t> block;
    for (int32_t i = 0; i < group.partCount; ++i) {
        const PartitionPart* part = find(i);
        if (!part) {
            RecordPatchError(152, 0, "FILE : %s, CANNOT FIND INFORMATION OF INDEX : %d", target, i);
            return 152;
        }
        const char* path = part->path.c_str();
        if (i == 0) {
            head = part;
            first = plat::File::Open(ToLocalPath(part->path), plat::rawfile::kWrite, plat::rawfile::kOpenExisting);
            if (!first) {
                RecordPatchError(13, static_cast<int32_t>(plat::GetLastError()),
                                 "FILE : %s, FAIL TO OPEN FIRST PARTITION FILE.", path);
                return 13;
            }
            int64_t size = first.Size();
            if (size < 0) {
                RecordPatchError(15, static_cast<int32_t>(plat::GetLastError()),
                                 "FILE : %s, FAIL TO MOVE FILE POINTER AT END.", path);
                return 15;
            }
            if (size != part->size) {
                RecordPatchError(15, 0, "FILE : %s, SIZE OF MOVED FILE POINTER TO END IS DIFFERENT WITH FILE SIZE.",
                                 path);
                return 15;
            }
            end = static_cast<uint64_t>(size);
            continue;
        }
        plat::File in = plat::File::Open(ToLocalPath(part->path), plat::rawfile::kRead, plat::rawfile::kOpenExisting);
        if (!in) {
            RecordPatchError(13, static_cast<int32_t>(plat::GetLastError()),
                             "FILE : %s, FAIL TO OPEN FIRST PARTITION FILE.", path);
            return 13;
        }
        if (block.empty()) block.resize(kJoinBlock);
        uint64_t readTotal = 0, written = 0;
        while (readTotal < static_cast<uint64_t>(part->size < 0 ? 0 : part->size)) {
            size_t got = 0;
            if (!in.ReadAt(readTotal, block.data(), block.size(), &got)) {
                RecordPatchError(17, static_cast<int32_t>(plat::GetLastError()), "FILE : %s, FAIL TO READ PARTITION FILE.",
                                 path);
                return 17;
            }
            // A part that ends before its recorded size: nothing more will
            // come, so the join stops instead of waiting for bytes.
            if (got == 0) break;
            readTotal += got;
            if (!first.WriteAt(end, block.data(), got)) {
                RecordPatchError(16, static_cast<int32_t>(plat::GetLastError()),
                                 "FILE : %s, FAIL TO APPEND PARTITION FILE TO THE FIRST PARTITION FILE.",
                                 head->path.c_str());
                return 16;
            }
            end += got;
            written += got;
        }
        in.Close();
        if (readTotal < static_cast<uint64_t>(part->size)) {
            RecordPatchError(151, 0, "FILE : %s, READ AND WRITE SIZE DIFFERENT IN PARTITION FILE", path);
            return 151;
        }
        ForceDeleteFile(part->path);
        if (readTotal != written) {
            RecordPatchError(151, 0, "FILE : %s, READ AND WRITE SIZE DIFFERENT IN PARTITION FILE", path);
            return 151;
        }
    }
    first.Close();
    std::error_code ec;
    std::filesystem::rename(ToLocalPath(head->path), ToLocalPath(group.target), ec);
    if (ec) {
        RecordPatchError(11, 0, "FILE : %s, FAIL TO RENAME PARTITION FILE.", head->path.c_str());
        return 11;
    }
    if (!IsUnsetStamp(group.stamp)) SetFileTimeFromStamp(group.target, group.stamp);
    return 0;
}

int CPelqApply::Finish() {
    int rc = ClosePackage();
    if (rc == 0) return JoinAllPartitions();
    if (rc == kTpkCancelled) return 1;
    RecordPatchCode(100);
    return 100;
}

}  // namespace klpatch
