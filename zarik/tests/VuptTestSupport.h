// Shared pieces of the reliable-UDP session tests: an event recorder and a
// controllable clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "vuqudptransport/IVuptOrbalSession.h"

// The clock the sessions read while a test drives time.
inline std::atomic<uint64_t> g_fakeNowMs{1000000};
inline uint64_t FakeNow() { return g_fakeNowMs.load(); }

// Records every event; grants delivery credits on demand.
class RecordingEvents : public _IVuptOrbalSessionEvents {
public:
    int GetVersion() override { return 2; }
    void VuptOrbalSession_OnConnect(IVuptOrbalSession*, int error) override { Note("connect", error); }
    bool VuptOrbalSession_OnSynVerify(IVuptOrbalSession*, const void* data, uint32_t length) override {
        std::lock_guard<std::mutex> lock(mutex);
        synData.assign(static_cast<const char*>(data), length);
        ++synVerifies;
        return acceptSyn;
    }
    void VuptOrbalSession_OnAccept(IVuptOrbalSession*, int error) override { Note("accept", error); }
    void VuptOrbalSession_OnClose(IVuptOrbalSession*, int reason) override { Note("close", reason); }
    void VuptOrbalSession_OnRecv(IVuptOrbalSession* session, const void* data, uint32_t length) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            messages.emplace_back(static_cast<const char*>(data), length);
            received += length;
        }
        changed.notify_all();
        if (regrant) session->RequestRecv();
    }
    void VuptOrbalSession_OnRecvUnreliable(IVuptOrbalSession*, const void* data, uint32_t length) override {
        std::lock_guard<std::mutex> lock(mutex);
        unreliable.emplace_back(static_cast<const char*>(data), length);
    }
    void VuptOrbalSession_OnReceiveFromRawUdp(IVuptOrbalSession*, OrbalCore::_XMemory* datagram, uint32_t length,
                                              const char*, uint16_t) override {
        std::lock_guard<std::mutex> lock(mutex);
        raw.emplace_back(static_cast<const char*>(OrbalCore::MemoryPool::GetData(datagram)), length);
    }
    void VuptOrbalSession_OnSendable(IVuptOrbalSession*) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++sendables;
        }
        changed.notify_all();
    }

    void Note(const char* name, int value) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(std::string(name) + ":" + std::to_string(value));
        }
        changed.notify_all();
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    template <class Pred>
    bool WaitFor(Pred pred, int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<std::string> messages;
    std::vector<std::string> unreliable;
    std::vector<std::string> raw;
    std::string synData;
    size_t received = 0;
    int synVerifies = 0;
    int sendables = 0;
    bool acceptSyn = true;
    bool regrant = true;
};
