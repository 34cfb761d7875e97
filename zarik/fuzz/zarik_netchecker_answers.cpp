// Answers from a NetChecker: the bytes are taken as a TCP reply body (a
// Hessian message read by each reply reader) and as a whole UDP datagram (one
// Quor packet with an address answer). Any bytes must be taken without fault,
// and what a reader accepts must fit the fields it fills.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zarik/NetCheckerCmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint32_t length = static_cast<uint32_t>(size);
    wisp::VariantList values;
    if (NetCheckerCmd::ReadMessage(data, length, values)) {
        NetCheckerInfo info;
        wisp::Variant ticket;
        if (NetCheckerCmd::OnRecv_Netchecker_Login(ticket, &info, values)) {
            if (ticket.IsNull() || info.crestpeerList.size() != 1) std::abort();
        }
        NetCheckerCmd::OnRecv_Netchecker_Login2(&info, values);
        if (std::strlen(info.szOtherNetCheckerIP) >= 32 || std::strlen(info.szLogfile) >= 100) std::abort();
        char ip[32] = {};
        uint16_t port = 0;
        NetCheckerCmd::OnRecv_Netchecker_PublicAddressCheck(values, ip, port);
        NetCheckerCmd::ShortLogin2 shortInfo;
        NetCheckerCmd::OnRecv_Netchecker_Login2Short(&shortInfo, values);
    }
    uint32_t trid = 0;
    wisp::VariantList udpValues;
    if (NetCheckerCmd::ParseUdpPacket(data, length, &trid, udpValues) == 0) {
        char ip[32] = {};
        uint16_t port = 0;
        if (NetCheckerCmd::OnRecv_CL2NCPublicAddressCheck2(ip, udpValues, port)) {
            // A second answer never replaces the first.
            if (NetCheckerCmd::OnRecv_CL2NCPublicAddressCheck2(ip, udpValues, port)) std::abort();
        }
    }
    return 0;
}
