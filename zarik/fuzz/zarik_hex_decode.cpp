// Hex text of outside input (both decoders), and the round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VuqBase/Vuq_Codec.h"
#include "VuqBase/Vuq_DES.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<unsigned char> out(size / 2 + 1);
    Vuq::HexDecode(out.data(), text.c_str(), static_cast<int>(size));
    Vuq::HexDecode(out.data(), text.c_str(), 0);
    Vuq_DES::HexToBytes(text.c_str(), out.data());

    std::string hex = Vuq::HexEncode(data, static_cast<int>(size));
    std::vector<unsigned char> back(size + 1);
    if (size > 0) {
        if (!Vuq::HexDecode(back.data(), hex.c_str(), static_cast<int>(hex.size()))) std::abort();
        if (std::memcmp(back.data(), data, size) != 0) std::abort();
    }
    std::vector<char> lower(2 * size + 1);
    Vuq_DES::BytesToHex(data, static_cast<int>(size), lower.data());
    Vuq_DES::HexToBytes(lower.data(), back.data());
    if (size > 0 && std::memcmp(back.data(), data, size) != 0) std::abort();
    return 0;
}
