// The bytes a peer sends first on a connection to the endpoint's TCP port,
// cut into Quor packets as the session does and dispatched by the listener:
// any bytes must be taken without fault; the connection is handed to at
// most one receiver, or closed, and the listener's reference is dropped once.
#include <cstdint>
#include <cstdlib>

#include "VuqBase/QuorReader.h"
#include "zarik/TcpListener.h"

namespace {

class FakeSession : public IVuqQuorSession {
public:
    void SetEvents(_IVuqQuorSessionEvents*) override {}
    bool Connect(const char*, uint16_t, IOrbalConnector*, int, uint16_t, bool, int) override { return false; }
    void Send(uint16_t, uint32_t, const void*, uint32_t, const char*, const char*) override {}
    void Send(uint16_t, uint32_t, const void*, uint32_t) override {}
    void Send(uint16_t, const void*, uint32_t, const char*, const char*) override {}
    void Send(uint16_t, const void*, uint32_t) override {}
    IOrbalSession* GetOrbalSession() override { return nullptr; }
    bool Attach(IOrbalSession*, const void*, uint32_t) override { return false; }
    IOrbalSession* Detach() override { return nullptr; }
    void Close() override { ++closes; }
    bool GetRemoteAddress(uint16_t*, char*, uint32_t) override { return false; }
    long AddRef() override { return ++refs; }
    long Release() override {
        if (--refs < 0) std::abort();
        return refs;
    }
    long refs = 1;
    int closes = 0;
};

class Packet : public _IQuorPacket {
public:
    Packet(QuorReader& reader, const uint8_t* raw, uint32_t length) : m_reader(reader), m_raw(raw), m_length(length) {}
    uint16_t GetCMMD() override { return m_reader.GetCmmd(); }
    const uint8_t* GetBody() override { return m_raw + m_reader.GetTransportSize(); }
    uint32_t GetBodyDataLen() override { return m_reader.GetPayloadSize(); }
    uint32_t GetTrID() override { return m_reader.GetTrID(); }
    const char* GetField6Text() override { return m_reader.GetField6Text(); }
    const char* GetField7Text() override { return m_reader.GetField7Text(); }
    bool IsReply() override { return m_reader.IsReply(); }
    const uint8_t* GetRawData() override { return m_raw; }
    uint32_t GetRawDataLen() override { return m_length; }

private:
    QuorReader& m_reader;
    const uint8_t* m_raw;
    uint32_t m_length;
};

class Receiver : public _IZarikAcceptedSessionReceiver {
public:
    void OnAcceptedSession(IVuqQuorSession* session, _IQuorPacket* packet) override {
        ++taken;
        // Reads what a receiver reads.
        const char* text6 = packet->GetField6Text();
        if (text6 != nullptr) (void)text6[0];
        const uint8_t* body = packet->GetBody();
        if (packet->GetBodyDataLen() > 0) (void)body[packet->GetBodyDataLen() - 1];
        session->AddRef();
        session->Release();
    }
    int taken = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TcpListener listener;
    Receiver receiver;
    for (uint16_t command : {0x0101, 0x0201, 0x0301, 0x8501}) listener.RegisterReceiver(command, &receiver);
    FakeSession session;
    session.AddRef();
    listener.AdoptPending(&session);

    size_t offset = 0;
    while (offset < size) {
        QuorReader reader;
        const int header = reader.Parse(data + offset, size - offset);
        if (header <= 0) break;
        const uint64_t whole = uint64_t{static_cast<uint32_t>(header)} + reader.GetPayloadSize();
        if (whole > size - offset) std::abort();  // a complete packet lies within the bytes
        Packet packet(reader, data + offset, static_cast<uint32_t>(size - offset));
        listener.VuqQuorSession_OnRecvPacket(&session, &packet);
        offset += static_cast<size_t>(whole);
        if (whole == 0) break;
    }
    if (receiver.taken > 1) std::abort();
    if (receiver.taken == 1 && listener.GetPendingCount() != 0) std::abort();
    // A session still pending is released by its close.
    listener.VuqQuorSession_OnClose(&session, 0);
    if (session.refs != 1) std::abort();
    return 0;
}
