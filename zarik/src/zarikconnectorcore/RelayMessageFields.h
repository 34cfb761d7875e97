// What the relay items share to read the relay server's Hessian maps and
// word their failures.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "wisp/Variant.h"
#include "wisp/VariantMap.h"

namespace ZarikSignaling {

// printf-style text, cut to 511 bytes.
inline std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string FormatText(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

// The map's value under `key` with the wanted type; false with the reason.
inline bool TypedValue(const wisp::VariantMap& map, const char* key, uint8_t type, wisp::Variant* value,
                       std::string* error) {
    if (!map.Get(wisp::Variant(key, 0), *value)) {
        *error = FormatText("cannot found '%s' in hessian map", key);
        return false;
    }
    if (value->GetType() != type) {
        *error = FormatText("type of '%s' is not [%d:%s]; this type=[%d:%s]", key, type,
                            wisp::Variant::GetTypeName(type), value->GetType(),
                            wisp::Variant::GetTypeName(value->GetType()));
        return false;
    }
    return true;
}

}  // namespace ZarikSignaling
