// The factory and the percent rule shared by the implementations.
#include "CNet.h"
#include "sxdl/Download.h"

namespace sxdl {

I_Download* CreateDownload(int kind, const char** netCheckerAddresses, int addressCount, std::mutex* jobLock) {
    if (kind == 0) return new CNet();
    // The engine downloader needs its NetChecker list and the job lock; it
    // joins this library separately, so kind 1 makes nothing here yet.
    (void)netCheckerAddresses;
    (void)addressCount;
    (void)jobLock;
    return nullptr;
}

int DownloadPercent(uint64_t total, uint64_t done) {
    if (total == 0 || done == 0) return 0;
    if (done >= total) return 100;
    // The quotient first, in double precision: 29 of 100 gives 28.
    const double quotient = static_cast<double>(done) / static_cast<double>(total);
    return static_cast<int>(quotient * 100.0);
}

}  // namespace sxdl
