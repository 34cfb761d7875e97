// The patch option dialog: advance patching ("anteload") and P2P sharing of
// patch files ("patchp2p"), kept as "1"/"0" under HKLM
// "Software\PelDrovan\DrovanBean" and told at once to a running patch front
// end (the window "ozzoDrovanWendwayer", message 1057).
//
// This is the dialog's form: its controls, their states and what Close
// does. Without a display the form runs headless: it loads the options and
// closes as its Close button would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drovan::rpc {

inline constexpr char kOptionKey[] = "Software\\PelDrovan\\DrovanBean";
inline constexpr char kFrontEndWindow[] = "ozzoDrovanWendwayer";
inline constexpr uint32_t kOptionMessage = 1057;
inline constexpr int kTitleId = 11031;
inline constexpr int kAnteloadId = 11013;
inline constexpr int kP2pId = 11014;
inline constexpr int kCloseId = 11022;
inline constexpr int kSavedResult = 4;

struct DialogControl {
    int id;
    const char* className;  // "static" or "button"
    const char* text;
    int x, y, width, height;
};

class CPatchOptionDlg {
public:
    explicit CPatchOptionDlg(uint32_t parent) : parent_(parent) {}
    static const std::vector<DialogControl>& Controls();

    // Both boxes checked without the key; else a box is checked when its
    // value is missing, longer than 4 bytes or begins with "1".
    void LoadOptions();
    bool Checked(int id) const;
    void SetChecked(int id, bool on);
    // Close: saves, tells the front end and ends with 4. When the options
    // cannot be written the failure is shown and the dialog closes all the
    // same (on Windows, without the right to write HKLM, it stayed open and
    // could not be closed); the result is then 2. (Here HKLM writes of a
    // user without rights go to the user's layer, so what fails is the
    // registry itself.)
    int Close();
    bool Ended() const { return ended_; }
    uint32_t Parent() const { return parent_; }
    int Result() const { return result_; }

private:
    uint32_t parent_;
    bool anteload_ = true;
    bool p2p_ = true;
    bool ended_ = false;
    int result_ = 0;
};

}  // namespace drovan::rpc
