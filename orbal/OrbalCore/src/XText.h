// Text conversions of the old generation's W forms: wide names are UTF-16,
// the platform takes UTF-8.
#pragma once

#include <string>

namespace OrbalCore::XImpl {

// UTF-8 of a NUL-terminated UTF-16 text; unpaired surrogates become U+FFFD.
std::string Utf8FromUtf16(const char16_t* text);

}  // namespace OrbalCore::XImpl
