// The standalone patcher's main flow: it patches one installed game on
// behalf of a caller and reports its progress to the caller's window.
//
//   Wendway <window> "<game folder>" <list URL> <archive base URL>
//           <net check address> HKLM|HKCU <subkey> CRC32|CHECKSUM <check flags>
//           [DRO_RESTORE|DRO_RESTORE_TEST]
//
// Progress records go to the window as WM_COPYDATA (164 bytes: a 160-byte
// text, then a signed 32-bit value): 54 count << 16 | file number, 18 the
// current file's (or phase's) percent, 36 the file name, 45 the whole run's
// percent, 27 the speed in
// bytes per millisecond, 31 the time left in milliseconds, 63 the result
// (0 success, else a negative code with its text).
//
// The list and every archive are fetched only from hosts on the game
// browser's update allow-list (plat::fetch::UpdatePolicy); anything else
// ends the run with -10003 before a byte is fetched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wendway {

struct CommandLine {
    int window = 0;  // -1: no caller window
    std::string gameFolder;
    std::string listUrl;
    std::string remotePath;
    std::string netCheck;
    std::string registryRoot;  // "HKLM" or "HKCU"
    std::string subkey;
    int checkMethod = 0;  // 0 byte sum, 1 CRC-32
    int checkOption = 0;  // 1 size, 2 time stamp, 4 checksum
    bool restore = false;
};

// Splits the command line into its ten tokens. A quote opens a token only
// right after the previous delimiter; a last token without its delimiter is
// taken again for every slot left, so nine tokens repeat the check flags as
// the tenth. False when the line runs out before ten tokens, or when the
// registry root is neither "HKLM" nor "HKCU" (then *wrongRoot gets it and
// out->window is already set).
bool ParseCommandLine(const std::string& text, CommandLine* out, std::string* wrongRoot = nullptr);

// The whole run; the process's exit code: 0 only once the result record
// with 0 was delivered (or there is no caller window and the run
// succeeded), else 1. The objects are released and the game folder's
// "temp" is removed whatever happened, also when the caller's window went
// away mid-run (on Windows the patcher then ended at once with 0). With
// exit code 1, `failure` gets what failed and why ("the patch list URL
// cannot be used: LIST URL REFUSED: ...").
int RunPatcher(const std::string& commandLine, std::string* failure = nullptr);

// The speed statistics behind the progress records of one update. The
// download object reports each file's size and the bytes received so far;
// a complete file gives its 18 (100) at once, and otherwise 18 (the current
// file's percent), 27 (average speed, bytes per millisecond) and 31 (time
// left in milliseconds) come once per 600 ms of accumulated callback time.
// The whole run's percent (45) is sent by the run, by files, not from here.
class SpeedStats {
public:
    struct Due {
        uint32_t code;
        int32_t value;
    };
    void Reset(uint64_t updateTotal);
    std::vector<Due> OnProgress(uint64_t total, uint64_t received, uint64_t nowMs);

private:
    static constexpr int kSamples = 15;
    uint32_t AverageSpeed();

    uint64_t updateTotal_ = 0;
    uint64_t receivedOverall_ = 0;
    uint32_t samples_[kSamples] = {};
    uint32_t lastAverage_ = 0;
    uint64_t previousReceived_ = 0;
    uint64_t previousTick_ = 0;
    bool firstCall_ = true;
    uint64_t accumulatedMs_ = 0;
};

// File names of the progress records' texts and the list, as the patcher
// derives them from URLs: the text after the last "/", without a query or
// fragment; empty when that is not one plain file name.
std::string BaseNameOfUrl(const std::string& url);

}  // namespace wendway
