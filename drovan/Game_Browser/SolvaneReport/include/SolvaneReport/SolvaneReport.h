// SolvaneReport: sends report records on two channels, "Kelvo" (the
// portal's web position logs) and "Tirn" (login and run statistics), as
// HTTP GETs whose query is the record.
//
// The report hosts are settings: HKCU "Software\PelDrovan\SolvaneReport",
// text values "Kelvo<site><Real|Alpha|Beta>" (e.g. "Kelvo2Real"),
// "Tirn<site>" and "UsDomain", each with the default below. A host setting
// may carry ":port", which then replaces the channel's port.
//
// The library is also the game-browser service "solvanereport": its
// ExecuteService answers "reportinit" (servicecode) with InitReport and
// "reportsend" (servername, reportstring) with SendReport; failures go to
// the "solvanereport" log.
#pragma once

#include <cstdint>
#include <string>

#include "SolvaneProxy/SolvaneProxy.h"

extern "C" {
// Sets up the channels the service code selects (environment code & 0xF00,
// site code & 0xFF); channels it does not select keep their state. 0.
int32_t InitReport(int32_t serviceCode);
// 0 sent; -1 unknown channel name (exact, case counts); -2 channel not set
// up; -3 the connection or the send failed, or the record holds a control
// byte (CR, LF...) or passes the object path's 1023 characters. What a URL
// query may not hold raw (blanks, "#", bytes above 127...) is sent
// percent-encoded. The answer is not read.
int32_t SendReport(const char* channelName, const char* query);
uint32_t ExecuteService();
}

namespace solvane::report {

inline constexpr char kSettingsKey[] = "Software\\PelDrovan\\SolvaneReport";

struct Channel {
    bool ready = false;
    std::string host;
    std::string path;
    uint16_t port = 0;  // 0: the default HTTP port
};

// The channel's current record (index 0 Kelvo, 1 Tirn), for tests.
Channel ChannelState(int index);
// Clears both channels, as at load (tests).
void ResetChannels();
// The service's receiver, holding `proxy` unless it holds one already.
ISolvaneMessageReceiver* ServiceReceiver(ISolvaneProxy* proxy);

}  // namespace solvane::report
