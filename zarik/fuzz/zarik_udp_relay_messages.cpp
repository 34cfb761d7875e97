// What the relayed UDP items read from outside: a peer's ZARIK_REQC_UDP_RELAY
// body, the relay's answer to the pair request, and its bind or join answer
// as a whole Quor packet on the reliable-UDP session. Any bytes are refused
// or read without fault; what is read keeps its limits and writes back to
// the same fields.
//
// Input: one byte chooses the reader (0 request, 1 pair answer, 2 packet on
// the relay session, 3 port text), then the bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "VuqBase/QuorReader.h"
#include "zarikconnectorcore/TcpRelayItems.h"
#include "zarikconnectorcore/UdpRelayItems.h"

using namespace ZarikSignaling;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t* bytes = data + 1;
    const uint32_t length = static_cast<uint32_t>(size - 1);
    switch (data[0] % 4) {
    case 0: {
        UdpRelayRequest request;
        if (ScanUdpRelayRequest(bytes, length, &request) != ScanResult::kOk) break;
        if (request.qos > 2) std::abort();
        // A request that was read writes back to the same fields.
        const std::string again = UdpRelayRequestBody(request.ticket, request.relayHost, request.relayPort,
                                                      request.qos, request.serviceKey, request.sessionType);
        UdpRelayRequest second;
        if (ScanUdpRelayRequest(reinterpret_cast<const uint8_t*>(again.data()), static_cast<uint32_t>(again.size()),
                                &second) != ScanResult::kOk)
            std::abort();
        if (second.ticket != request.ticket || second.relayHost != request.relayHost ||
            second.relayPort != request.relayPort || second.qos != request.qos)
            std::abort();
        break;
    }
    case 1: {
        UdpRelayAnswer answer;
        std::string error;
        if (!ReadUdpRelayAnswer(bytes, length, &answer, &error) && error.empty()) std::abort();
        break;
    }
    case 2: {
        QuorReader reader;
        const int header = reader.Parse(bytes, length);
        if (header <= 0) break;
        if (static_cast<uint64_t>(header) + reader.GetPayloadSize() > length) std::abort();
        std::string error;
        ReadRelayAnswer(bytes + header, reader.GetPayloadSize(), "P2P_UDP_RELAY_BIND_ACK", nullptr, &error);
        break;
    }
    default: {
        const std::string text(reinterpret_cast<const char*>(bytes), length);
        const uint16_t port = RelayPortOf(text);
        if (port != 0 && text.find_first_of("0123456789") == std::string::npos) std::abort();
        break;
    }
    }
    return 0;
}
