// Hessian messages from the wire: reading must never fault, over-read or
// recurse without bound, and whatever reads must write and read again.
#include <cstdint>
#include <cstdlib>

#include "wisp/HessianMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    wisp::MemoryReader reader(data, size);
    wisp::HessianMessage message;
    wisp::VariantList values;
    bool ok = message.Read(values, reader);
    if (reader.GetPosition() > size) std::abort();
    if (!ok) return 0;

    wisp::MemoryWriter writer;
    if (!message.Write(writer, values)) std::abort();
    wisp::MemoryReader again(writer.GetData(), writer.GetLength());
    wisp::HessianMessage copy;
    wisp::VariantList copied;
    if (!copy.Read(copied, again) || again.GetRemaining() != 0) std::abort();
    if (copied.GetCount() != values.GetCount() || copy.IsFault() != message.IsFault()) std::abort();
    wisp::MemoryWriter rewritten;
    if (!copy.Write(rewritten, copied) || rewritten.GetLength() != writer.GetLength()) std::abort();
    return 0;
}
