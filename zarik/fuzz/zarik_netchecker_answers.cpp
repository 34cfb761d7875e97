// Answers from a NetChecker: the bytes are taken as a TCP reply body (a
// Hessian message read by each reply reader) and as a whole UDP datagram (one
// Quor packet with an address answer). Any bytes must be taken without fault,
// and what a reader accepts must fit the fields it fills.
//
// The Crestpeer list of a login answer (and the bytes themselves, split at
// new lines, as such a list) becomes the endpoint's relay list, which the
// contact network reads its broker from and the relay accepts check a
// peer's relay against: every address it yields must name a host that fits
// and that the checks know.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zarik/NetCheckerCmd.h"
#include "zarik/ZarikConfigMgr.h"

namespace {

void CheckRelayList(const std::vector<std::string>& list) {
    ZarikConfigMgr* config = ZarikConfigMgr::GetInstance();
    config->SetCrestpeerList(list);
    config->SetCurrentIndex(0);
    for (size_t round = 0; round <= list.size(); ++round) {
        char host[32];
        std::memset(host, 'x', sizeof(host));
        uint16_t port = 0;
        if (!config->GetCurrentCrestpeerAddress(&port, host)) break;
        const size_t length = strnlen(host, sizeof(host));
        if (length >= sizeof(host) || std::memchr(host, ':', length) != nullptr) std::abort();
        std::string entry;
        config->GetCurrentCrestpeer(&entry);
        // (An entry with a NUL byte names a host no check can match.)
        if (entry.find('\0') == std::string::npos) {
            if (entry.compare(0, length + 1, std::string(host) + ":") != 0) std::abort();
            if (length != 0 && !config->IsCrestpeerHost(host)) std::abort();
        }
        // The broker failed: the next entry (the last one always stays).
        config->RemoveCrestpeer(host, port);
        if (config->GetCrestpeerCount() == 0) std::abort();
    }
    // A host never listed is no relay, whatever the list holds.
    if (config->IsCrestpeerHost("") || config->IsCrestpeerHost(nullptr)) std::abort();
}

}  // namespace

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
        if (!info.crestpeerList.empty()) CheckRelayList(info.crestpeerList);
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
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size && lines.size() <= 64; ++i) {
        if (data[i] == '\n') {
            lines.emplace_back();
        } else {
            lines.back() += static_cast<char>(data[i]);
        }
    }
    CheckRelayList(lines);
    return 0;
}
