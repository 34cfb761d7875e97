#include "ozzostarter2/PositionLog.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>

#include "plat/inet.h"

namespace pmstart {

struct PositionLogSender::Job {
    std::string project;
    std::string memberId;
    int value = 0;
    std::string baseUrl;
};

namespace {

std::string PositionLower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string PositionEscape(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Waits up to a total time for the threads' done flags.
std::mutex gDoneLock;
std::condition_variable gDoneCv;

}  // namespace

PositionLogSender::PositionLogSender(std::string realUrl, std::string alphaUrl)
    : realUrl_(std::move(realUrl)), alphaUrl_(std::move(alphaUrl)) {}

PositionLogSender::~PositionLogSender() {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& slot : threads_)
        if (slot.thread.joinable()) slot.thread.join();
}

int PositionLogSender::Send(const std::string& gameCode, const std::string& memberId, int value, bool synchronous,
                            int environment) {
    std::string project = PositionLower(gameCode);
    if (project == "pvorne" || project == "pubzanth" || project == "pubcrell") return 0;
    if (value < 0 || value >= static_cast<int>(sent_.size())) return 0;
    Job job{project.substr(0, 260), memberId.substr(0, 260), value, environment ? alphaUrl_ : realUrl_};
    if (synchronous) {
        Report(job);
        return 1;
    }
    std::lock_guard<std::mutex> hold(lock_);
    ReapFinished();
    if (threads_.size() >= kMaxThreads) {
        // The list is full of running reports: wait for the oldest.
        if (threads_.front().thread.joinable()) threads_.front().thread.join();
        threads_.erase(threads_.begin());
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread t([this, job, done] {
            Report(job);
            {
                std::lock_guard<std::mutex> g(gDoneLock);
                done->store(true);
            }
            gDoneCv.notify_all();
        });
        threads_.push_back(Slot{std::move(t), done});
    } catch (const std::system_error&) {
        return 0;
    }
    return 1;
}

void PositionLogSender::ReapFinished() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->done->load()) {
            if (it->thread.joinable()) it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

void PositionLogSender::WaitAll(uint32_t timeoutMs) {
    std::lock_guard<std::mutex> hold(lock_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    {
        std::unique_lock<std::mutex> g(gDoneLock);
        gDoneCv.wait_until(g, deadline, [&] {
            for (auto& slot : threads_)
                if (!slot.done->load()) return false;
            return true;
        });
    }
    for (auto& slot : threads_) {
        if (slot.done->load()) {
            slot.thread.join();
        } else {
            slot.thread.detach();  // lost, as on Windows once the handle is closed
        }
    }
    threads_.clear();
}

void PositionLogSender::Report(const Job& job) {
    // The flag counts even when the report then fails.
    if (sent_[job.value].exchange(true)) return;
    char path[520];
    std::snprintf(path, sizeof path, "/kelvo/post.php?project=%s&subject=%s&id=%s&value=%d",
                  PositionEscape(job.project).c_str(), "poslog", PositionEscape(job.memberId).c_str(),
                  job.value);
    plat::inet::Session::Options options;
    options.agent = "KelvoLog";
    options.access = plat::inet::Access::kDirect;
    options.timeouts.receiveMs = 30000;
    options.timeouts.connectMs = 30000;
    plat::inet::Session session(options);
    plat::inet::Request request(session, job.baseUrl + path, "GET", plat::inet::kFlagReload);
    if (request.Send()) {
        std::string ignored;
        request.ReadAll(&ignored, 64 * 1024);
    }
}

}  // namespace pmstart
