// quor_echo: answers Quor requests (server) or sends and checks them (client).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "../common/ListenReason.h"
#include "heldport.h"
#include "OrbalCore/ThreadPool.h"
#include "VuqBase/VuqQuorSession.h"
#include "VuqBase/Vuq_Error.h"
#include "plat/socket.h"
#include "vuqorbaladapter/OrbalAcceptor.h"
#include "vuqorbaladapter/OrbalConnector.h"
#include "wisp/HessianMessage.h"
#include "wisp/VariantMap.h"
#include "toolargs/ToolArgs.h"

namespace {

constexpr uint16_t kRequest = 0x1001;
constexpr uint16_t kAnswer = 0x9001;

const toolargs::Tool kTool{"quor_echo",
                           "usage: quor_echo --server PORT\n"
                           "       quor_echo --client HOST PORT N\n"
                           "--server answers every Quor request on 127.0.0.1:PORT (0: any free port) and\n"
                           "prints \"port=N\" once listening; --client sends N requests, checks every answer\n"
                           "and prints a summary. Exit codes: 0 done, 1 failure, 2 usage.\n"};

bool ParseNumber(const char* text, unsigned long max, unsigned long* value) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || n > max) return false;
    *value = n;
    return true;
}

// Server: every accepted session gets a Quor session that answers requests.
class EchoServer : public _IOrbalAcceptorEvents, public _IVuqQuorSessionEvents {
public:
    void OrbalAcceptor_OnAccepted(IOrbalSession* session) override {
        VuqQuorSession* quor = VuqQuorSession::Create();
        if (quor == nullptr) {
            session->Close();
            return;
        }
        quor->SetEvents(this);
        quor->Attach(session, nullptr, 0);
    }
    void VuqQuorSession_OnConnected(IVuqQuorSession*, int) override {}
    uint32_t VuqQuorSession_OnRecvRawData(IVuqQuorSession*, const uint8_t*, uint32_t) override { return 0; }
    void VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) override {
        if (packet->IsReply()) return;
        session->Send(kAnswer, packet->GetTrID(), packet->GetBody(), packet->GetBodyDataLen());
    }
    // The creator's reference, taken in OnAccepted, goes with the connection.
    void VuqQuorSession_OnClose(IVuqQuorSession* session, int) override { session->Release(); }
};

int RunServer(uint16_t port) {
    OrbalCore::ThreadPool::_THandle* pool = OrbalCore::ThreadPool::CreateHandle(4);
    EchoServer server;
    auto* acceptor = new OrbalAcceptor;
    acceptor->SetEvents(&server);
    // For PORT 0 the system picks a port that this process keeps (the
    // acceptor listens there with address reuse): no other program can take
    // it between the pick and the listen.
    const pelmora::test::HeldPort held(pelmora::test::HeldPort::Use::kOurServer);
    if (port == 0) port = held.port();
    if (!acceptor->StartListen(port, pool, true)) {
        std::fprintf(stderr, "quor_echo: cannot listen on port %u: %s\n", port, tools::ListenReason(port).c_str());
        return 1;
    }
    std::printf("port=%u\n", port);
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // until the process is stopped
}

std::string RequestBody(uint32_t index) {
    wisp::VariantMap map;
    map.Insert(wisp::Variant("seq", 1), wisp::Variant(static_cast<int>(index)));
    map.Insert(wisp::Variant("text", 1), wisp::Variant("echo me", 1));
    wisp::VariantList values;
    values.Append(wisp::Variant(map));
    wisp::HessianMessage message;
    message.SetKind(wisp::HessianMessage::KIND_MESSAGE);
    wisp::MemoryWriter writer;
    message.Write(writer, values);
    return std::string(writer.GetData(), writer.GetLength());
}

// Client: one request at a time; each checked answer sends the next.
class EchoClient : public _IVuqQuorSessionEvents {
public:
    explicit EchoClient(uint32_t count) : m_count(count) {}

    void VuqQuorSession_OnConnected(IVuqQuorSession* session, int error) override {
        if (error != 0) {
            std::fprintf(stderr, "quor_echo: connect failed (%d)\n", error);
            Finish();
            return;
        }
        SendNext(session);
    }
    uint32_t VuqQuorSession_OnRecvRawData(IVuqQuorSession*, const uint8_t*, uint32_t) override { return 0; }
    void VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) override {
        const std::string body(reinterpret_cast<const char*>(packet->GetBody()), packet->GetBodyDataLen());
        if (packet->GetCMMD() == kAnswer && packet->GetTrID() == m_next && body == m_body) {
            ++m_good;
        } else {
            ++m_bad;
        }
        if (++m_next <= m_count) {
            SendNext(session);
        } else {
            Finish();
        }
    }
    void VuqQuorSession_OnClose(IVuqQuorSession*, int) override { Finish(); }

    void Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_done; });
    }
    uint32_t Good() const { return m_good; }
    uint32_t Bad() const { return m_bad; }

private:
    void SendNext(IVuqQuorSession* session) {
        m_body = RequestBody(m_next);
        session->Send(kRequest, m_next, m_body.data(), static_cast<uint32_t>(m_body.size()));
    }
    void Finish() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
    }

    const uint32_t m_count;
    uint32_t m_next = 1;  // transaction id of the request in flight
    std::atomic<uint32_t> m_good{0};
    std::atomic<uint32_t> m_bad{0};
    std::string m_body;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
};

int RunClient(const char* host, uint16_t port, uint32_t count) {
    OrbalCore::ThreadPool::_THandle* pool = OrbalCore::ThreadPool::CreateHandle(4);
    auto* connector = new OrbalConnector;
    connector->Start(pool);
    EchoClient client(count);
    VuqQuorSession* session = VuqQuorSession::Create();
    session->SetEvents(&client);
    const auto start = std::chrono::steady_clock::now();
    int status = 1;
    if (count == 0) {
        status = 0;
    } else if (!session->Connect(host, port, connector, NORMAL_SERVER)) {
        std::fprintf(stderr, "quor_echo: connect refused (%d)\n", Vuq::GetLastError());
    } else {
        client.Wait();
        status = client.Good() == count ? 0 : 1;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("quor_echo: %u/%u answers ok, %u bad, %.1f ms\n", client.Good(), count, client.Bad(), ms);
    session->Close();
    connector->Release();  // waits for the session's close event
    session->Release();
    OrbalCore::ThreadPool::DestroyHandle(pool);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    toolargs::HandleStandard(kTool, argc, argv);
    unsigned long port = 0;
    unsigned long count = 0;
    if (argc == 3 && std::strcmp(argv[1], "--server") == 0 && ParseNumber(argv[2], 0xFFFF, &port)) {
        return RunServer(static_cast<uint16_t>(port));
    }
    if (argc == 5 && std::strcmp(argv[1], "--client") == 0 && ParseNumber(argv[3], 0xFFFF, &port) && port != 0 &&
        ParseNumber(argv[4], 0xFFFFFFFEul, &count)) {
        return RunClient(argv[2], static_cast<uint16_t>(port), static_cast<uint32_t>(count));
    }
    if (argc > 1 && std::strcmp(argv[1], "--server") != 0 && std::strcmp(argv[1], "--client") != 0) {
        return toolargs::Reject(kTool, argv[1]);
    }
    return toolargs::UsageError(kTool, "--server PORT or --client HOST PORT N");
}
