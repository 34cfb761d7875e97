// Patcher records to the update wizard's window (the record handler with
// its sender check and repeat rules) against plain copy-data sends of the
// same 164 bytes to a window that only answers, measured in one run.
//
// A forked patcher process sends both, in interleaved rounds, and prints
// records per second of both (medians), then ratio=<records/s / plain/s>,
// the median of the rounds' ratios.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "plat/window.h"
#include "sxcore/CxDocument.h"
#include "sxsvc/CMngExLauncher.h"
#include "sxsvc/CMngExLauncherMessage.h"
#include "toolargs/ToolArgs.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kQuit = plat::wm::kUser + 7;
constexpr int kRounds = 5;

struct Record {
    char text[160];
    int32_t value;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

plat::Hwnd Find(const char* className, const char* title) {
    for (int i = 0; i < 3000; ++i) {
        const plat::Hwnd h = plat::FindWindow(className, title, plat::FindIn::kAny);
        if (h != 0) return h;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

double Measure(plat::Hwnd to, int count) {
    Record record{};
    std::snprintf(record.text, sizeof record.text, "data/file.pak");
    plat::CopyData data;
    data.cbData = sizeof record;
    data.lpData = &record;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        // Progress, rate and file records in turn, as a patcher sends them.
        data.dwData = i % 3 == 0 ? 18 : (i % 3 == 1 ? 27 : 45);
        record.value = i % 100;
        if (plat::SendMessage(to, plat::wm::kCopyData, 0, reinterpret_cast<intptr_t>(&data)) != 1) {
            std::fprintf(stderr, "send refused\n");
            std::exit(1);
        }
    }
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void Patcher(int count) {
    const plat::Hwnd wizard = Find("Message", "CExMsgWnd");
    const plat::Hwnd plain = Find("recordbenchplain", nullptr);
    if (wizard == 0 || plain == 0) {
        std::fprintf(stderr, "bench windows did not come up\n");
        _exit(1);
    }
    Measure(wizard, count / 10);
    Measure(plain, count / 10);
    std::vector<double> records, plains, ratios;
    for (int round = 0; round < kRounds; ++round) {
        const double r = Measure(wizard, count);
        const double p = Measure(plain, count);
        records.push_back(r);
        plains.push_back(p);
        ratios.push_back(r / p);
    }
    std::printf("records/s=%.0f plain/s=%.0f\n", Median(records), Median(plains));
    std::printf("ratio=%.3f\n", Median(ratios));
    std::fflush(stdout);
    plat::SendMessage(plain, kQuit);
    _exit(0);
}

}  // namespace

const toolargs::Tool kTool{
    "patcher_record_bench",
    "usage: patcher_record_bench [RECORDS]\n"
    "Patcher records to the update wizard's window against plain copy-data sends\n"
    "of the same 164 bytes: RECORDS of each (default 20000, at least 100) from a\n"
    "forked patcher. Prints records/s of both and ratio=<records/s / plain/s>.\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 1);
    const int count = static_cast<int>(args.Number(0, 20000, 100));
    char root[] = "/tmp/pelmora-bench-XXXXXX";
    if (mkdtemp(root) == nullptr) return 1;
    setenv("PELMORA_ROOT", root, 1);

    // The patcher is forked before this process starts any thread; it is
    // a child, so its records pass the sender check.
    const pid_t child = fork();
    if (child == 0) Patcher(count);

    CxDocument document;
    document.SetStateLauncher(CxDocument::kUpdating);
    CMngExLauncherMessage messages(&document);  // no proxy: the UI sends end at once
    CExMsgWnd wizard(&document, &messages, nullptr);
    if (!wizard.Create(0)) return 1;
    plat::CreateParams plain;
    plain.className = "recordbenchplain";
    plain.parent = plat::kHwndMessage;
    plain.proc = [](plat::Hwnd h, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
        if (msg == plat::wm::kCopyData) return reinterpret_cast<const plat::CopyData*>(l)->cbData == 164 ? 1 : 0;
        if (msg == kQuit) {
            plat::PostQuitMessage(0);
            return 0;
        }
        return plat::DefWindowProc(h, msg, w, l);
    };
    if (plat::CreateWindow(plain) == 0) return 1;
    plat::Msg m;
    while (plat::GetMessage(&m)) plat::DispatchMessage(m);
    int status = 0;
    waitpid(child, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
