// Fuzz target: Set-Cookie lines and the cookie jar. Input: a URL on the
// first line, the cookie line after it. The jar lives in a private folder.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "plat/inet.h"

namespace {
std::string g_root;
void RemoveRoot() {
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_root.empty()) {
        std::string dir = (std::filesystem::temp_directory_path() / "inet-cookie-fuzz-XXXXXX").string();
        if (!mkdtemp(dir.data())) return 0;
        g_root = dir;
        setenv("PELMORA_ROOT", dir.c_str(), 1);
        atexit(RemoveRoot);
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t nl = text.find('\n');
    std::string url = nl == std::string::npos ? "http://www.portal.example/a/b" : text.substr(0, nl);
    std::string line = nl == std::string::npos ? text : text.substr(nl + 1);
    plat::inet::SetCookie(url, line);
    plat::inet::GetCookie(url);
    plat::inet::GetCookie(url, line.substr(0, line.find('=')));
    if (size % 7 == 0) plat::inet::ClearSessionCookies();
    return 0;
}
