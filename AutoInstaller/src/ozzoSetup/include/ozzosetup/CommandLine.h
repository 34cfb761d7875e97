// CommandLine: what starts a setup manager run. The caller (a browser
// component) gives
//   -x <argument>   an XML text: <PARAM><SOURCE>list address</SOURCE>
//                   <MODE>install mode</MODE><FORCEDELETE>n</FORCEDELETE>
//                   <SHOWDLG>n</SHOWDLG></PARAM>
//   -w <number>     its window for the progress messages (decimal)
//   -u              the uninstall run instead of a setup
// Tokens are known by their first two characters without regard to case
// ("-X", "-xml" count as "-x"); anything else is ignored. The argument
// arrives as one argv item, so quotes in it never make extra tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ozzosetup {

// The settings the command line fills (owned by the download dialog).
struct RunSettings {
    std::string sourceURL;   // the update list's address
    std::string mode;        // the install mode
    int showDialog = 1;      // 1: the progress dialog shows while files download
    int forceDelete = 1;     // 1: programs holding a file may be closed
    uint32_t callerWindow = 0;
    bool uninstall = false;
};

// The argument text is cut to this many characters before it is read
// (a 4096-byte buffer with its zero on Windows).
inline constexpr size_t kArgumentLimit = 4095;

// The list address used without any argument.
inline constexpr char kDefaultListPath[] = "/tarvikusa/dist/pelsetup/control.xml";
inline constexpr char kDefaultListHost[] = "cdn.ozzo.com";
// HKLM value of kSettingsKey naming another host for that address.
inline constexpr char kDefaultListHostValue[] = "SetupDefaultListHost";

// Reads the argument text into `settings`: elements that are missing leave
// their setting alone; integers that are no number read 0. False (logged)
// when the address or the mode ends up empty.
bool ParseXMLArgument(std::string_view text, RunSettings* settings);

// Scans argv (argv[0] is the program). Only argv[0]: error counter 1200 and
// the defaults, success. False when the last "-x" seen failed to read; the
// caller reports 1201 then. `report` (may be empty) gets error-counter codes.
bool ScanCommandLine(const std::vector<std::string>& argv, RunSettings* settings,
                     void (*report)(int) = nullptr);

}  // namespace ozzosetup
