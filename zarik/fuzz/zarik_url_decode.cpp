// Percent-decoding of outside text, and the encode/decode round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VuqBase/Vuq_Codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    for (int capacity : {0, 1, 7, static_cast<int>(size) + 1}) {
        std::string out(static_cast<size_t>(capacity), '\0');
        int written = -1;
        Vuq::UrlDecode(text.c_str(), out.data(), capacity, &written);
        if (written < 0 || written > capacity) std::abort();
    }
    std::string encoded = Vuq::UrlEncode(text.data(), static_cast<int>(size), "/:");
    std::string decoded(size + 1, '\0');
    int written = 0;
    if (!Vuq::UrlDecode(encoded.c_str(), decoded.data(), static_cast<int>(decoded.size()), &written)) std::abort();
    if (decoded.compare(0, static_cast<size_t>(written), text) != 0 || written != static_cast<int>(size)) std::abort();
    return 0;
}
