// The patcher's command line comes from whoever starts it. Any text splits
// into at most ten tokens, each taken from the text, without reading past it.
#include <cstdint>
#include <string>

#include "wendway/Patcher.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    wendway::CommandLine out;
    std::string wrongRoot;
    if (wendway::ParseCommandLine(text, &out, &wrongRoot)) {
        Check(out.registryRoot == "HKLM" || out.registryRoot == "HKCU");
        Check(wrongRoot.empty());
        for (const std::string* token :
             {&out.gameFolder, &out.listUrl, &out.remotePath, &out.netCheck, &out.subkey})
            Check(token->size() <= text.size() && text.find(*token) != std::string::npos);
        Check(out.checkMethod == 0 || out.checkMethod == 1);
    } else if (!wrongRoot.empty()) {
        Check(text.find(wrongRoot) != std::string::npos);
    }
    const std::string name = wendway::BaseNameOfUrl(text);
    Check(name.find('/') == std::string::npos && name.find('\\') == std::string::npos && name != ".." &&
          name != ".");
    return 0;
}
