// Shared by the text signaling tests: a host's own messaging between peers,
// in process. Each Host joins the bus under a peer id; a Send is queued and
// delivered, in order, on the bus's one thread to the destination's events
// (never on the sender's thread, as a host's server connection would). A
// Send to an id that never joined fails at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Zarik/ZarikSignaling.h"

namespace zariktest {

class TextBus {
public:
    class Host final : public IZarikSignalingNetworkSimple {
    public:
        Host(TextBus& bus, std::string id) : m_bus(bus), m_id(std::move(id)) {}
        int GetVersion() override { return 1; }
        // Waits for a delivery in progress, so that a detached receiver is
        // never called again.
        void SetEvents(_IZarikSignalingNetworkSimpleEvents* events) override {
            std::lock_guard<std::mutex> lock(m_eventsLock);
            m_events = events;
        }
        bool Send(const char* peerId, const uint8_t* data, uint32_t length) override {
            return m_bus.Post(m_id, peerId != nullptr ? peerId : "", std::string(reinterpret_cast<const char*>(data),
                                                                                 length));
        }
        void Deliver(const std::string& from, const std::string& bytes) {
            std::lock_guard<std::mutex> lock(m_eventsLock);
            if (m_events != nullptr)
                m_events->OnRecvMessage(this, from.c_str(), reinterpret_cast<const uint8_t*>(bytes.data()),
                                        static_cast<uint32_t>(bytes.size()));
        }
        const std::string& Id() const { return m_id; }

    private:
        TextBus& m_bus;
        const std::string m_id;
        std::mutex m_eventsLock;
        _IZarikSignalingNetworkSimpleEvents* m_events = nullptr;
    };

    struct Message {
        std::string from;
        std::string to;
        std::string bytes;
    };

    TextBus() : m_thread([this] { Run(); }) {}
    ~TextBus() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    Host* Join(const std::string& id) {
        std::lock_guard<std::mutex> lock(m_lock);
        auto& host = m_hosts[id];
        host = std::make_unique<Host>(*this, id);
        return host.get();
    }

    // Every message sent so far.
    std::vector<Message> Log() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_log;
    }

private:
    bool Post(const std::string& from, const std::string& to, std::string bytes) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_hosts.find(to) == m_hosts.end()) return false;
            m_log.push_back(Message{from, to, bytes});
            m_queue.push_back(Message{from, to, std::move(bytes)});
        }
        m_changed.notify_all();
        return true;
    }

    void Run() {
        for (;;) {
            Message message;
            Host* host = nullptr;
            {
                std::unique_lock<std::mutex> lock(m_lock);
                m_changed.wait(lock, [this] { return m_stop || !m_queue.empty(); });
                if (m_queue.empty()) return;
                message = std::move(m_queue.front());
                m_queue.pop_front();
                host = m_hosts[message.to].get();
            }
            host->Deliver(message.from, message.bytes);
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<std::string, std::unique_ptr<Host>> m_hosts;
    std::deque<Message> m_queue;
    std::vector<Message> m_log;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace zariktest
