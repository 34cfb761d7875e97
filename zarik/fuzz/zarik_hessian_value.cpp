// Single Hessian values from the wire: reading must never fault, over-read or
// recurse without bound; a value read writes and reads back to a value that
// compares equal in kind and size.
#include <cstdint>
#include <cstdlib>

#include "wisp/Hessian.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    wisp::MemoryReader reader(data, size);
    wisp::Variant value;
    bool ok = wisp::Hessian::ReadValue(reader, value);
    if (reader.GetPosition() > size) std::abort();
    if (!ok || value.IsEnd()) return 0;

    wisp::MemoryWriter writer;
    if (!wisp::Hessian::WriteValue(writer, value)) std::abort();
    wisp::MemoryReader again(writer.GetData(), writer.GetLength());
    wisp::Variant copy;
    if (!wisp::Hessian::ReadValue(again, copy) || again.GetRemaining() != 0) std::abort();
    if (copy.GetType() != value.GetType() || copy.GetDataSize() != value.GetDataSize()) std::abort();
    // Copies, hashes and comparisons walk the whole value.
    wisp::Variant deep(value);
    (void)deep.Hash(1009);
    (void)deep.Compare(copy);
    return 0;
}
