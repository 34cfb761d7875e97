// The install window's content without its drawing: the four layouts and
// their named controls, what message 3028 does to them, and the progress
// counters that fill the progress layout. The GTK window and the headless
// one both keep one of these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pmstart {

inline constexpr uint32_t kMsgLayout = 3028;
inline constexpr int kWindowWidth = 320;
inline constexpr int kWindowHeight = 217;

// One control of a layout (client coordinates; a button's right and bottom
// come from its bitmap's frame).
struct LayoutControl {
    std::string name;
    enum Kind { kStatic, kButton, kProgress } kind = kStatic;
    int id = 0;
    int left = 0, top = 0, right = 0, bottom = 0;
    int bitmap = 0;  // buttons: the bitmap resource of their four frames
    std::string text;
    uint64_t rangeMax = 0, position = 0;  // the progress bar
};

// The controls of layout n (0 start page, 1 progress, 2 message, 3
// advertisement), as freshly built; empty for any other number.
std::vector<LayoutControl> BuildLayout(int n);

class InstallLayout {
public:
    enum class Effect { kNone, kSwitched, kShown, kText };

    // Message 3028. The high word of wParam chooses: 0 switch to the layout
    // of the low word, 1 show with the low word as show mode, 2 switch to
    // layout 2 unless shown and set "MSG1", 3 set "STC_MESSAGE". The text is
    // `text` when not null, else the string of the low word (at most 259
    // characters). A control the layout lacks is skipped (kNone).
    Effect Apply(uint32_t wParam, const char* text);
    void Switch(int n);

    int layout() const { return layout_; }
    bool shown() const { return shown_; }
    int showMode() const { return showMode_; }
    const std::vector<LayoutControl>& controls() const { return controls_; }
    LayoutControl* Find(const std::string& name);
    const LayoutControl* Find(const std::string& name) const;
    // The control's text, empty when the layout lacks it.
    std::string Text(const std::string& name) const;

private:
    int layout_ = -1;
    bool shown_ = false;
    int showMode_ = 0;
    std::vector<LayoutControl> controls_;
};

// A byte count as the Windows shell formats it: "532 bytes", "1.30 KB",
// "30.0 MB" (three significant digits, truncated).
std::string FormatByteSize(uint64_t bytes);

// CDownloadProgress: bytes expected and done, the start time and the speed.
class CDownloadProgress {
public:
    void Start(uint64_t total, uint64_t nowMs);
    void SetMode(int mode) { mode_ = mode; }
    int mode() const { return mode_; }
    // Adds bytes at time nowMs; speed = done / elapsed seconds, truncated.
    // Until time has passed the speed is 0 and no remaining time is known.
    void Add(uint64_t bytes, uint64_t nowMs);

    uint64_t total() const { return total_; }
    uint64_t done() const { return done_; }
    uint64_t speed() const { return speed_; }
    // "STC_LEFTTIME": string 154 with the remaining time ("1 min", "45
    // sec") and the bytes done; empty while the speed is 0.
    std::string LeftTimeText() const;
    // "STC_NETWORKSPEED": string 155 with the speed.
    std::string SpeedText() const;

private:
    uint64_t total_ = 0, done_ = 0, startMs_ = 0, speed_ = 0;
    int mode_ = 0;
};

}  // namespace pmstart
