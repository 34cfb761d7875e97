// xCommands from web pages: the split and the manager's command run with
// any text. Nothing may be called that the allow-list does not name: the
// scratch state root's list names only a library that is not there (the
// default list's helper library is built beside this program).
#include <cstddef>
#include <cstdint>
#include <string>

#include "../../core/fuzz/FuzzRoot.h"
#include "sxcore/CxDocument.h"
#include "sxsvc/AddOnCalls.h"
#include "sxsvc/CMngExLauncher.h"
#include "sxsvc/CMngExLauncherMessage.h"
#include "plat/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool listed = [] {
        sxfuzz::ScratchRoot();
        return plat::reg::SetString(plat::reg::kCurrentUser, CxDocument::kSettingsKey, sx::kXCommandAllowValue,
                                    "NoSuchHelper.dll:ShowPatchOption") == 0;
    }();
    if (!listed) __builtin_trap();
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
