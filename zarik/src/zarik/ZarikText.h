// Fixed text fields of the endpoint's records: copies cut to the field and
// always terminated.
#pragma once

#include <cstddef>
#include <cstring>

inline void ZarikCopyText(char* out, size_t capacity, const char* text) {
    if (capacity == 0) return;
    size_t length = text != nullptr ? strnlen(text, capacity - 1) : 0;
    if (length > 0) std::memcpy(out, text, length);
    out[length] = '\0';
}
