// A stand-in advance-patch library with the sixteen exports. What DoAnteload
// does is chosen by OZZO_STUB_MODE:
//   "none"            answers -1 (no advance patch)
//   "error_complete"  calls Error(5), then CompleteAnteload(1), on a thread
//   "complete0"       calls CompleteAnteload(0) on a thread
//   "wait"            shows a message and waits; a stop ends it with
//                     CompleteAnteload(0), as a stopped download does
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {
using IntCallback = void (*)(int);
using TextCallback = void (*)(const char*);
IntCallback g_error = nullptr;
IntCallback g_complete = nullptr;
IntCallback g_hash = nullptr;
TextCallback g_display = nullptr;
IntCallback g_progress = nullptr;

std::string Mode() {
    const char* m = std::getenv("OZZO_STUB_MODE");
    return m ? m : "none";
}
}  // namespace

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

STUB_EXPORT int REGISTER_Error(IntCallback f) { return f ? (g_error = f, 1) : 0; }
STUB_EXPORT int REGISTER_CompleteAnteload(IntCallback f) { return f ? (g_complete = f, 1) : 0; }
STUB_EXPORT int REGISTER_CompleteHashCheck(IntCallback f) { return f ? (g_hash = f, 1) : 0; }
STUB_EXPORT int REGISTER_DisplayMessage(TextCallback f) { return f ? (g_display = f, 1) : 0; }
STUB_EXPORT int REGISTER_ProgressControl(IntCallback f) { return f ? (g_progress = f, 1) : 0; }
STUB_EXPORT int GET_DownloadRate() { return 0; }
STUB_EXPORT int GET_RemainTime() { return 0; }
STUB_EXPORT int GET_CompletionRate() { return 0; }
STUB_EXPORT int GET_TotalUnzipCnt() { return 1; }
STUB_EXPORT int GET_CompletedUnzipCnt() { return 0; }
STUB_EXPORT int GET_UnzipRemainTime() { return 0; }
STUB_EXPORT int GET_ALMode() { return 0; }
STUB_EXPORT char* GET_FileName(char* buffer, int size) {
    std::memset(buffer, 0, static_cast<size_t>(size));
    return buffer;
}
STUB_EXPORT char* GET_CurrentUnzipFileName(char* buffer, int size) {
    std::memset(buffer, 0, static_cast<size_t>(size));
    return buffer;
}
STUB_EXPORT int COMMAND_StopAnteload() {
    if (Mode() == "wait" && g_complete) std::thread([] { g_complete(0); }).detach();
    return 0;
}
STUB_EXPORT int DoAnteload(const char*, int) {
    const std::string mode = Mode();
    if (mode == "error_complete") {
        std::thread([] {
            if (g_display) g_display("stub display");
            g_error(5);
            g_complete(1);
        }).detach();
        return 0;
    }
    if (mode == "wait") {
        std::thread([] { g_display("stub waiting"); }).detach();
        return 0;
    }
    if (mode == "complete0") {
        std::thread([] { g_complete(0); }).detach();
        return 0;
    }
    return -1;
}
