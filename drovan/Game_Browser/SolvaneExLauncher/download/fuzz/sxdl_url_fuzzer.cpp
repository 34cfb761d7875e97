// The URL helpers of CNet on any text: the check, the object path and the
// escaping, with the properties the downloads rely on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sxdl/Download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    const char* text = url.c_str();  // stops at the first NUL, as a caller's text would
    const int check = sxdl::CheckUrl(text);
    if (check != 0 && check != 12) __builtin_trap();

    char path[300];
    if (sxdl::GetObjectPath(text, path, sizeof path) == 0) {
        if (path[0] != '/' || std::strstr(text, path) == nullptr) __builtin_trap();
    }
    char tiny[4];
    if (sxdl::GetObjectPath(text, tiny, sizeof tiny) == 0 && std::strlen(tiny) >= sizeof tiny) __builtin_trap();

    // The escaped form holds only printable ASCII other than space, and
    // escaping it again changes nothing.
    const std::string escaped = sxdl::EscapeForRequest(text);
    for (unsigned char c : escaped) {
        if (c <= 0x20 || c >= 0x7f) __builtin_trap();
    }
    if (sxdl::EscapeForRequest(escaped.c_str()) != escaped) __builtin_trap();
    return 0;
}
