#include "UdpRelay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "RelayHandshake.h"
#include "VuqBase/Vuq_Error.h"
#include "plat/host.h"
#include "plat/ioport.h"
#include "plat/random.h"
#include "plat/socket.h"
#include "vuqorbaladapter/OrbalUdpSession.h"
#include "vuqudptransport/VuptOrbalSession.h"

namespace crestpeer {

namespace {

// The relay's UDP sessions serve loopback peers only: datagrams from any
// other address are dropped before the reliable-UDP session sees them.
class LoopbackUdpSession final : public IOrbalUdpSession, public _IOrbalUdpSessionEvents {
public:
    explicit LoopbackUdpSession(IOrbalUdpSession* inner) : m_inner(inner) { m_inner->SetEvents(this); }

    void OrbalUdpSession_OnRecvFrom(IOrbalUdpSession*, OrbalCore::_XMemory* block, uint32_t bytes,
                                    const char* fromIp, uint16_t fromPort) override {
        if (fromIp == nullptr || std::strncmp(fromIp, "127.", 4) != 0) return;
        if (m_events != nullptr) m_events->OrbalUdpSession_OnRecvFrom(this, block, bytes, fromIp, fromPort);
    }

    void SetEvents(_IOrbalUdpSessionEvents* events) override { m_events = events; }
    bool BindAnyPort() override { return m_inner->BindAnyPort(); }
    bool Bind(uint16_t port, const char* unused, bool portReuse) override {
        return m_inner->Bind(port, unused, portReuse);
    }
    bool SetConnectAddress(const char* host, uint16_t port) override { return m_inner->SetConnectAddress(host, port); }
    bool Stop() override { return m_inner->Stop(); }
    bool Send(OrbalCore::_XMemory* block) override { return m_inner->Send(block); }
    bool Send(const void* data, uint32_t length) override { return m_inner->Send(data, length); }
    bool SendTo(OrbalCore::_XMemory* block, const char* host, uint16_t port) override {
        return m_inner->SendTo(block, host, port);
    }
    bool SendTo(const void* data, uint32_t length, const char* host, uint16_t port) override {
        return m_inner->SendTo(data, length, host, port);
    }
    OrbalWire::UDPListener::_THandle* GetListener() override { return m_inner->GetListener(); }
    bool SetSendBufferSize(int size) override { return m_inner->SetSendBufferSize(size); }
    int GetSendBufferSize() override { return m_inner->GetSendBufferSize(); }
    bool SetRecvBufferSize(int size) override { return m_inner->SetRecvBufferSize(size); }
    int GetRecvBufferSize() override { return m_inner->GetRecvBufferSize(); }
    void StopAndWait() override { m_inner->StopAndWait(); }
    void Release() override {
        m_inner->Release();
        delete this;
    }
    void SetRecvSize(int size) override { m_inner->SetRecvSize(size); }
    void GetRecvSize(int* size) override { m_inner->GetRecvSize(size); }
    int Recv(int size) override { return m_inner->Recv(size); }
    uint16_t GetPort() override { return m_inner->GetPort(); }

private:
    ~LoopbackUdpSession() override = default;
    IOrbalUdpSession* m_inner;
    _IOrbalUdpSessionEvents* m_events = nullptr;
};

std::string NewTicket() {
    uint8_t bytes[16] = {};
    if (!plat::RandomBytes(bytes, sizeof(bytes))) return std::string();
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

// The descriptors a pair is made with: its two sockets, and two to spare
// for whatever the process opens for a moment meanwhile (a pipe, say).
constexpr int kPairDescriptors = 4;

// Whether the process lacks the descriptors to make a pair now (a side's
// bind tries many ports, and its layers keep error codes of their own: it
// cannot tell this afterwards).
bool OutOfDescriptors() {
    int sockets[kPairDescriptors];
    int opened = 0;
    bool out = false;
    for (; opened < kPairDescriptors; ++opened) {
        sockets[opened] = plat::SocketOpen(plat::SockType::kDatagram);
        if (sockets[opened] < 0) {
            out = plat::GetLastError() == plat::ioerr::kWsaEmfile;
            break;
        }
    }
    for (int i = 0; i < opened; ++i) plat::SocketClose(sockets[i]);
    return out;
}

}  // namespace

// One side of a pair: the relay's listening session for one peer.
struct UdpRelay::Side final : public _IVuptOrbalSessionEvents {
    UdpRelay* relay = nullptr;
    Pair* pair = nullptr;
    int index = 0;  // 0 binds the ticket, 1 joins
    IVuptOrbalSession* session = nullptr;
    bool bound = false;     // its ticket message was right
    bool ended = false;     // its session reported its end
    bool readHeld = false;  // no new delivery until the other side drains
    std::deque<std::string> held;  // messages for this side not yet sent
    size_t heldBytes = 0;

    Side& Other();
    int GetVersion() override { return 2; }
    void VuptOrbalSession_OnConnect(IVuptOrbalSession*, int) override {}
    bool VuptOrbalSession_OnSynVerify(IVuptOrbalSession*, const void*, uint32_t) override { return true; }
    void VuptOrbalSession_OnAccept(IVuptOrbalSession* s, int error) override;
    void VuptOrbalSession_OnClose(IVuptOrbalSession*, int reason) override { relay->OnSideClosed(this, reason); }
    void VuptOrbalSession_OnRecv(IVuptOrbalSession* s, const void* data, uint32_t length) override;
    void VuptOrbalSession_OnRecvUnreliable(IVuptOrbalSession* s, const void* data, uint32_t length) override;
    void VuptOrbalSession_OnReceiveFromRawUdp(IVuptOrbalSession*, OrbalCore::_XMemory*, uint32_t, const char*,
                                              uint16_t) override {}
    void VuptOrbalSession_OnSendable(IVuptOrbalSession*) override;
};

struct UdpRelay::Pair {
    std::string ticket;
    std::string ownerAddress;
    std::string ownerAccount;
    uint64_t made = 0;
    bool complete = false;
    bool ended = false;
    Side sides[2];
};

UdpRelay::Side& UdpRelay::Side::Other() { return pair->sides[1 - index]; }

void UdpRelay::Side::VuptOrbalSession_OnAccept(IVuptOrbalSession* s, int error) {
    std::lock_guard<std::recursive_mutex> lock(relay->m_lock);
    if (error == 0 && !pair->ended) s->RequestRecv();
}

void UdpRelay::Side::VuptOrbalSession_OnRecv(IVuptOrbalSession* s, const void* data, uint32_t length) {
    std::lock_guard<std::recursive_mutex> lock(relay->m_lock);
    if (pair->ended) return;
    if (!bound) {
        uint16_t command = 0;
        std::string ticket;
        const uint16_t wanted = index == 0 ? kUdpRelayBind : kUdpRelayJoin;
        if (!ReadUdpRelayMessage(std::string(static_cast<const char*>(data), length), &command, &ticket) ||
            command != wanted || ticket != pair->ticket) {
            // Whoever sent this does not hold the ticket: the pair is spoilt.
            relay->EndPair(pair, "wrong first message");
            return;
        }
        bound = true;
        const std::string ack = UdpRelayPacket(index == 0 ? kUdpRelayBindAck : kUdpRelayJoinAck, RelayJoinAckBody(0));
        s->Send(ack.data(), static_cast<uint32_t>(ack.size()));
        if (Other().bound) {
            pair->complete = true;
            const std::string done = UdpRelayPacket(kUdpRelayInitComplete, "");
            Side& binder = pair->sides[0];
            binder.session->Send(done.data(), static_cast<uint32_t>(done.size()));
            // Messages that came before the pair was complete go now.
            relay->Drain(&pair->sides[0]);
            relay->Drain(&pair->sides[1]);
        }
        if (!pair->ended) s->RequestRecv();
        return;
    }
    relay->Forward(this, data, length);
}

void UdpRelay::Side::VuptOrbalSession_OnRecvUnreliable(IVuptOrbalSession*, const void* data, uint32_t length) {
    std::lock_guard<std::recursive_mutex> lock(relay->m_lock);
    if (pair->ended || !pair->complete || !bound) return;
    Other().session->SendUnreliable(data, length);  // plain: lost when it cannot go now
}

void UdpRelay::Side::VuptOrbalSession_OnSendable(IVuptOrbalSession*) {
    std::lock_guard<std::recursive_mutex> lock(relay->m_lock);
    if (!pair->ended) relay->Drain(this);
}

UdpRelay::UdpRelay(const UdpRelayOptions& options) : m_options(options) {}

UdpRelay::~UdpRelay() {
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        for (auto& [ticket, pair] : m_pairs) EndPair(pair.get(), nullptr);
    }
    // Each session reports its end from the timer thread; a pair goes with
    // its second one.
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard<std::recursive_mutex> lock(m_lock);
            if (m_pairs.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (m_pool != nullptr) OrbalCore::ThreadPool::DestroyHandle(m_pool);
}

bool UdpRelay::Start() {
    m_pool = OrbalCore::ThreadPool::CreateHandle(2);
    if (m_pool == nullptr) return false;
    return VuptOrbalSession::StartTimerThread();
}

PairResult UdpRelay::CreatePair(std::string* ticket, uint16_t* bindPort, uint16_t* joinPort,
                                const std::string& ownerAddress, const std::string& ownerAccount) {
    ExpireWaiting();
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    size_t live = 0;
    for (auto& [key, pair] : m_pairs) live += pair->ended ? 0 : 1;
    if (m_pool == nullptr) return PairResult::kFailed;
    if (live >= m_options.maxPairs) return PairResult::kFull;
    // Asked first, so that a caller who frees descriptors and asks again
    // meets no sides made and undone meanwhile.
    if (OutOfDescriptors()) return PairResult::kNoDescriptor;
    auto pair = std::make_unique<Pair>();
    pair->ticket = NewTicket();
    if (pair->ticket.empty() || m_pairs.count(pair->ticket) != 0) return PairResult::kFailed;
    pair->made = plat::TickCount64();
    pair->ownerAddress = ownerAddress;
    pair->ownerAccount = ownerAccount;
    for (int i = 0; i < 2; ++i) {
        Side& side = pair->sides[i];
        side.relay = this;
        side.pair = pair.get();
        side.index = i;
        OrbalUdpSession* udp = OrbalUdpSession::Create(m_pool);
        VuptOrbalSession* session = udp != nullptr ? VuptOrbalSession::Create(m_pool, new LoopbackUdpSession(udp))
                                                   : nullptr;
        if (session != nullptr) {
            // The largest message a peer may send: the relay carries them whole.
            session->SetMaxDataSize(8192);
            session->SetEvents(&side);
            if (session->Bind(0, nullptr) && session->Listen()) {
                side.session = session;
                continue;
            }
            session->SetEvents(nullptr);
            session->Release();
        }
        // Undo the side already made: its close comes after the pair is gone,
        // so it reports to no one. Its socket closes here, with the close.
        for (int j = 0; j < i; ++j) {
            IVuptOrbalSession* other = pair->sides[j].session;
            other->SetEvents(nullptr);
            other->Close();
            other->Release();
        }
        return PairResult::kFailed;
    }
    *ticket = pair->ticket;
    *bindPort = pair->sides[0].session->GetPort();
    *joinPort = pair->sides[1].session->GetPort();
    m_pairs[pair->ticket] = std::move(pair);
    return PairResult::kMade;
}

void UdpRelay::ExpireWaiting() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const uint64_t now = plat::TickCount64();
    for (auto& [ticket, pair] : m_pairs) {
        if (!pair->ended && !pair->complete && now - pair->made >= m_options.halfBoundMs) {
            EndPair(pair.get(), "half-bound too long");
        }
    }
}

void UdpRelay::OwnerCounts(const std::string& address, const std::string& account, size_t* byAddress,
                           size_t* byAccount) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    *byAddress = 0;
    *byAccount = 0;
    for (auto& [ticket, pair] : m_pairs) {
        if (pair->ended) continue;
        if (pair->ownerAddress == address) ++*byAddress;
        if (pair->ownerAccount == account) ++*byAccount;
    }
}

UdpRelayCounts UdpRelay::Counts() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    UdpRelayCounts counts;
    for (auto& [ticket, pair] : m_pairs) {
        if (pair->ended) continue;
        ++(pair->complete ? counts.pairs : counts.waiting);
        for (const Side& side : pair->sides) counts.buffered = std::max(counts.buffered, side.heldBytes);
    }
    return counts;
}

void UdpRelay::EndPair(Pair* pair, const char* cause) {
    if (pair->ended) return;
    pair->ended = true;
    if (cause != nullptr) {
        std::printf("udprelayend %s\n", cause);
        std::fflush(stdout);
    }
    for (Side& side : pair->sides) {
        side.held.clear();
        side.heldBytes = 0;
        if (!side.ended && side.session != nullptr) side.session->Close();
    }
}

void UdpRelay::Drain(Side* side) {
    if (!side->pair->complete) return;
    while (!side->held.empty()) {
        const std::string& message = side->held.front();
        if (!side->session->Send(message.data(), static_cast<uint32_t>(message.size()))) {
            if (Vuq::GetLastError() == VuptError::kWouldBlock) return;  // OnSendable follows
            EndPair(side->pair, "send refused");
            return;
        }
        side->heldBytes -= message.size();
        side->held.pop_front();
    }
    Side& other = side->Other();
    if (other.readHeld) {
        other.readHeld = false;
        other.session->RequestRecv();
    }
}

void UdpRelay::Forward(Side* from, const void* data, uint32_t length) {
    Side& to = from->Other();
    const bool direct = from->pair->complete && to.held.empty();
    if (direct && to.session->Send(data, length)) {
        from->session->RequestRecv();
        return;
    }
    if (direct && Vuq::GetLastError() != VuptError::kWouldBlock) {
        EndPair(from->pair, "send refused");
        return;
    }
    // Held for the other side: before the pair is complete, or while its
    // send window is full.
    to.held.emplace_back(static_cast<const char*>(data), length);
    to.heldBytes += length;
    if (to.heldBytes > m_options.maxBuffered) {
        EndPair(from->pair, "too many bytes held");
        return;
    }
    if (from->pair->complete) {
        from->readHeld = true;  // resumed when the other side drains
    } else {
        from->session->RequestRecv();
    }
}

void UdpRelay::OnSideClosed(Side* side, int reason) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Pair* pair = side->pair;
    side->ended = true;
    // One side gone ends the other; the line tells which went first and why
    // (a peer's close, or its silence seen by the relay's session).
    const std::string cause = (side->index == 0 ? "binding side closed " : "joining side closed ") +
                              std::to_string(reason);
    EndPair(pair, cause.c_str());
    side->session->SetEvents(nullptr);
    side->session->Release();
    side->session = nullptr;
    if (!pair->sides[0].ended || !pair->sides[1].ended) return;
    m_pairs.erase(pair->ticket);
}

}  // namespace crestpeer
