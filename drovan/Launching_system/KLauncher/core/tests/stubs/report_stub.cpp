// Stand-in for the report library: records its calls, one line each, in the
// file named by KLCORE_STUB_LOG.
#include <cstdio>
#include <cstdlib>

namespace {
void Record(const char* what, const char* text, int number) {
    const char* path = std::getenv("KLCORE_STUB_LOG");
    if (path == nullptr) return;
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s|%s|%d\n", what, text != nullptr ? text : "(null)", number);
        std::fclose(f);
    }
}
}  // namespace

extern "C" {
__attribute__((visibility("default"))) int PelReportInit(const char* project, int serviceCode, int withDump) {
    Record("PelReportInit", project, serviceCode * 10 + withDump);
    return 0;
}
#ifndef KLSTUB_NO_POSLOG
__attribute__((visibility("default"))) int PelReportSendPosLog(const char* pairs) {
    Record("PelReportSendPosLog", pairs, 0);
    return 0;
}
#endif
}
