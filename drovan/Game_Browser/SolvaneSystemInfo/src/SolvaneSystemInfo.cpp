#include "SolvaneSystemInfo/SystemInfo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "SolvaneCommon/SolvaneCommon.h"

namespace solvane::sysinfo {

namespace {
constexpr uint64_t kMegabyte = 1048576;
constexpr size_t kMaxReply = 1023;
constexpr size_t kMaxPiece = 127;
constexpr size_t kMaxAddressText = 15;

void Append(std::string& out, const char* piece) {
    std::string text(piece);
    if (text.size() > kMaxPiece) text.resize(kMaxPiece);
    if (out.size() + text.size() > kMaxReply) return;
    out += text;
}
}  // namespace

std::string FormatHddInfo(const std::vector<plat::sysinfo::Drive>& drives) {
    struct Row {
        char letter;
        uint32_t total;
        uint32_t free;
    };
    std::vector<Row> rows;
    uint32_t sumTotal = 0;
    uint32_t sumFree = 0;
    for (const auto& drive : drives) {
        if (drive.letter < 'C' || drive.letter > 'Z' || rows.size() >= 24) continue;
        Row row{drive.letter, static_cast<uint32_t>(drive.space.total / kMegabyte),
                static_cast<uint32_t>(drive.space.free / kMegabyte)};
        if (row.free != 0) {
            sumTotal += row.total;
            sumFree += row.free;
        }
        rows.push_back(row);
    }
    std::string out;
    char piece[160];
    std::snprintf(piece, sizeof(piece), "total=%d&freetotal=%d", static_cast<int>(sumTotal),
                  static_cast<int>(sumFree));
    Append(out, piece);
    for (const auto& row : rows) {
        std::snprintf(piece, sizeof(piece), "&%c_total=%d&%c_free=%d", row.letter, static_cast<int>(row.total),
                      row.letter, static_cast<int>(row.free));
        Append(out, piece);
    }
    return out;
}

std::string PickMacAddress(const std::vector<plat::sysinfo::Adapter>& adapters) {
    std::set<std::string> texts;
    for (const auto& adapter : adapters) {
        if (adapter.hardwareAddress.empty()) continue;
        texts.insert(plat::sysinfo::HardwareAddressText(adapter.hardwareAddress));
    }
    if (texts.empty()) return "MAC_EMPTY";
    std::string text = *texts.begin();
    if (text.size() > kMaxAddressText) text.resize(kMaxAddressText);
    return text;
}

}  // namespace solvane::sysinfo

SolvaneReturnCode CImplSolvaneSystemInfo::OnReceiveMessage(ISolvaneMessage* message) {
    char service[32] = {};
    char name[32] = {};
    message->GetServiceName(service, sizeof(service));
    message->GetMessageName(name, sizeof(name));
    if (proxy_.OnRuntimeMessage(service, name, message)) return SOLVANE_RETURN_OK;
    ISolvaneProxy* proxy = proxy_.get();
    if (std::strcmp(service, "systeminfo") != 0 || proxy == nullptr) return SOLVANE_RETURN_OK;
    if (std::strcmp(name, "gethdd") == 0) {
        message->SetString("hddinfo", solvane::sysinfo::FormatHddInfo(plat::sysinfo::FixedDrives()).c_str());
    } else if (std::strcmp(name, "getmacaddress") == 0) {
        message->SetString("macaddress", solvane::sysinfo::PickMacAddress(plat::sysinfo::Adapters()).c_str());
    } else {
        return SOLVANE_RETURN_OK;
    }
    message->SetReply();
    proxy->SendSolvaneMessage(message);
    return SOLVANE_RETURN_OK;
}

namespace {
CImplSolvaneSystemInfo g_receiver;
}

extern "C" __attribute__((visibility("default"))) uint32_t ExecuteService() {
    SetLogFromRegistry("systeminfo");
    ISolvaneProxy* proxy = nullptr;
    SolvaneReturnCode status = ConnectSolvaneServiceA(&proxy, "systeminfo", &g_receiver);
    if (!SolvaneSucceeded(status)) {
        ShowSolvaneErrorMessage(status);
        return status;
    }
    // The proxy may already have come with "receiverstarted", or "close"
    // may already have released it; set it only when neither happened.
    g_receiver.AdoptProxy(proxy);
    proxy->Wait();
    return SOLVANE_RETURN_OK;
}
