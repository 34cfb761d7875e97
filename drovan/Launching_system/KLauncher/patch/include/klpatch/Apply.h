// The apply engine: carries out apply items once their files are on disk.
// Extracts archives (beneath their target folder only), stamps times,
// deletes files (beneath the game folder only), changes TPAK packages entry
// by entry, and joins the parts of partitioned files. At most one package
// is open between items; it is saved when another package is needed, by
// Finish, or by the destructor.
//
// With a game folder set, every write goes beneath it through
// UpdateFolder: a path outside it or through a link inside it fails its
// item and writes nothing. A package is changed on a working copy in the
// temporary folder; the save is checked against the list's byte sums of
// the entities it rewrote and only then replaces the package (atomically),
// so a failed or refused save leaves the package byte for byte as it was.
// The package format itself carries nothing that shows a wrong key (an
// entity deciphered with it is garbage of the right size): an enciphered
// entity is re-keyed, or loses its cipher, only when the list gives its
// byte sum; otherwise the package is left as it was and the close fails
// with kEntityCheckFailed, its reason logged and recorded.
//
// Results: 0, 1 cancelled, 11/13/15/16/17/150/151/152 join failures, 71-76 or
// a negative code from extraction, 100 a package cannot be opened or saved,
// 101 an entity cannot be found or added.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "klpatch/Miniunz.h"
#include "klpatch/PatchInfo.h"
#include "klpatch/Tpk.h"
#include "klpatch/UpdateFolder.h"

namespace klpatch {

struct PartitionPart {
    std::string path;
    int32_t index = 0;
    int32_t size = 0;
};

struct PartitionGroup {
    std::string target;
    int32_t partCount = 0;
    int64_t stamp = 0;
    std::vector<PartitionPart> parts;
};

class I_Apply {
public:
    virtual ~I_Apply() = default;
    virtual void SetCancelCheck(std::function<int()> fn) = 0;
    virtual void SetFileNameCallback(std::function<void(const char*)> fn) = 0;
    virtual void SetProgressCallback(std::function<void(int64_t, int64_t)> fn) = 0;
    virtual void SetPercentCallback(std::function<void(int)> fn) = 0;
    virtual int ApplyItem(CBApplyFileInfo* item) = 0;
    virtual int Finish() = 0;
    virtual void Release() = 0;
    virtual void AddPartitionPart(const CPelqApplyInfo& item) = 0;
    virtual void ClearPartitionGroups() = 0;
    virtual int JoinAllPartitions() = 0;
    virtual int JoinPartitionGroup(PartitionGroup& group) = 0;
    // The folder every write stays beneath; false when it cannot be opened.
    virtual bool SetGameFolder(const std::string& folder) = 0;
    // After a failed update: drops the open package unsaved and removes what
    // this run left half done (extracted entity files, parts not joined).
    virtual void Abandon() = 0;
};

I_Apply* CreateApply();

class CPelqApply : public I_Apply {
public:
    // Chunk size the engine gives its packages: pieces of 10 bytes (the
    // package default) make a large save crawl.
    static constexpr uint32_t kPackageChunk = 64 * 1024;
    static constexpr size_t kJoinBlock = 512000;

    CPelqApply() = default;
    ~CPelqApply() override;

    void SetCancelCheck(std::function<int()> fn) override { cancel_ = std::move(fn); }
    void SetFileNameCallback(std::function<void(const char*)> fn) override { fileName_ = std::move(fn); }
    void SetProgressCallback(std::function<void(int64_t, int64_t)> fn) override { progress_ = std::move(fn); }
    void SetPercentCallback(std::function<void(int)> fn) override { percent_ = std::move(fn); }
    int ApplyItem(CBApplyFileInfo* item) override;
    int Finish() override;
    void Release() override { delete this; }
    void AddPartitionPart(const CPelqApplyInfo& item) override;
    void ClearPartitionGroups() override { groups_.clear(); }
    int JoinAllPartitions() override;
    int JoinPartitionGroup(PartitionGroup& group) override;
    bool SetGameFolder(const std::string& folder) override { return root_.Open(folder); }
    void Abandon() override;

    int ExtractArchive(const CPelqApplyInfo& item);
    int ExtractMember(const CPelqApplyInfo& item);
    int OpenPackage(const CPelqApplyInfo& item);
    int ClosePackage();
    int SetEntityFlags(const CPelqApplyInfo& item);
    int SetPackageKey(const CPelqApplyInfo& item);
    int ReplaceEntity(const CPelqApplyInfo& item);
    int DeleteFile(const CPelqApplyInfo& item);

    const std::vector<PartitionGroup>& groups() const { return groups_; }
    TpkArchive* openPackage() const { return package_.get(); }
    const std::string& lastExtracted() const { return lastExtracted_; }
    // Test hook: how many times a package was opened.
    int packageOpens() const { return opens_; }

    // ClosePackage's code when a rewritten entity does not match its byte
    // sum in the list, or has none to be checked against (the package is
    // left as it was).
    static constexpr int kEntityCheckFailed = -300;

private:
    CPelqMiniunz& Extractor();
    bool StampFile(const std::string& path, int64_t stamp) const;
    void RemoveArchive(const CPelqApplyInfo& item);
    void TakeChecks(const CPelqApplyInfo& item);
    std::vector<std::string> EntitiesToCheck() const;
    // Enciphered entities the save would re-key or decipher for good that
    // have no byte sum in the list to check the result.
    std::vector<std::string> UncheckableEntities() const;
    int CheckEntities(const std::vector<std::string>& names);
    int PutPackageBack();
    void DropWorkCopy();

    UpdateFolder root_;
    std::string packagePath_;  // the open package as the items name it
    std::string workPath_;     // its working copy
    std::vector<EntityCheck> checks_;
    std::vector<const void*> checksTaken_;
    std::vector<std::string> temporaries_;
    std::string lastExtracted_;
    std::unique_ptr<CPelqMiniunz> extractor_;
    std::unique_ptr<TpkArchive> package_;
    bool changed_ = false;
    int64_t packageStamp_ = 0;
    std::function<int()> cancel_;
    std::function<void(const char*)> fileName_;
    std::function<void(int64_t, int64_t)> progress_;
    std::function<void(int)> percent_;
    std::vector<PartitionGroup> groups_;
    int opens_ = 0;
};

}  // namespace klpatch
