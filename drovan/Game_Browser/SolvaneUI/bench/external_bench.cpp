// Synchronous window.external round trips (page script -> UI service ->
// runtime host -> launch service and back) beside plain runtime round trips
// of the same request from a client of the same runtime, in one run.
// The UI service runs in this process on a private X server with its real
// web views; the runtime host and a fake "solvaneexlauncher" run in a child
// (bin/solvaneui_harness). The start page's script times its own calls and
// reports the figures through the bridge itself (executexcommand, which the
// fake service writes to exlauncher.log).
// Prints p50/p99 (page side: per call within batches of ten, as the page's
// clock counts whole milliseconds) and calls per second per case, a
// bridge-only case (a method the UI answers itself), and
// ratio=<window.external round trips/s ÷ plain runtime round trips/s>.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SolvaneProxy/SolvaneProxy.h"
#include "SolvaneUIService.h"
#include "WndSolvaneUI.h"
#include "XvfbDisplay.h"
#include "klgtk/QueueSource.h"
#include "plat/dialogs.h"
#include "plat/process.h"
#include "plat/webview.h"
#include "plat/window.h"
#include "toolargs/ToolArgs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class QuietReceiver : public ISolvaneMessageReceiver {
public:
    SolvaneReturnCode OnReceiveMessage(ISolvaneMessage*) override { return SOLVANE_RETURN_OK; }
};

template <typename F>
bool Eventually(F done, int ms = 60000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The line of exlauncher.log that starts with `prefix`, without it.
std::string LoggedLine(const fs::path& log, const std::string& prefix) {
    std::string found;
    Eventually([&] {
        std::istringstream lines(ReadFile(log));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(prefix, 0) == 0) {
                found = line.substr(prefix.size());
                return true;
            }
        }
        return false;
    }, 300000);
    return found;
}

struct Figures {
    double p50us = 0, p99us = 0, perSecond = 0;
};

Figures FromLatencies(std::vector<double> us, double seconds) {
    std::sort(us.begin(), us.end());
    if (us.empty() || seconds <= 0) return {};
    return {us[us.size() / 2], us[us.size() * 99 / 100], us.size() / seconds};
}

// The page's report: "<calls> <total ms> <p50 ms> <p99 ms>".
Figures FromPage(const std::string& report) {
    std::istringstream in(report);
    double calls = 0, totalMs = 0, p50 = 0, p99 = 0;
    in >> calls >> totalMs >> p50 >> p99;
    if (!in || totalMs <= 0) return {};
    return {p50 * 1000, p99 * 1000, calls * 1000 / totalMs};
}

// Script for the start page: `calls` timed calls of `method` after a
// warm-up, reported under `tag`. The page's clock counts whole
// milliseconds, so the latencies are those of batches of ten calls, each
// divided by ten.
std::string PageLoop(const std::string& tag, const std::string& method, int calls) {
    return "(function() {"
           "  var ext = window.external, t = [], i, j, t0, start;"
           "  for (i = 0; i < 20; i++) ext." + method + "();"
           "  start = performance.now();"
           "  for (i = 0; i < " + std::to_string(calls / 10) + "; i++) {"
           "    t0 = performance.now();"
           "    for (j = 0; j < 10; j++) ext." + method + "();"
           "    t.push((performance.now() - t0) / 10);"
           "  }"
           "  var total = performance.now() - start;"
           "  t.sort(function(a, b) { return a - b; });"
           "  ext.executexcommand('" + tag + " ' + (t.length * 10) + ' ' + total + ' ' + t[t.length >> 1] + ' ' +"
           "                      t[Math.floor(t.length * 99 / 100)]);"
           "})();";
}

}  // namespace

const toolargs::Tool kTool{
    "external_bench",
    "usage: external_bench\n"
    "Synchronous window.external round trips (page script, UI service, runtime\n"
    "host, launch service and back) beside plain runtime round trips, on a private\n"
    "Xvfb. Prints p50/p99 and calls/s per case and\n"
    "ratio=<window.external round trips/s / plain runtime round trips/s>.\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 0);
    constexpr int kCalls = 1000;
    plat::DialogRecorder::ForceHeadless(true);
    kltest::XvfbDisplay xvfb(KLGTK_XVFB);
    if (!xvfb.ok()) {
        std::fprintf(stderr, "external_bench: Xvfb is needed\n");
        return 1;
    }
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("PELMORA_HEADLESS");

    const fs::path folder = fs::temp_directory_path() / ("external_bench_" + std::to_string(::getpid()));
    fs::create_directories(folder / "root");
    setenv("PELMORA_ROOT", (folder / "root").c_str(), 1);
    fs::copy_file(fs::path(SOLVANE_RUNTIME_DATA) / "message.runtime.xml", folder / "message.runtime.xml");
    for (const auto& file : fs::directory_iterator(HARNESS_DATA)) {
        fs::copy_file(file.path(), folder / file.path().filename());
    }
    std::ofstream(folder / "solvaneui.main.xml")
        << R"(<?xml version="1.0"?><solvane><solvaneui><sitecode nation="usa" type="real" site="1st"/>)"
           R"(<window width="800" height="600" edgestyle="round"/>)"
           R"(<title left="0" top="0" right="760" bottom="40"/></solvaneui></solvane>)";
    fs::current_path(folder);

    plat::StartInfo info;
    info.application = std::string(UI_HARNESS_DIR) + "/runtime_host";
    info.commandLine = plat::JoinCommandLine({info.application});
    info.workingDir = folder.string();
    info.stdoutFile = (folder / "host.out").string();
    info.endWithCaller = true;
    auto host = plat::Process::Start(info);
    if (!host || !Eventually([] {
            return plat::FindWindow("solvanelistenhwnd", nullptr, plat::FindIn::kMessageOnly) != 0;
        })) {
        std::fprintf(stderr, "external_bench: the runtime host did not start\n");
        return 1;
    }
    QuietReceiver quiet;
    ISolvaneProxy* client = nullptr;
    if (ConnectSolvaneServiceA(&client, "testclient", &quiet) != SOLVANE_RETURN_OK) {
        std::fprintf(stderr, "external_bench: no connection to the runtime\n");
        return 1;
    }

    // Plain runtime round trips: the same request from a client of the
    // runtime, answered by the same fake launch service.
    auto ask = [&] {
        ISolvaneMessage* m = nullptr;
        client->MakeMessage("solvaneexlauncher", "getinstalledgamelist", &m);
        client->SendSolvaneMessage(m);
        m->Release();
    };
    for (int i = 0; i < 20; ++i) ask();
    std::vector<double> us;
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
        const auto t0 = Clock::now();
        ask();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const Figures plain =
        FromLatencies(us, std::chrono::duration<double>(Clock::now() - start).count());
    std::printf("plain runtime round trips: p50=%.1fus p99=%.1fus roundtrips/s=%.0f\n", plain.p50us, plain.p99us,
                plain.perSecond);
    std::fflush(stdout);

    // The UI service on this thread's neighbour, with its start page.
    std::atomic<solvaneui::CWndSolvaneUI*> window{nullptr};
    solvaneui::CImplSolvaneUI::SetWindowObserver([&](solvaneui::CWndSolvaneUI* w) { window.store(w); });
    std::thread ui([] { solvaneui::CImplSolvaneUI::Start(); });
    auto onUi = [&](auto f) {
        using R = decltype(f());
        auto promise = std::make_shared<std::promise<R>>();
        auto result = promise->get_future();
        klgtk::RunOnGtk([promise, f] { promise->set_value(f()); });
        return result.get();
    };
    const fs::path log = folder / "exlauncher.log";
    bool ready = Eventually([&] { return window.load() != nullptr; });
    // The start page has loaded and its object answers.
    ready = ready && Eventually([&] {
        if (ReadFile(log).find("executexcommand:ready") != std::string::npos) return true;
        onUi([&] {
            return plat::webview::RunScript(window.load()->View(1),
                                            "window.external && window.external.executexcommand('ready')");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return false;
    });
    if (!ready) {
        std::fprintf(stderr, "external_bench: the start page's window.external did not answer\n");
        std::fflush(nullptr);
        std::_Exit(1);
    }
    auto runInPage = [&](const std::string& tag, const std::string& method) {
        onUi([&] { return plat::webview::RunScript(window.load()->View(1), PageLoop(tag, method, kCalls)); });
        return FromPage(LoggedLine(log, "executexcommand:" + tag + " "));
    };
    const Figures bridge = runInPage("bridge", "getlanguagecode");
    std::printf("window.external calls the UI answers itself (getlanguagecode): p50=%.1fus p99=%.1fus calls/s=%.0f\n",
                bridge.p50us, bridge.p99us, bridge.perSecond);
    const Figures external = runInPage("external", "getinstalledgamelist");
    std::printf("window.external round trips (getinstalledgamelist): p50=%.1fus p99=%.1fus roundtrips/s=%.0f\n",
                external.p50us, external.p99us, external.perSecond);
    std::printf("ratio=%.3f\n", plain.perSecond > 0 ? external.perSecond / plain.perSecond : 0.0);
    std::fflush(stdout);

    ISolvaneMessage* close = nullptr;
    if (SolvaneSucceeded(client->MakeMessage("runtime", "closeframework", &close))) {
        client->SendSolvaneMessage(close);
        close->Release();
    }
    ui.join();
    solvaneui::CImplSolvaneUI::SetWindowObserver(nullptr);
    client->Release();
    if (host->Wait(20000) != plat::wait::kObject0) host->Terminate(9);
    fs::current_path(fs::temp_directory_path());
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    // The web engine's threads live to the process's end.
    std::fflush(nullptr);
    std::_Exit(external.perSecond > 0 && plain.perSecond > 0 ? 0 : 1);
}
