// The launch service's texts: its string table (English, Spanish, German,
// compiled in), the error text of a launch-service code and the progress
// texts the UI shows while a game installs or updates. Pure functions; any
// thread.
#pragma once

#include <string>

namespace sx {

// String ids of the table.
namespace sid {
inline constexpr int kSec = 100, kMin = 101, kTimeLeft = 102, kTransferSpeed = 103, kCurrentFile = 104,
                     kRemainingFiles = 105, kLaunchRunning = 106;
inline constexpr int kInitializing = 200, kDownloadingInstaller = 201, kUpdating = 202, kLatest = 203,
                     kCancelled = 204;
inline constexpr int kInitFailed = 1000, kModulesFailed = 1100, kInstallFailed = 1200, kUpdateFailed = 1300,
                     kStartFailed = 1400, kUiFailed = 1500, kUnknown = 1900;
// The download folder is a host path that no pick in the folder dialog made.
inline constexpr int kPickFolderAgain = 1210;
}  // namespace sid

// 0 English, 1 Spanish, 2 German (the SolvaneCommon language codes); any
// other value reads English. An unknown id gives "".
std::string LoadString(int id, int language);

// The string id an error code is shown with (by the code's phase).
int ErrorStringId(int code);
// "[code] text" for a box (asBox), "text[code]" for the UI, at most 259
// characters.
std::string ErrorText(int code, bool asBox, int language);

// Progress texts: each is the "progressinfo" text of its name.
struct ProgressText {
    std::string name;
    std::string text;
};
ProgressText ActionText(const char* text);
ProgressText ActionTextId(int id, int language);
// Null path: empty text; else "<104> : <last path component>".
ProgressText FilenameText(const char* path, int language);
ProgressText TransferRateText(int kilobytesPerSecond, int language);
ProgressText FileCountText(int done, int total, int language);
ProgressText RestTimeText(int remainingMs, int total, int done, int language);
// "setProgress<bar>" with "0", the percent or "100".
ProgressText ProgressBarText(int percent, int bar);

// Percent-encodes every byte but letters, digits and "-_.~" (values that go
// into "name=value&" report strings).
std::string EncodeReportValue(const std::string& value);

}  // namespace sx
