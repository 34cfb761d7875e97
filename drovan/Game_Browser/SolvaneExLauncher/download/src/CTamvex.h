// CTamvex: I_Download over the P2P/CDN engine library, bound at run time.
#pragma once

#include <mutex>

#include "sxdl/Download.h"

namespace sxdl {

// Makes the engine downloader and starts the engine when no live object
// holds it. The object exists even when the engine library or one of its
// names is missing; it then answers 922 and never calls the engine.
I_Download* MakeTamvex(const char** addresses, int count, std::mutex* jobLock);

// SetFetchPolicy for an engine downloader: the metainfo address must pass
// the policy (the engine's own transfers are its affair). False when the
// object is not one.
bool SetTamvexFetchPolicy(I_Download* download, const plat::fetch::Policy* policy);

}  // namespace sxdl
