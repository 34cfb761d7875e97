// Position logs: one HTTP GET to the report server's post.php page per
// milestone of a start, each value at most once per run, sent on
// short-lived threads so that nobody waits for them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pmstart {

class PositionLogSender {
public:
    // realUrl and alphaUrl: base URLs of the report server ("http://host[:port]").
    PositionLogSender(std::string realUrl, std::string alphaUrl);
    ~PositionLogSender();  // waits for the report threads
    PositionLogSender(const PositionLogSender&) = delete;
    PositionLogSender& operator=(const PositionLogSender&) = delete;

    // 1 when a report was started or sent, 0 when skipped: the games that
    // never report, values of 2000 or more, or no thread to send it on.
    // environment non-zero picks the alpha server.
    int Send(const std::string& gameCode, const std::string& memberId, int value, bool synchronous,
             int environment);
    // Waits for every report thread together, at most timeoutMs (4000 on
    // Windows), then forgets them; threads still running are left to end
    // on their own.
    void WaitAll(uint32_t timeoutMs = 4000);

    static constexpr size_t kMaxThreads = 21;

private:
    struct Job;
    void Report(const Job& job);
    void ReapFinished();  // lock_ held

    std::string realUrl_, alphaUrl_;
    std::array<std::atomic<bool>, 2000> sent_{};
    std::mutex lock_;
    struct Slot {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Slot> threads_;  // at most kMaxThreads
};

}  // namespace pmstart
