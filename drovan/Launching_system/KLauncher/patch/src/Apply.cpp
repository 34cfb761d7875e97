#include "klpatch/Apply.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "klpatch/PatchCommon.h"
#include "plat/confined.h"
#include "plat/errors.h"
#include "plat/host.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/rawfile.h"
#include "plat/workfolder.h"

namespace klpatch {

I_Apply* CreateApply() { return new CPelqApply(); }

namespace {

constexpr size_t kCopyBlock = 1 << 20;

// A working copy's name in the temporary folder, unique in this process
// and among launchers sharing the folder. The first one a process makes in
// a folder removes the copies (and their saves' temporaries) of runs that
// were killed: a whole package each.
std::string NewWorkPath() {
    const std::filesystem::path folder = plat::TempDir();
    {
        static std::mutex lock;
        static std::set<std::string> swept;
        std::lock_guard<std::mutex> hold(lock);
        if (swept.insert(folder.string()).second) plat::RemoveAbandonedWorkFiles(folder, "tpk-", {".work", ".work_"});
    }
    static std::atomic<unsigned> counter{0};
    return (folder / ("tpk-" + std::to_string(plat::CurrentProcessId()) + "-" + std::to_string(counter.fetch_add(1)) +
                      ".work"))
        .string();
}

bool CopyAll(const plat::File& in, const plat::File& out) {
    std::vector<uint8_t> block(kCopyBlock);
    uint64_t at = 0;
    for (;;) {
        size_t got = 0;
        if (!in.ReadAt(at, block.data(), block.size(), &got)) return false;
        if (got == 0) return true;
        if (!out.WriteAt(at, block.data(), got)) return false;
        at += got;
    }
}

}  // namespace

CPelqApply::~CPelqApply() { ClosePackage(); }

CPelqMiniunz& CPelqApply::Extractor() {
    if (!extractor_) {
        extractor_ = std::make_unique<CPelqMiniunz>(cancel_, fileName_, progress_, percent_);
        extractor_->SetTargetOpener([this](const std::string& target) { return root_.OpenFolder(target, true); });
    }
    return *extractor_;
}

int CPelqApply::ExtractArchive(const CPelqApplyInfo& item) {
    return Extractor().ExtractAll(item.storedArchive.empty() ? item.sourcePath : item.storedArchive,
                                  item.targetFolder, false);
}

int CPelqApply::ExtractMember(const CPelqApplyInfo& item) {
    return Extractor().ExtractOne(item.storedArchive.empty() ? item.packagePath : item.storedArchive,
                                  item.targetFolder, item.sourcePath, true);
}

void CPelqApply::RemoveArchive(const CPelqApplyInfo& item) {
    if (!item.storedArchive.empty()) {
        ForceDeleteFile(item.storedArchive);  // in the launcher's own folders
        return;
    }
    root_.RemoveFile(item.sourcePath);
}

bool CPelqApply::StampFile(const std::string& path, int64_t stamp) const {
    if (IsUnsetStamp(stamp)) return false;
    plat::FileTimeNs t = stamp * 1000000000LL;
    return root_.SetTimes(path, &t, &t);
}

int CPelqApply::DeleteFile(const CPelqApplyInfo& item) {
    if (root_.IsOpen()) {
        std::string why;
        if (!root_.Reachable(item.sourcePath, &why)) {
            RecordPatchRefusal(9, "FILE : %s, NOT DELETED: %s", item.sourcePath.c_str(), why.c_str());
            return 0;
        }
        root_.RemoveFile(item.sourcePath);
        return 0;
    }
    // Only beneath the game folder (the item's target folder).
    std::string base = ToLocalPath(item.targetFolder), path = ToLocalPath(item.sourcePath);
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty() || path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 ||
        path[base.size()] != '/') {
        // Dropped like a refused list line.
        RecordPatchRefusal(9, "FILE : %s, NOT BENEATH %s", item.sourcePath.c_str(), item.targetFolder.c_str());
        return 0;
    }
    std::string rel = path.substr(base.size() + 1);
    std::string why;
    if (!IsConfinedName(rel, &why)) {
        RecordPatchRefusal(9, "FILE : %s, REFUSED: %s", item.sourcePath.c_str(), why.c_str());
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
    RemoveArchive(*item);
    lastExtracted_ = item->sourcePath;
    size_t dot = lastExtracted_.rfind('.');
    if (dot != std::string::npos) lastExtracted_.resize(dot);
    if (item->kind == kApplyExtractFile) {
        if (item->partitioned) {
            AddPartitionPart(*item);
            return 0;
        }
        StampFile(lastExtracted_, item->stamp);
        return 0;
    }
    if (item->kind == kApplyExtractPackage) {
        StampFile(lastExtracted_, item->stamp);
        return 0;
    }
    if (item->kind == kApplyReplaceEntity) {
        // Only a step towards the package: gone again if the update fails.
        temporaries_.push_back(lastExtracted_);
        const plat::FileTimeNs t = plat::FromWindowsFileTime(item->entryRecord.writeTime);
        root_.SetTimes(lastExtracted_, nullptr, &t);
        if (cancel_ && cancel_()) return 1;
        return recorded(ReplaceEntity(*item));
    }
    return 0;
}

int CPelqApply::OpenPackage(const CPelqApplyInfo& item) {
    if (package_) {
        if (EqualsNoCase(packagePath_, item.packagePath)) {
            TakeChecks(item);
            return 0;
        }
        int rc = ClosePackage();
        if (rc == kTpkCancelled) return 1;
        if (rc) return 100;
    }
    std::string why;
    if (!root_.Reachable(item.packagePath, &why)) {
        RecordPatchRefusal(100, "PACKAGE : %s, REFUSED: %s", item.packagePath.c_str(), why.c_str());
        return 100;
    }
    ++opens_;
    // The package is changed on a copy: whatever happens to the copy, the
    // package stays as it was until the checked result replaces it whole.
    plat::File in = root_.OpenFile(item.packagePath, plat::rawfile::kRead, plat::rawfile::kOpenExisting);
    if (!in) return 100;
    workPath_ = NewWorkPath();
    {
        plat::File out = plat::File::Open(workPath_, plat::rawfile::kRead | plat::rawfile::kWrite,
                                          plat::rawfile::kCreateAlways, 0600);
        if (!out || !CopyAll(in, out) || !out.Close()) {
            RecordPatchError(100, static_cast<int32_t>(plat::GetLastError()), "PACKAGE : %s, NO WORKING COPY",
                             item.packagePath.c_str());
            DropWorkCopy();
            return 100;
        }
    }
    package_ = std::make_unique<TpkArchive>();
    package_->SetChunkSize(kPackageChunk);
    packageStamp_ = item.packageStamp;
    packagePath_ = item.packagePath;
    if (package_->Open(workPath_, false) != 0) {
        package_.reset();
        DropWorkCopy();
        packagePath_.clear();
        return 100;
    }
    TakeChecks(item);
    return 0;
}

void CPelqApply::TakeChecks(const CPelqApplyInfo& item) {
    if (!item.entityChecks) return;
    for (const void* p : checksTaken_)
        if (p == item.entityChecks.get()) return;
    checksTaken_.push_back(item.entityChecks.get());
    checks_.insert(checks_.end(), item.entityChecks->begin(), item.entityChecks->end());
}

std::vector<std::string> CPelqApply::EntitiesToCheck() const {
    // What the save will decode and encode again (or take from a file);
    // entries copied as stored bytes cannot have changed.
    std::vector<std::string> names;
    for (const EntityCheck& c : checks_) {
        TpkEntry* e = package_->FindEntry(c.name);
        if (!e) continue;
        const bool enciphered = ((e->record.flags | e->pendingFlags) & kTpkEnciphered) != 0;
        if (!e->sourcePath.empty() || e->pendingFlags != e->record.flags || (package_->keyChanged() && enciphered))
            names.push_back(c.name);
    }
    return names;
}

std::vector<std::string> CPelqApply::UncheckableEntities() const {
    // Deciphering with the package's key and enciphering again with the same
    // key gives back the stored bytes whatever the key is; only a new key,
    // or dropping the cipher, puts what the key deciphers into the package.
    // Nothing in the format tells a wrong key (its output is garbage of the
    // right size, and compression wraps the ciphered bytes, so inflating
    // them says nothing about the key either): the list's byte sum is the
    // only check.
    const bool newKey = package_->keyChanged() && package_->workingKey() != package_->packageKey();
    std::vector<std::string> names;
    for (const auto& e : package_->entries()) {
        if (!e->sourcePath.empty() || !(e->record.flags & kTpkEnciphered)) continue;
        if (!newKey && (e->pendingFlags & kTpkEnciphered)) continue;
        bool summed = false;
        for (const EntityCheck& c : checks_) summed = summed || EqualsNoCase(c.name, e->name);
        if (!summed) names.push_back(e->name);
    }
    return names;
}

int CPelqApply::CheckEntities(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        TpkEntry* e = package_->FindEntry(name);
        if (!e) continue;
        int32_t wanted = 0;
        for (const EntityCheck& c : checks_)
            if (EqualsNoCase(c.name, name)) wanted = c.checksum;
        std::vector<uint8_t> plain;
        const int rc = e->ReadData(package_->file(), &plain, -1, &package_->workingKey(), false);
        uint32_t sum = 0;
        for (uint8_t b : plain) sum += b;
        if (rc < 0 || static_cast<int32_t>(sum) != wanted) {
            // A package whose key does not match its data decodes to
            // garbage: never let that replace the package.
            RecordPatchRefusal(100, "PACKAGE : %s, ENTITY %s: BYTE SUM %d, THE LIST SAYS %d; PACKAGE LEFT AS IT WAS",
                               packagePath_.c_str(), name.c_str(), rc < 0 ? rc : static_cast<int32_t>(sum), wanted);
            return kEntityCheckFailed;
        }
    }
    return 0;
}

int CPelqApply::PutPackageBack() {
    plat::File in = plat::File::Open(workPath_, plat::rawfile::kRead, plat::rawfile::kOpenExisting);
    plat::AtomicReplace out = root_.BeginReplace(packagePath_);
    if (!in || !out || !CopyAll(in, out.file()) || !out.Commit(true)) {
        RecordPatchError(100, static_cast<int32_t>(plat::GetLastError()), "PACKAGE : %s, CANNOT BE REPLACED",
                         packagePath_.c_str());
        return kTpkWriteFailed;
    }
    return 0;
}

void CPelqApply::DropWorkCopy() {
    if (workPath_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(workPath_, ec);
    std::filesystem::remove(workPath_ + "_", ec);  // a save's own temporary
    workPath_.clear();
}

int CPelqApply::ClosePackage() {
    if (!package_) return 0;
    int rc = 0;
    const std::string name = packagePath_;
    if (changed_) {
        if (fileName_) fileName_(name.c_str());
        const std::vector<std::string> uncheckable = UncheckableEntities();
        if (!uncheckable.empty()) {
            RecordPatchRefusal(100,
                               "PACKAGE : %s, %zu ENTITIES (%s...) WOULD BE RE-KEYED OR DECIPHERED WITHOUT A BYTE SUM "
                               "IN THE LIST TO CHECK THEM; PACKAGE LEFT AS IT WAS",
                               name.c_str(), uncheckable.size(), uncheckable.front().c_str());
            rc = kEntityCheckFailed;
        } else {
            const std::vector<std::string> check = EntitiesToCheck();
            rc = package_->Save(nullptr, 1);
            if (rc == 0) rc = CheckEntities(check);
        }
    }
    package_.reset();
    if (rc == 0 && changed_) {
        rc = PutPackageBack();
        if (rc == 0) StampFile(name, packageStamp_);
    }
    DropWorkCopy();
    packagePath_.clear();
    checks_.clear();
    checksTaken_.clear();
    changed_ = false;
    return rc;
}

void CPelqApply::Abandon() {
    package_.reset();
    DropWorkCopy();
    packagePath_.clear();
    checks_.clear();
    checksTaken_.clear();
    changed_ = false;
    for (const auto& g : groups_)
        for (const auto& p : g.parts) root_.RemoveFile(p.path);
    groups_.clear();
    for (const auto& t : temporaries_) root_.RemoveFile(t);
    temporaries_.clear();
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
            first = root_.OpenFile(part->path, plat::rawfile::kWrite, plat::rawfile::kOpenExisting);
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
        plat::File in = root_.OpenFile(part->path, plat::rawfile::kRead, plat::rawfile::kOpenExisting);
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
        root_.RemoveFile(part->path);
        if (readTotal != written) {
            RecordPatchError(151, 0, "FILE : %s, READ AND WRITE SIZE DIFFERENT IN PARTITION FILE", path);
            return 151;
        }
    }
    first.Close();
    if (!root_.Rename(head->path, group.target)) {
        RecordPatchError(11, static_cast<int32_t>(plat::GetLastError()), "FILE : %s, FAIL TO RENAME PARTITION FILE.",
                         head->path.c_str());
        return 11;
    }
    StampFile(group.target, group.stamp);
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
