// Game ids come from web pages: the id-to-library rule must never give a
// path outside the system folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ozzoChannelingPlugin/ozzoChannelingPlugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string id(reinterpret_cast<const char*>(data), size);
    const std::string path = ozzo::channeling::LaunchingLibraryPath(id);
    if (path.empty()) return 0;
    if (path.find("..") != std::string::npos || path.find('/') != std::string::npos ||
        path.rfind("_launching.dll") != path.size() - 14)
        std::abort();
    return 0;
}
