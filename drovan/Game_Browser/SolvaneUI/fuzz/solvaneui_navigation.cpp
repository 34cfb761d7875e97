// The navigation classifier and its neighbours on any address. The first
// byte picks the frame flags; the rest is the address.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Navigation.h"
#include "ScriptText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool top = (data[0] & 1) != 0;
    const bool allowed = (data[0] & 2) != 0;
    std::string url(reinterpret_cast<const char*>(data + 1), size - 1);
    const solvaneui::Navigation kind = solvaneui::ClassifyNavigation(url, top, allowed);
    // A command is forwarded only from an allowed top-level document.
    if (kind == solvaneui::Navigation::kCommand && !(top && allowed)) __builtin_trap();
    if (kind != solvaneui::Navigation::kLoad && !solvaneui::IsCommandAddress(url)) __builtin_trap();
    plat::fetch::Policy policy;
    policy.hosts = {"ozzo.com"};
    (void)solvaneui::PageAllowed(policy, url);
    (void)solvaneui::HasKeepPageMarker(url);
    // A local page's address names a file beneath the page folder, with no
    // segment a browser reads as a dot segment ("%2e" is a dot to it).
    const std::string resolved = solvaneui::ResolveAddress(url, "/cwd");
    if (resolved.rfind("file://", 0) == 0) {
        if (resolved.rfind("file:///cwd/", 0) != 0) __builtin_trap();
        const std::string path = resolved.substr(7, resolved.find_first_of("?#") - 7);
        size_t start = 1;
        while (start <= path.size()) {
            const size_t end = std::min(path.find('/', start), path.size());
            std::string dots;
            for (size_t i = start; i < end; ++i) {
                const bool encoded = path.compare(i, 3, "%2e") == 0 || path.compare(i, 3, "%2E") == 0;
                dots += encoded ? '.' : path[i];
                if (encoded) i += 2;
            }
            if (dots == "." || dots == "..") __builtin_trap();
            start = end + 1;
        }
    }
    // Whatever the text, its literal is one line with no bare quote.
    const std::string literal = solvaneui::JsString(url);
    for (size_t i = 1; i + 1 < literal.size(); ++i) {
        if (literal[i] == '\n' || literal[i] == '\r') __builtin_trap();
        if (literal[i] == '"') {
            size_t backslashes = 0;
            for (size_t j = i; j > 0 && literal[j - 1] == '\\'; --j) ++backslashes;
            if (backslashes % 2 == 0) __builtin_trap();
        }
    }
    return 0;
}
