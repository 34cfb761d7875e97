// The escape form of record texts: decoding outside text, and the round trip.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "VuqBase/Vuq_Codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string unescaped = Vuq::Util::UnescapeText(text.c_str());
    if (unescaped.size() > text.size()) std::abort();
    std::string plain = text.substr(0, text.find('\0'));
    if (Vuq::Util::UnescapeText(Vuq::Util::EscapeText(plain.c_str()).c_str()) != plain) std::abort();
    return 0;
}
