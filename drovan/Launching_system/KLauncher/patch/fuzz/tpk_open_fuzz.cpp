// TPAK packages sit on the user's disk and come in downloads. Each input is
// opened as a package and every entry read, raw and decoded; sizes from the
// file must never make a read pass the file or an allocation run away.
#include <cstdint>
#include <vector>

#include "fuzz_dir.h"
#include "klpatch/Tpk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace klpatch;
    static fuzz::ScratchDir scratch;
    auto path = scratch.Write("in.tpk", data, size);
    TpkArchive a;
    if (a.Open(path.string(), false) != 0) return 0;
    for (auto& e : a.entries()) {
        std::vector<uint8_t> out;
        e->ReadData(a.file(), &out, -1, &a.packageKey(), true);
        if (e->ReadData(a.file(), &out, -1, &a.packageKey(), false) == 0) fuzz::Check(out.size() == e->record.originalSize);
    }
    return 0;
}
