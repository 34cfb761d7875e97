#include "klpatch/Miniunz.h"

#include "klpatch/PatchCommon.h"
#include "plat/confined.h"
#include "plat/zip.h"

namespace klpatch {

namespace {

// minizip's codes for damaged data, as callers saw them on Windows.
constexpr int kUnzBadZipFile = -103;
constexpr int kUnzCrcError = -105;

int CodeOf(plat::zip::Error e) {
    using plat::zip::Error;
    switch (e) {
    case Error::kNone: return 0;
    case Error::kOpen: return 71;
    case Error::kGlobalInfo: return 72;
    case Error::kEntryInfo: return 73;
    case Error::kNext: return 74;
    case Error::kWrite: return 75;
    case Error::kRefused: return 75;
    case Error::kNoMemory: return 76;
    case Error::kCancelled: return 1;
    case Error::kCrc: return kUnzCrcError;
    default: return kUnzBadZipFile;
    }
}

}  // namespace

plat::confined::Folder CPelqMiniunz::OpenTarget(const std::string& targetFolder) const {
    if (openTarget_) return openTarget_(targetFolder);
    return plat::confined::Folder::Open(ToLocalPath(targetFolder), true);
}

void CPelqMiniunz::ReportProgress(int64_t total, int64_t done) {
    if (percent_) {
        int p = 0;
        if (total > 0 && done > 0) p = done >= total ? 100 : static_cast<int>(done * 100 / total);
        if (p != lastPercent_) {
            lastPercent_ = p;
            percent_(p);
        }
    } else if (progress_) {
        progress_(total, done);
    }
}

int CPelqMiniunz::ExtractAll(const std::string& archive, const std::string& targetFolder, bool withoutPaths) {
    written_ = 0;
    lastPercent_ = 0;
    target_ = targetFolder;
    plat::zip::Error err = plat::zip::Error::kNone;
    auto reader = plat::zip::Reader::Open(ToLocalPath(archive), &err);
    if (!reader) return err == plat::zip::Error::kGlobalInfo ? 72 : 71;
    auto folder = OpenTarget(targetFolder);
    if (!folder) {
        RecordPatchRefusal(75, "FOLDER : %s, REFUSED: a link or outside the game folder", targetFolder.c_str());
        return 75;
    }
    // Each folder is read once for the case-insensitive match of the
    // members' new names, not once per name.
    folder.KeepListings();

    int deferred = 0;  // a member that could not be written: the rest still goes
    for (const auto& entry : reader->entries()) {
        std::string bare;
        FileNameOf(entry.name, &bare);
        size_t cut = bare.find_last_of('\\');
        if (cut != std::string::npos) bare = bare.substr(cut + 1);
        if (entry.isFolder && withoutPaths) continue;  // only files land flat
        std::string outName = withoutPaths ? bare : entry.name;
        std::string why;
        if (!IsConfinedName(outName, &why)) {
            RecordPatchRefusal(75, "ZIP MEMBER %s OF %s REFUSED: %s", entry.name.c_str(), archive.c_str(), why.c_str());
            deferred = 75;
            continue;
        }
        if (entry.isFolder) {
            folder.MakeFolders(entry.name);
            continue;
        }
        current_ = bare;
        if (fileName_) fileName_(current_.c_str());
        plat::zip::ExtractOptions options;
        options.withPaths = !withoutPaths;
        options.overwrite = true;
        options.setTimes = true;
        int64_t base = written_;
        bool cancelled = false;
        options.progress = [&](const plat::zip::Progress& p) {
            written_ = base + static_cast<int64_t>(p.entryDone);
            ReportProgress(static_cast<int64_t>(entry.size), written_);
            if (cancel_ && cancel_() == 1) {
                cancelled = true;
                return false;
            }
            return true;
        };
        plat::zip::Error e = reader->Extract(entry, folder, options);
        if (cancelled || e == plat::zip::Error::kCancelled) return 1;
        if (e == plat::zip::Error::kRefused) {
            RecordPatchRefusal(75, "ZIP MEMBER %s OF %s REFUSED: a link member, or a link or folder in its place", entry.name.c_str(),
                               archive.c_str());
            deferred = 75;
            continue;
        }
        if (e == plat::zip::Error::kWrite) {
            RecordPatchError(75, 0, "FILE : %s, CANNOT BE WRITTEN", entry.name.c_str());
            deferred = 75;
            continue;
        }
        if (e != plat::zip::Error::kNone) return CodeOf(e);
    }
    return deferred;
}

int CPelqMiniunz::ExtractOne(const std::string& archive, const std::string& targetFolder, const std::string& member,
                             bool withoutPaths) {
    written_ = 0;
    lastPercent_ = 0;
    target_ = targetFolder;
    auto reader = plat::zip::Reader::Open(ToLocalPath(archive));
    if (!reader) return 71;
    const plat::zip::Entry* entry = reader->Find(member);
    if (!entry) return -1;
    std::string outName = entry->name;
    if (withoutPaths) {
        size_t cut = outName.find_last_of("/\\");
        if (cut != std::string::npos) outName = outName.substr(cut + 1);
    }
    std::string why;
    if (!IsConfinedName(outName, &why)) {
        RecordPatchRefusal(75, "ZIP MEMBER %s OF %s REFUSED: %s", entry->name.c_str(), archive.c_str(), why.c_str());
        return -1;
    }
    auto folder = OpenTarget(targetFolder);
    if (!folder) {
        RecordPatchRefusal(75, "FOLDER : %s, REFUSED: a link or outside the game folder", targetFolder.c_str());
        return -1;
    }
    if (entry->isFolder) return withoutPaths ? 0 : (folder.MakeFolders(entry->name) ? 0 : -1);
    FileNameOf(entry->name, &current_);
    if (fileName_) fileName_(current_.c_str());
    plat::zip::ExtractOptions options;
    options.withPaths = !withoutPaths;
    bool cancelled = false;
    options.progress = [&](const plat::zip::Progress& p) {
        written_ = static_cast<int64_t>(p.entryDone);
        ReportProgress(static_cast<int64_t>(entry->size), written_);
        if (cancel_ && cancel_() == 1) {
            cancelled = true;
            return false;
        }
        return true;
    };
    plat::zip::Error e = reader->Extract(*entry, folder, options);
    return e == plat::zip::Error::kNone && !cancelled ? 0 : -1;
}

}  // namespace klpatch
