// SolvaneSystemInfo: the "systeminfo" game-browser service. It answers
// "gethdd" (sizes of the fixed drives C to Z) and "getmacaddress" (the
// smallest hardware address text of the machine's adapters) for the UI and
// the launch service. No window, no state between requests.
#pragma once

#include <string>
#include <vector>

#include "SolvaneProxy/ServiceProxy.h"
#include "SolvaneProxy/SolvaneProxy.h"
#include "plat/sysinfo.h"

namespace solvane::sysinfo {

// The "hddinfo" text: "total=%d&freetotal=%d" then "&X_total=%d&X_free=%d"
// per drive, sizes in MB (bytes / 1,048,576, rounded down). A drive with 0
// MB free keeps its row but adds to neither sum. At most 1023 characters;
// a piece that would pass that is left off.
std::string FormatHddInfo(const std::vector<plat::sysinfo::Drive>& drives);

// The "macaddress" text: the smallest (byte order) address text of the
// adapters that have an address, cut to 15 characters; "MAC_EMPTY" when
// none has one.
std::string PickMacAddress(const std::vector<plat::sysinfo::Adapter>& adapters);

}  // namespace solvane::sysinfo

// The service's receiver: "runtime"/"close" releases the proxy (ending
// ExecuteService's wait); "systeminfo"/"gethdd" and "getmacaddress" are
// answered as replies. Always 4096.
class CImplSolvaneSystemInfo : public ISolvaneMessageReceiver {
public:
    SolvaneReturnCode OnReceiveMessage(ISolvaneMessage* message) override;
    // Takes the proxy unless one is already held.
    void AdoptProxy(ISolvaneProxy* proxy) { proxy_.Adopt(proxy); }
    ISolvaneProxy* Proxy() const { return proxy_.get(); }

private:
    SolvaneServiceProxy proxy_;
};

extern "C" uint32_t ExecuteService();
