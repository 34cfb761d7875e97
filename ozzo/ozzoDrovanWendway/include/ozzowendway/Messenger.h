// Progress records to the caller's window: WM_COPYDATA with the record's
// code as its data word and a 164-byte record (160 bytes of text, then a
// signed 32-bit value), sent synchronously.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "plat/window.h"

namespace ozzo {

struct PatcherReport {
    char szString[160];
    int32_t dwIndex;
};
static_assert(sizeof(PatcherReport) == 164, "the record crosses processes");

// Record codes.
inline constexpr uint32_t kRecText = 9;
inline constexpr uint32_t kRecCurrentPercent = 18;  // the current file's or phase's percent
inline constexpr uint32_t kRecRate = 27;
inline constexpr uint32_t kRecRemain = 31;
inline constexpr uint32_t kRecFileName = 36;
inline constexpr uint32_t kRecRunPercent = 45;      // the whole run's percent
inline constexpr uint32_t kRecCount = 54;
inline constexpr uint32_t kRecEnd = 63;
inline constexpr uint32_t kRecPatchStart = 72;
inline constexpr uint32_t kRecUnzipMode = 81;

inline int32_t CountPair(uint32_t total, uint32_t done) {
    return static_cast<int32_t>(((total & 0xFFFFu) << 16) | (done & 0xFFFFu));
}

// The launcher-exists flag of the front end (true at start). Clearing it
// calls the stop hook (the advance patch's stop) when one is set.
bool ExistKLauncher();
void SetExistKLauncher(bool exists);
void SetLauncherGoneHook(std::function<void()> hook);

class CDrovanMessenger {
public:
    // The front end's messenger: sends with its window as sender, and a failed
    // send clears the launcher-exists flag.
    static CDrovanMessenger& Get();

    void SetTargetWnd(plat::Hwnd target);
    plat::Hwnd Target() const { return target_.load(); }
    void SetSenderWnd(plat::Hwnd sender) { sender_.store(sender); }
    // Restoration's variant: sender 0, no launcher-exists flag.
    void SetTracksLauncher(bool tracks) { tracksLauncher_ = tracks; }

    // The receiver's answer; 0 when there is no receiver or the send failed.
    intptr_t SendMessageToDrovan(uint32_t code, std::string_view text, int32_t value);
    // Sends a string of the table with code 9; nothing when it does not exist.
    void ShowText(int id);

private:
    std::atomic<plat::Hwnd> target_{0};
    std::atomic<plat::Hwnd> sender_{0};
    bool tracksLauncher_ = true;
};

}  // namespace ozzo
