// Text conversions of the old generation's W forms: wide names are UTF-16,
// the platform takes UTF-8.
#pragma once

#include <string>

#include "plat/utf.h"

namespace OrbalCore::XImpl {

// UTF-8 of a NUL-terminated UTF-16 text ("" for null); unpaired surrogates
// become U+FFFD.
inline std::string Utf8FromUtf16(const char16_t* text) { return plat::utf::ToUtf8(text); }

}  // namespace OrbalCore::XImpl
