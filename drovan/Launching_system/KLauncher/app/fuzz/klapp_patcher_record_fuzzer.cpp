// The frame's patcher-record reader on any bytes: the first four bytes are
// the record id, the rest the copy-data bytes (any size); the sender is the
// started patcher, so every record reaches the reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "klapp/HeadlessFrame.h"
#include "klapp/PatcherRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kl::HeadlessFrame frame(nullptr);
    uint32_t id = 0;
    if (size >= 4) {
        std::memcpy(&id, data, 4);
        data += 4;
        size -= 4;
    }
    // A copy of exactly the given size, so reads past it are caught.
    std::vector<uint8_t> bytes(data, data + size);
    plat::CopyData copy;
    copy.dwData = id;
    copy.cbData = static_cast<uint32_t>(bytes.size());
    copy.lpData = bytes.empty() ? nullptr : bytes.data();
    kl::PatcherRecordOutcome out = kl::ReadPatcherRecord(copy, 7, 7, &frame);
    if (out.text.size() >= 160) __builtin_trap();
    return 0;
}
