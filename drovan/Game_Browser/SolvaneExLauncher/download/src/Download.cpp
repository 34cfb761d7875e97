// The factory and the percent rule shared by the implementations.
#include "CNet.h"
#include "CTamvex.h"
#include "sxdl/Download.h"

namespace sxdl {

I_Download* CreateDownload(int kind, const char** netCheckerAddresses, int addressCount, std::mutex* jobLock) {
    if (kind == 0) return new CNet();
    if (kind != 1 || !netCheckerAddresses || addressCount <= 0 || !jobLock) return nullptr;
    return MakeTamvex(netCheckerAddresses, addressCount, jobLock);
}

bool SetFetchPolicy(I_Download* download, const plat::fetch::Policy* policy) {
    if (auto* net = dynamic_cast<CNet*>(download)) {
        net->SetPolicy(policy);
        return true;
    }
    return SetTamvexFetchPolicy(download, policy);
}

int DownloadSmallFile(I_Download* download, const char* localPath, const char* url) {
    if (auto* net = dynamic_cast<CNet*>(download)) return net->DownloadSmallFile(localPath, url);
    return rc::kWrongMode;
}

int DownloadPercent(uint64_t total, uint64_t done) {
    if (total == 0 || done == 0) return 0;
    if (done >= total) return 100;
    // The quotient first, in double precision: 29 of 100 gives 28.
    const double quotient = static_cast<double>(done) / static_cast<double>(total);
    return static_cast<int>(quotient * 100.0);
}

}  // namespace sxdl
