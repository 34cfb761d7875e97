// The starter's window as the worker thread sees it: layouts and status
// texts, the title, and the error boxes every part of the starter shows.
// The program's GTK window implements it; HeadlessStarterWindow ("PMSTART"
// without a display) records what it was asked to show, for tests and for
// runs without a screen.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace pmstart {

// The program's string table (English); empty for an id it does not hold.
std::string LoadString(int id);
// printf-style fill of a string with one text or number placeholder each.
std::string FormatString(int id, const std::vector<std::string>& texts);

class StarterWindow {
public:
    virtual ~StarterWindow() = default;
    // Message 3028: layout (0 start page, 1 progress, 2 status) and status
    // text string; the show request 0x10005 comes as layout -1.
    virtual void SetLayout(int layout, int stringId) = 0;
    virtual void SetTitle(const std::string& title) = 0;
    // Progress counters (total and current file) in bytes.
    virtual void StartCounter(bool total, uint64_t bytes) = 0;
    virtual void AddProgress(uint64_t bytes) = 0;
    // A box: caption "%08X" of the code, " :\t" and the detail when given.
    virtual void Box(const std::string& caption, const std::string& text) = 0;
    // The worker's end: minimise and close the window.
    virtual void Close() = 0;
    // Whether a person sees the window (it is drawn on a display): the
    // start page waits for them. Unseen, it waits only a while for a
    // program to press Start, then cancels.
    virtual bool Seen() const { return false; }

    // ShowErrorBox (code, string id, detail); a string that cannot be loaded
    // gives the last-error form with the same code.
    void ShowErrorBox(uint32_t code, int stringId, const std::string& detail = {});
    // The text form: as ShowErrorBox with the text given.
    void ShowTextBox(uint32_t code, const std::string& text, const std::string& detail = {});
    // The last-error form: the calling thread's last error as text.
    void ShowLastErrorBox(uint32_t code);
};

// The first error box of the process ("text (caption)", and ": cause"
// when one was noted), or "": the program's exit says the start failed even
// after its box was answered.
std::string FirstErrorBox();
// A failure that shows no box (a start page no one answered): the first
// one is kept for FirstErrorBox when no box came before it.
void NoteStartFailure(const std::string& text);
// What lies behind the next error box, which the box's text does not say
// (a refused address, a fetch's error): that box shows it on a line of its
// own, and the first noted one is kept for FirstErrorBox.
void NoteFailureCause(const std::string& cause);

// The last-error form with code 0x10001 (the single-instance failure) for a
// start that cannot go on, `cause` on its own line and on standard error:
// the lock or the window that the runtime folder could not hold.
void ShowCannotStartBox(StarterWindow& window, const std::string& cause);

// Records every call as one line: "layout <n> <id>", "title <text>",
// "counter <total|file> <bytes>", "box <caption>|<text>", "close".
class HeadlessStarterWindow : public StarterWindow {
public:
    void SetLayout(int layout, int stringId) override;
    void SetTitle(const std::string& title) override;
    void StartCounter(bool total, uint64_t bytes) override;
    void AddProgress(uint64_t bytes) override;
    void Box(const std::string& caption, const std::string& text) override;
    void Close() override;

    std::vector<std::string> Lines() const;
    // The boxes' captions and texts in order.
    std::vector<std::string> Boxes() const;
    uint64_t Progress() const;
    int Layout() const;
    // Waits until the layout was shown (a test pressing the start page's
    // buttons); false after timeoutMs.
    bool WaitForLayout(int layout, int timeoutMs);

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<std::string> boxes_;
    uint64_t progress_ = 0;
    int layout_ = -2;
};

}  // namespace pmstart
