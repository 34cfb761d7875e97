// Metainfo files from outside: loading must never fault or read past the
// input, and a package must narrow to each of its files without reading
// past "pieces" or "pieces bytes".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tamvexcore/TamvexMetaFile.h"

namespace {

void Probe(TamvexMetaFile& meta) {
    const int32_t count = meta.GetPieceCount();
    for (int32_t piece : {-1, 0, 1, count - 1, count}) {
        meta.GetPieceSize(piece);
        const std::string hash = meta.GetPieceHash(piece);
        if (!hash.empty() && hash.size() != 20) std::abort();
        const std::string edges = meta.GetPieceBytes(piece);
        if (!edges.empty() && edges.size() != 2) std::abort();
    }
    for (size_t cdn = 0; cdn <= meta.GetCdnList().size(); ++cdn) meta.GetCdnUrl(static_cast<int32_t>(cdn));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TamvexMetaFile fresh;
    if (fresh.LoadPackageFile(data, size, 0)) std::abort();  // no file list yet

    TamvexMetaFile meta;
    if (!meta.Load(data, size)) return 0;
    Probe(meta);
    if (!meta.IsPackage()) return 0;
    const size_t files = meta.GetFileList().size();
    // A handful of files is enough to reach every path; large lists only
    // repeat them.
    for (size_t i = 0; i < files && i < 8; ++i) {
        if (!meta.LoadPackageFile(data, size, static_cast<int32_t>(i))) continue;
        if (meta.GetPieceDigests().size() != 0 &&
            meta.GetPieceDigests().size() != static_cast<size_t>(meta.GetPieceCount()) * 20) {
            std::abort();
        }
        Probe(meta);
    }
    if (meta.LoadPackageFile(data, size, static_cast<int32_t>(files))) std::abort();
    return 0;
}
