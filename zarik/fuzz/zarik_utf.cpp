// The six UTF converters and the wide helpers over outside bytes: no fault,
// pointers stay in bounds, and strict conversions round-trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VuqBase/Vuq_Utf.h"

namespace {

template <class From, class To, class Fn>
int Convert(const std::vector<From>& source, size_t room, int flags, Fn fn, std::vector<To>* out) {
    out->assign(room, To{});
    const From* s = source.data();
    To* t = out->data();
    int result = fn(&s, source.data() + source.size(), &t, out->data() + room, flags);
    if (s < source.data() || s > source.data() + source.size()) std::abort();
    if (t < out->data() || t > out->data() + room) std::abort();
    if (result < 0 || result > 3) std::abort();
    out->resize(static_cast<size_t>(t - out->data()));
    return result;
}

template <class T>
std::vector<T> Units(const uint8_t* data, size_t size) {
    std::vector<T> units(size / sizeof(T));
    if (!units.empty()) std::memcpy(units.data(), data, units.size() * sizeof(T));
    return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<unsigned char> bytes(data, data + size);
    std::vector<char16_t> u16 = Units<char16_t>(data, size);
    std::vector<char32_t> u32 = Units<char32_t>(data, size);
    std::vector<unsigned char> o8;
    std::vector<char16_t> o16;
    std::vector<char32_t> o32;
    for (int flags : {Vuq_Utf::kStrict, Vuq_Utf::kLenient}) {
        for (size_t room : {size_t{0}, size_t{3}, 4 * size + 4}) {
            Convert(bytes, room, flags, Vuq_Utf::Utf8ToUtf16, &o16);
            Convert(bytes, room, flags, Vuq_Utf::Utf8ToUtf32, &o32);
            Convert(u16, room, flags, Vuq_Utf::Utf16ToUtf8, &o8);
            Convert(u16, room, flags, Vuq_Utf::Utf16ToUtf32, &o32);
            Convert(u32, room, flags, Vuq_Utf::Utf32ToUtf8, &o8);
            Convert(u32, room, flags, Vuq_Utf::Utf32ToUtf16, &o16);
        }
    }
    // Strict UTF-8 that converts cleanly comes back byte for byte.
    if (Convert(bytes, size + 1, Vuq_Utf::kStrict, Vuq_Utf::Utf8ToUtf16, &o16) == Vuq_Utf::kOk) {
        std::vector<unsigned char> back;
        if (Convert(o16, 3 * o16.size() + 1, Vuq_Utf::kStrict, Vuq_Utf::Utf16ToUtf8, &back) != Vuq_Utf::kOk) std::abort();
        if (back != bytes) std::abort();
    }
    for (size_t i = 0; i < size; ++i) {
        Vuq_Utf::IsLegalUtf8Sequence(data + i, data + size);
        Vuq_Utf::IsLegalUtf8(data + i, static_cast<int>(size - i < 4 ? size - i : 4));
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    Vuq::Utf8ToWide(text.c_str());
    std::u16string wide = Vuq::AnsiToWide(text.c_str());
    Vuq::WideToAnsi(wide.c_str());
    std::u16string units(u16.begin(), u16.end());
    Vuq::WideToUtf8(units.c_str());
    Vuq::WideToAnsi(units.c_str());
    return 0;
}
