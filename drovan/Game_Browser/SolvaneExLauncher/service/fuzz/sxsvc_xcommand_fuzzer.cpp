// xCommands from web pages: the split and the manager's command run with
// any text. Nothing may be called that the allow-list does not name (the
// scratch state root has the default list, whose library is not there).
#include <cstddef>
#include <cstdint>
#include <string>

#include "../../core/fuzz/FuzzRoot.h"
#include "sxcore/CxDocument.h"
#include "sxsvc/AddOnCalls.h"
#include "sxsvc/CMngExLauncher.h"
#include "sxsvc/CMngExLauncherMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sxfuzz::ScratchRoot();
    static CxDocument document;
    static CMngExLauncherMessage messages(&document);
    static CMngExLauncher manager(&document, &messages);
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::char_traits<char>::length(text.c_str()));
    for (const std::string& field : sx::SplitXCommand(text.c_str())) {
        if (field.empty() || field.find(':') != std::string::npos) __builtin_trap();
    }
    sx::HasXCommandPrefix(text.c_str());
    const int result = manager.ExecuteXCommand(text.c_str());
    if (result != 0) __builtin_trap();
    return 0;
}
