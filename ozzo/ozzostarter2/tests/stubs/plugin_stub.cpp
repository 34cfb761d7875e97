// Stand-in for the plug-in libraries and the launcher library: each call
// appends a line to the file named by PMSTART_FIXTURE_LOG.
#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace {
void Record(const char* what, const char* text, uint32_t window) {
    if (const char* log = std::getenv("PMSTART_FIXTURE_LOG"))
        std::ofstream(log, std::ios::app) << what << " " << (text ? text : "") << " " << window << "\n";
}
}  // namespace

extern "C" __attribute__((visibility("default"))) void ozzoPlugin_Execute(const char* commandLine, uint32_t window) {
    Record("plugin " PMSTART_STUB_NAME, commandLine, window);
}

extern "C" __attribute__((visibility("default"))) void StartLauncher(uint32_t window, intptr_t) {
    Record("launcher", "", window);
}
