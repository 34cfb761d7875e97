// Peer program of the window tests: opens a message-only window of the class
// given as first argument and answers the messages of window_peer.h until a
// WM_QUIT reaches its thread. Exit code 0 when its loop ended normally.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "window_peer.h"

using namespace plat;
using namespace window_peer;

namespace {

uint32_t g_recordsInOrder = 0;
intptr_t g_floodOk = 0;
bool g_recordsBroken = false;
std::vector<std::pair<uint32_t, uintptr_t>> g_posts;

intptr_t QueryPosts(uintptr_t n) {
    if (g_posts.size() < n + 1) return -1;
    for (size_t i = 0; i < n; ++i) {
        if (g_posts[i] != std::make_pair(kSetupStatus, static_cast<uintptr_t>(i))) return 0;
    }
    return g_posts.size() == n + 1 && g_posts[n].first == kSetupDone ? 1 : 0;
}

intptr_t OnCopyData(const CopyData& cd) {
    if (cd.dwData == kFrameworkData) return Digest(cd.lpData, cd.cbData);
    // Progress records: each must carry the next index and its text.
    ProgressRecord rec{};
    if (cd.cbData != sizeof(rec)) return 0;
    std::memcpy(&rec, cd.lpData, sizeof(rec));
    char expected[160];
    std::snprintf(expected, sizeof(expected), "record %u", g_recordsInOrder);
    if (g_recordsBroken || rec.index != g_recordsInOrder || std::strcmp(rec.text, expected) != 0) {
        g_recordsBroken = true;
        return 0;
    }
    ++g_recordsInOrder;
    return 1;
}

intptr_t Proc(Hwnd hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    switch (msg) {
        case wm::kCopyData:
            return OnCopyData(*reinterpret_cast<const CopyData*>(lParam));
        case kQueryRecords:
            return g_recordsBroken ? -1 : g_recordsInOrder;
        case kSetupStatus:
        case kSetupDone:
            g_posts.emplace_back(msg, wParam);
            return 0;
        case kQueryPosts:
            return QueryPosts(wParam);
        case kCallBack:
            return SendMessage(static_cast<Hwnd>(wParam), kCalled, 0, lParam) + 1000;
        case kDie:
            _exit(3);
        case kSenderPid:
            return MessageSenderProcessId();
        case kFlood: {
            std::vector<uint8_t> data(kFloodSize);
            for (intptr_t i = 0; i < lParam; ++i) {
                for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<uint8_t>(j + static_cast<size_t>(i));
                CopyData cd{kFrameworkData, static_cast<uint32_t>(data.size()), data.data()};
                if (SendMessage(static_cast<Hwnd>(wParam), wm::kCopyData, hwnd, reinterpret_cast<intptr_t>(&cd)) ==
                    static_cast<intptr_t>(Digest(data.data(), data.size()))) {
                    ++g_floodOk;
                }
            }
            return 0;
        }
        case kQueryFlood:
            return g_floodOk;
        case kSleep:
            std::this_thread::sleep_for(std::chrono::milliseconds(wParam));
            return 7;
        default:
            return DefWindowProc(hwnd, msg, wParam, lParam);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    CreateParams p;
    p.className = argv[1];
    p.title = argv[1];
    p.parent = kHwndMessage;
    p.proc = Proc;
    if (CreateWindow(p) == 0) return 4;
    Msg m;
    // The loop goes on after the window is closed: the test then ends it
    // with a thread message.
    while (GetMessage(&m)) DispatchMessage(m);
    return m.wParam == 0 ? 0 : 5;
}
