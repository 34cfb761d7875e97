// The patch job: the work unit the front end runs once the advance patch is
// over. Seven steps in order, each reporting to the launcher window:
//
//   1 launcher window      from the command line
//   2 patch information    "<klii>/<game>/<game>_alinfo.ini": mode, options,
//                          patch base URL, install registry key
//   3 game folder          the registry value (HKCU, else HKLM)
//   4 update list          "<base>/qiv/newqiv/<game>.qiv" into the QIV folder
//   5 reading              every full-folder entry becomes a patch item
//   6 local check          by time and size, digest or cached digest
//   7 patching             download "<base>/dist/<game>/<name>.zip" into
//                          the patcher's own folder, unpack, stamp, cache
//                          the digest
//
// Trust: every fetch goes through the checked fetch with the update-list
// family's allow-list (UpdateHosts; https unless AllowPlainHttp), so a
// page-chosen "klii" cannot pick the patch server. Every write lands beneath
// the game folder, or beneath the platform folder a list macro names,
// through plat::confined; entries whose folder is absolute or climbs out
// ("..") are dropped and logged. An unpacked file replaces the old one only
// after its archive CRC and then its digest in the list matched. Archives
// never land in the game folder (on Windows "<name>.zip" was written beside
// the file, over any game file of that name): they wait in a work folder of
// this process beneath the temporary folder, removed on every way out (a
// kill's by the next run), and each is bounded by the archive size the list
// declares.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "klpatch/UpdateFolder.h"
#include "ozzopatch/FileHashCache.h"
#include "ozzopatch/PatchOptions.h"
#include "ozzopatch/PatchUtil.h"
#include "ozzopatch/QivReader.h"
#include "ozzowendway/CommandLine.h"
#include "ozzowendway/Messenger.h"
#include "plat/workfolder.h"

namespace ozzo {

// Whether entries of a list folder may be written (and read): beneath the
// game folder, or beneath the platform folder a list macro names; never an
// absolute folder or one that climbs out with "..". why gets the reason.
bool EntryFolderAllowed(const QivFolder& folder, std::string* why);

class CQivPatch : public CWorkUnit, public DownloadProgress {
public:
    CQivPatch(const WendwayCommandLine& commandLine, CDrovanMessenger& messenger);
    ~CQivPatch() override;

    int Run() override { return DoPatching(); }
    void End() override;
    void OnDownloadProgress(uint32_t bytes) override;

    // Runs the steps; 1 when all succeeded. A failed step ends with code 63
    // carrying the error code and text.
    int DoPatching();
    void SetError(int code, int stringId);

    int errorCode() const { return errorCode_; }
    const std::string& errorText() const { return errorText_; }
    // "what failed: why" once a step failed (a skipped patch is none).
    const std::string& failure() const { return failure_; }
    uint32_t patchCount() const { return count_; }
    uint32_t doneCount() const { return done_; }
    const std::string& listUrl() const { return listUrl_; }
    const std::string& archiveBase() const { return archiveBase_; }

    // The steps (public for tests), each 1 to go on or 0 to stop.
    int FindLauncherWindow();
    int GetGameInfo();
    int SetRootFolder();
    int DownloadQiv();
    int ParsingQiv();
    int CheckLocalFiles();
    int DoPatch();

private:
    struct Item {
        PatchItem item;
        std::string key;   // cache folder key: the folder text with '/'
        std::string path;  // the entry's path text (Windows form)
    };
    bool DownloadItem(const Item& item, const std::string& archive);
    bool UnpackItem(const Item& item, const plat::confined::Folder& folder, const std::string& archive,
                    uint32_t* digest);
    void StampItem(const Item& item, const plat::confined::Folder& folder);
    void Finish();
    void SaveCacheIfChanged();
    void Send(uint32_t code, int32_t value, std::string_view text = {});

    const WendwayCommandLine& commandLine_;
    CDrovanMessenger& messenger_;
    COptionWrapper& options_;
    plat::fetch::Policy policy_;
    CQivReader reader_;
    CFileHashCache cache_;
    bool cacheChanged_ = false;
    std::vector<Item> items_;
    plat::WorkFolder stage_;  // the archives of this run
    uint32_t count_ = 0;
    uint32_t done_ = 0;
    uint64_t totalBytes_ = 0;
    bool needPatch_ = false;

    std::string gameCode_;
    std::string listUrl_;
    std::string archiveBase_;
    std::string patchBase_;
    std::string localList_;
    std::string keyInstall_;
    std::string valuePath_;
    bool trimRight_ = false;

    int errorCode_ = 0;
    std::string failure_;
    std::string errorText_;

    // Download progress.
    uint32_t currentSize_ = 0;
    uint64_t currentBytes_ = 0;
    uint64_t overallBytes_ = 0;
    uint64_t startTick_ = 0;
    uint64_t lastPairTick_ = 0;
    bool pairClockStarted_ = false;
};

}  // namespace ozzo
