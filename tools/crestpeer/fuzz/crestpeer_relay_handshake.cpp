// The crestpeer's reading of relay requests (bind and join bodies, and the
// messages on a relay UDP session). Any bytes are refused or read without
// fault; what is read keeps its limits, and an answer built from it reads
// back.
//
// Input: one byte chooses the reader (bit 1 set: a relay UDP message; else
// even: bind, odd: join), then the bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "RelayHandshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 2) != 0) {
        uint16_t command = 0;
        std::string ticket;
        if (crestpeer::ReadUdpRelayMessage(body, &command, &ticket)) {
            if (ticket.size() > crestpeer::kMaxRelayText) std::abort();
            // The message, written again, reads the same.
            uint16_t again = 0;
            std::string second;
            const std::string packet =
                crestpeer::UdpRelayPacket(command, ticket.empty() ? "" : crestpeer::RelayBindAckBody(0, ticket));
            if (!crestpeer::ReadUdpRelayMessage(packet, &again, &second) || again != command || second != ticket)
                std::abort();
        }
        return 0;
    }
    if ((data[0] & 1) == 0) {
        crestpeer::RelayBind bind;
        if (crestpeer::ReadRelayBind(body, &bind)) {
            if (bind.account.empty() || bind.account.size() > crestpeer::kMaxRelayText) std::abort();
            if (bind.account.find('\0') != std::string::npos) std::abort();
        }
    } else {
        std::string ticket;
        if (crestpeer::ReadRelayJoin(body, &ticket)) {
            if (ticket.empty() || ticket.size() > crestpeer::kMaxRelayText) std::abort();
            // The ticket, written back into a join answer's form, is read again.
            std::string again;
            if (crestpeer::ReadRelayJoin(crestpeer::RelayBindAckBody(0, ticket), &again) && again != ticket) std::abort();
        }
    }
    return 0;
}
