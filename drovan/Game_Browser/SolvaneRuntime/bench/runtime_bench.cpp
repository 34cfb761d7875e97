// Round trips through the runtime host (request from a client window, on to
// a service window, reply back) with 1 to 4 services at once, beside plain
// copy-data sends between two threads of this process in the same run.
// Prints p50/p99 latency and round trips per second per case, and
// ratio=<runtime round trips/s with 4 services ÷ plain sends/s>.
// Then the "all pumps busy" case: 6 and 10 requests at once to a service
// that answers each after 300 ms, more than the runtime's five pumps; it
// prints when the last reply came and ratio=<the 300 ms the service takes ÷
// that time> (1.0 is the best possible).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrbalFlow/OrbalFlow.h"
#include "RuntimeInternal.h"
#include "plat/dialogs.h"
#include "windowthread.h"
#include "toolargs/ToolArgs.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Bytes(ISolvaneMngMessage* manager, ISolvaneMessage* message) {
    OrbalFlow::_THandle* stream = OrbalFlow::CreateHandle();
    manager->Serialize(stream, message);
    std::string bytes(static_cast<size_t>(OrbalFlow::GetLength(stream)), '\0');
    OrbalFlow::Peek(stream, bytes.data(), static_cast<int>(bytes.size()));
    OrbalFlow::DestroyHandle(stream);
    return bytes;
}

void Send(plat::Hwnd to, plat::Hwnd from, const std::string& bytes) {
    plat::CopyData data;
    data.dwData = SOLVANE_COPYDATA_ID;
    data.cbData = static_cast<uint32_t>(bytes.size());
    data.lpData = bytes.data();
    plat::SendMessage(to, plat::wm::kCopyData, from, reinterpret_cast<intptr_t>(&data));
}

// A client window on its own thread: answers requests, signals replies.
class Client {
public:
    // With answerAfterMs, requests are answered that much later from a
    // thread of their own (the window procedure returns at once).
    Client(plat::Hwnd listen, const char* name, int answerAfterMs = 0) : listen_(listen), answerAfterMs_(answerAfterMs) {
        manager_ = CreateMngMessage();
        manager_->Initialize("bench");
        window_ = std::make_unique<pelmora::test::WindowThread>(
            "benchclient", [this](plat::Hwnd hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) -> intptr_t {
                if (msg == plat::wm::kCopyData) {
                    OnCopyData(reinterpret_cast<const plat::CopyData*>(lParam));
                    return 1;
                }
                return plat::DefWindowProc(hwnd, msg, wParam, lParam);
            });
        ISolvaneMessage* regist = nullptr;
        manager_->MakeMessage("runtime", "regist", &regist);
        regist->SetString("name", name);
        Ask(regist);
        regist->Release();
    }
    ~Client() {
        for (auto& answer : answers_) answer.join();
        window_.reset();
        manager_->Release();
    }
    // Sends a request and waits for the reply with its id.
    void Ask(ISolvaneMessage* message) {
        const int32_t id = message->GetID();
        Send(listen_, window_->Window(), Bytes(manager_, message));
        std::unique_lock<std::mutex> hold(lock_);
        replied_.wait(hold, [&] { return replies_.erase(id) != 0; });
    }
    ISolvaneMngMessage* Manager() { return manager_; }

private:
    void OnCopyData(const plat::CopyData* data) {
        OrbalFlow::_THandle* stream = OrbalFlow::CreateHandle();
        OrbalFlow::Write(stream, data->lpData, static_cast<int>(data->cbData));
        ISolvaneMessage* message = nullptr;
        manager_->Deserialize(stream, &message);
        OrbalFlow::DestroyHandle(stream);
        if (message == nullptr) return;
        uint8_t reply = 0;
        message->IsReply(&reply);
        if (reply != 0) {
            std::lock_guard<std::mutex> hold(lock_);
            replies_[message->GetID()] = true;
            replied_.notify_all();
        } else if (answerAfterMs_ > 0) {
            message->SetReply();
            std::string bytes = Bytes(manager_, message);
            std::lock_guard<std::mutex> hold(lock_);
            answers_.emplace_back([this, bytes] {
                std::this_thread::sleep_for(std::chrono::milliseconds(answerAfterMs_));
                Send(listen_, window_->Window(), bytes);
            });
        } else {
            message->SetReply();
            Send(listen_, window_->Window(), Bytes(manager_, message));
        }
        message->Release();
    }

    plat::Hwnd listen_;
    int answerAfterMs_;
    std::vector<std::thread> answers_;  // under lock_
    ISolvaneMngMessage* manager_;
    std::unique_ptr<pelmora::test::WindowThread> window_;
    std::mutex lock_;
    std::condition_variable replied_;
    std::map<int32_t, bool> replies_;
};

struct Result {
    double p50us, p99us, perSecond;
};

Result Measure(int threads, int perThread, const std::function<void(int, std::vector<double>&)>& body) {
    std::vector<std::vector<double>> latencies(threads);
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) workers.emplace_back([&, t] { body(t, latencies[t]); });
    for (auto& worker : workers) worker.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    return {all[all.size() / 2], all[all.size() * 99 / 100], threads * perThread / seconds};
}

}  // namespace

const toolargs::Tool kTool{
    "runtime_bench",
    "usage: runtime_bench\n"
    "Round trips through the runtime host with 1 to 4 services beside plain\n"
    "copy-data sends between two threads, then requests to a slow service past the\n"
    "runtime's pumps. Prints p50/p99 latency, round trips/s and\n"
    "ratio=<runtime round trips/s with 4 services / plain sends/s>.\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 0);
    namespace fs = std::filesystem;
    plat::DialogRecorder::ForceHeadless(true);
    const fs::path folder = fs::temp_directory_path() / ("runtime_bench_" + std::to_string(::getpid()));
    fs::create_directories(folder / "root");
    ::setenv("PELMORA_ROOT", (folder / "root").c_str(), 1);
    fs::copy_file(fs::path(SOLVANE_RUNTIME_DATA) / "message.runtime.xml", folder / "message.runtime.xml");
    {
        std::ofstream out(folder / "message.bench.xml");
        out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<solvane><version>1</version><message>"
               "<service name=\"bench\"><messagelist>";
        for (int i = 1; i <= 4; ++i) {
            out << "<messageinfo name=\"ask" << i << "\" requirereturn=\"true\" destination=\"svc" << i
                << "\"><property name=\"text\" type=\"string\"/></messageinfo>";
        }
        out << "<messageinfo name=\"askslow\" requirereturn=\"true\" destination=\"slow\">"
               "<property name=\"text\" type=\"string\"/></messageinfo>";
        out << "</messagelist></service></message></solvane>\n";
    }
    fs::current_path(folder);
    const int perThread = 400;
    {
        auto facade = std::make_unique<CFacadeRuntime>();
        std::vector<std::string> none;
        facade->InitializeRuntime("bench", &none);
        facade->StartPumps();
        const plat::Hwnd listen = facade->Communication()->ListenWindow();
        std::vector<std::unique_ptr<Client>> services, requesters;
        for (int i = 1; i <= 4; ++i) {
            services.push_back(std::make_unique<Client>(listen, ("svc" + std::to_string(i)).c_str()));
            requesters.push_back(std::make_unique<Client>(listen, ("req" + std::to_string(i)).c_str()));
        }

        // Plain sends: the same payload from one thread to another's window.
        ISolvaneMessage* sample = nullptr;
        requesters[0]->Manager()->MakeMessage("bench", "ask1", &sample);
        sample->SetString("text", "payload");
        const std::string bytes = Bytes(requesters[0]->Manager(), sample);
        sample->Release();
        Result plain = Measure(1, perThread * 4, [&](int, std::vector<double>& out) {
            for (int i = 0; i < perThread * 4; ++i) {
                const auto t0 = Clock::now();
                plat::CopyData data;
                data.dwData = 1;  // not a framework record: the listen window only returns
                data.cbData = static_cast<uint32_t>(bytes.size());
                data.lpData = bytes.data();
                plat::SendMessage(listen, plat::wm::kCopyData, 0, reinterpret_cast<intptr_t>(&data));
                out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
        std::printf("plain copy-data sends: p50=%.1fus p99=%.1fus sends/s=%.0f\n", plain.p50us, plain.p99us,
                    plain.perSecond);

        Result last{};
        for (int services_n = 1; services_n <= 4; ++services_n) {
            const uint64_t stallsBefore = facade->Communication()->StallCount();
            last = Measure(services_n, perThread, [&](int t, std::vector<double>& out) {
                Client& requester = *requesters[t];
                const std::string name = "ask" + std::to_string(t + 1);
                for (int i = 0; i < perThread; ++i) {
                    ISolvaneMessage* ask = nullptr;
                    requester.Manager()->MakeMessage("bench", name.c_str(), &ask);
                    ask->SetString("text", "payload");
                    const auto t0 = Clock::now();
                    requester.Ask(ask);
                    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                    ask->Release();
                }
            });
            std::printf("runtime round trips, %d service(s): p50=%.1fus p99=%.1fus roundtrips/s=%.0f listen-stalls=%llu\n",
                        services_n, last.p50us, last.p99us, last.perSecond,
                        static_cast<unsigned long long>(facade->Communication()->StallCount() - stallsBefore));
        }
        std::printf("ratio=%.3f\n", last.perSecond / plain.perSecond);
        std::fflush(stdout);

        // All pumps busy: more requests wait for replies than there are pumps.
        constexpr int kAnswerAfterMs = 300;
        {
            Client slow(listen, "slow", kAnswerAfterMs);
            Client asker(listen, "reqslow");
            for (int concurrent : {6, 10}) {
                std::vector<double> answeredMs(concurrent);
                const auto start = Clock::now();
                std::vector<std::thread> askers;
                for (int i = 0; i < concurrent; ++i) {
                    askers.emplace_back([&, i] {
                        ISolvaneMessage* ask = nullptr;
                        asker.Manager()->MakeMessage("bench", "askslow", &ask);
                        ask->SetString("text", "payload");
                        asker.Ask(ask);
                        answeredMs[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                        ask->Release();
                    });
                }
                for (auto& thread : askers) thread.join();
                std::sort(answeredMs.begin(), answeredMs.end());
                std::printf("all pumps busy, %d requests answered after %d ms: first=%.0fms last=%.0fms ratio=%.3f\n",
                            concurrent, kAnswerAfterMs, answeredMs.front(), answeredMs.back(),
                            answeredMs.back() > 0 ? kAnswerAfterMs / answeredMs.back() : 0.0);
                std::fflush(stdout);
            }
        }
        requesters.clear();
        services.clear();
    }
    fs::current_path(fs::temp_directory_path());
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
