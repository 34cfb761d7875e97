#include "pelmgr/RunLock.h"

#include <sys/stat.h>
#include <unistd.h>

#include "pelmgr/SystemFolders.h"

namespace pelmgr {

RunLock RunLock::Take(const std::filesystem::path& downloadFolder, std::string* why) {
    return RunLock(plat::FolderLock::Take(downloadFolder, kRunLockFileName, why));
}

RunLock RunLock::MakeAndTake(const std::filesystem::path& downloadFolder, std::string* why) {
    const std::filesystem::path parent = downloadFolder.parent_path();
    struct stat st {};
    if (::lstat(parent.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
        if (why) {
            *why = downloadFolder.string() + ": the folder it is made in, " + parent.string() +
                   ", belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        }
        return RunLock();
    }
    PrepareDownloadFolder(downloadFolder);
    return Take(downloadFolder, why);
}

}  // namespace pelmgr
