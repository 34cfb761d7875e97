// A test plug-in: XOR with the key's low byte; the key's next byte picks how
// it answers, so that one library shows every result a chain can meet.
//   mode 0: pass everything (result 0)
//   mode 1: hold until 8 bytes are there, then pass them (1, then 0)
//   mode 2: fail with the library's own code 0x1234 (2)
//   mode 3: hand out 4 bytes per call while more remain (3), the rest with 0
//   mode 4: answer a result no filter may give (7)
// XOR_FILTER_EXPORTS: 3 both functions, 1 the send function only, 0 none.
#include <cstdint>
#include <vector>

#include "OrbalFlow/OrbalFlow.h"
#include "OrbalHost.h"

namespace {

[[maybe_unused]] uint32_t Run(OrbalFlow::_THandle* input, OrbalFlow::_THandle* output, uint32_t key) {
    const uint8_t mask = static_cast<uint8_t>(key & 0xFF);
    const uint32_t mode = (key >> 8) & 0xFF;
    const int available = OrbalFlow::GetLength(input);
    int take = available;
    switch (mode) {
    case 1:
        if (available < 8) return 1;
        break;
    case 2:
        OrbalHost::SetLastError(0x1234);
        return 2;
    case 3:
        take = available > 4 ? 4 : available;
        break;
    case 4:
        return 7;
    default:
        break;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(take));
    if (take > 0) OrbalFlow::Read(input, bytes.data(), take);
    for (uint8_t& b : bytes) b ^= mask;
    if (take > 0) OrbalFlow::Write(output, bytes.data(), take);
    return mode == 3 && OrbalFlow::GetLength(input) > 0 ? 3 : 0;
}

}  // namespace

#define XOR_FILTER_API extern "C" __attribute__((visibility("default")))

#if XOR_FILTER_EXPORTS & 1
XOR_FILTER_API uint32_t DoSendFilter(void*, void*, OrbalFlow::_THandle* input, OrbalFlow::_THandle* output,
                                     uint32_t key) {
    return Run(input, output, key);
}
#endif

#if XOR_FILTER_EXPORTS & 2
XOR_FILTER_API uint32_t DoRecvFilter(void*, void*, OrbalFlow::_THandle* input, OrbalFlow::_THandle* output,
                                     uint32_t key) {
    return Run(input, output, key);
}
#endif

#if XOR_FILTER_EXPORTS == 0
XOR_FILTER_API int NotAFilter() { return 0; }
#endif
