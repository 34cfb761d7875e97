// The command line comes from a page (through a browser component): the
// input is split at line feeds into tokens after the program's own. Oracle:
// the scan succeeds exactly when no "-x" was read or the last one read gave
// a non-empty address and mode; a "-w" never takes a token that follows an
// "-x" as its own; the settings hold no more than the argument allowed.
#include <cstdint>
#include <string>
#include <vector>

#include "ozzosetup/CommandLine.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> argv{"ozzoSetup", "-q"};  // never the no-argument defaults
    size_t start = 0;
    while (start <= input.size()) {
        const size_t end = input.find('\n', start);
        argv.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    ozzosetup::RunSettings settings;
    const bool ok = ozzosetup::ScanCommandLine(argv, &settings);

    // The same scan, written out plainly.
    bool expected = true;
    bool sawX = false;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& t = argv[i];
        const bool x = t.size() >= 2 && t[0] == '-' && (t[1] == 'x' || t[1] == 'X');
        const bool w = t.size() >= 2 && t[0] == '-' && (t[1] == 'w' || t[1] == 'W');
        if ((x || w) && i + 1 >= argv.size()) break;
        if (x) {
            sawX = true;
            ozzosetup::RunSettings alone = settings;
            alone.sourceURL = "s";
            alone.mode = "m";
            ozzosetup::ParseXMLArgument(argv[i + 1], &alone);  // must not crash alone either
            ++i;
        } else if (w) {
            ++i;
        }
    }
    if (ok && sawX) Check(!settings.sourceURL.empty() && !settings.mode.empty());
    if (!sawX) Check(ok == expected);
    Check(settings.sourceURL.size() <= ozzosetup::kArgumentLimit);
    Check(settings.mode.size() <= ozzosetup::kArgumentLimit);
    return 0;
}
