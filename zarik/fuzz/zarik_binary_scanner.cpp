// Bounds-checked reads over outside bytes: the first byte picks the read
// order, the rest is the input. Reads past the end must throw, never fault.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "VuqBase/Vuq_BinaryScanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t plan = data[0];
    Vuq_BinaryScanner scanner;
    scanner.SetData(data + 1, static_cast<int>(size - 1));
    try {
        for (int step = 0; step < 64; ++step) {
            int before = scanner.GetPosition();
            std::string text;
            unsigned char bytes[16];
            switch ((plan + step * 7) % 6) {
            case 0: scanner.ReadU8(); break;
            case 1: scanner.ReadU16(); break;
            case 2: scanner.ReadU32(); break;
            case 3: scanner.ReadString8(text); break;
            case 4: scanner.ReadString16(text); break;
            case 5: scanner.ReadBytes(bytes, step % 17); break;
            }
            if (scanner.GetPosition() < before || scanner.GetPosition() > scanner.GetLength()) std::abort();
        }
    } catch (const Vuq_BinaryScannerException& e) {
        if (e.m_nErrorCode != 1 || scanner.GetPosition() > scanner.GetLength()) std::abort();
    }
    return 0;
}
