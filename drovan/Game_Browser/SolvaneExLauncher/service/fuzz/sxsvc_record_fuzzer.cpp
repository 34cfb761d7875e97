// Patcher records as any process could send them: any kind, any size, any
// bytes. The handler must read only the bytes it was given and answer 0 to
// anything but a 164-byte record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sxsvc/PatcherRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uint32_t clock = 0;
    static sx::PatcherRecordHandler handler(
        sx::RecordSink{[](const char* t) { (void)std::strlen(t); }, [](int, int) {}, [](int) {}, [](int, int, int) {},
                       [](const char* t) { (void)std::strlen(t); }, [](int, int) {}, [](const char*) {}, [](int) {}},
        [] { return 4; }, [] { return clock; });
    if (size < 5) return 0;
    plat::CopyData record;
    record.dwData = data[0];
    clock += data[1] * 10u;
    const bool descendant = (data[2] & 1) != 0;
    // An exact-size copy, so reading past it is caught.
    std::vector<uint8_t> bytes(data + 3, data + size);
    record.cbData = static_cast<uint32_t>(bytes.size());
    record.lpData = bytes.empty() ? nullptr : bytes.data();
    const intptr_t answer = handler.Handle(record, descendant);
    if (answer != 0 && (!descendant || bytes.size() != sx::kRecordSize)) __builtin_trap();
    return 0;
}
