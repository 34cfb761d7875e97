#include "pelmgr/RunLock.h"

namespace pelmgr {

RunLock RunLock::Take(const std::filesystem::path& downloadFolder, std::string* why) {
    return RunLock(plat::FolderLock::Take(downloadFolder, kRunLockFileName, why));
}

RunLock RunLock::MakeAndTake(const std::filesystem::path& downloadFolder, std::string* why) {
    return RunLock(plat::FolderLock::MakeAndTake(downloadFolder, kRunLockFileName, why));
}

}  // namespace pelmgr
