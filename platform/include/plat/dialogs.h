// dialogs: message boxes and simple text prompts.
//
// With a display (plat/display.h: DISPLAY or WAYLAND_DISPLAY names one,
// PELMORA_HEADLESS not "1") the boxes are GTK 3 dialogs from the helper
// library libplatform_gtk.so, loaded beside libplatform.so on first use;
// programs without a display, and tests, never load GTK. A display that is
// named but cannot be opened ends the program with exit code 1 and the
// reason on standard error. Without a display a recorder answers: it logs
// every box and returns scripted answers.
//
// Scripting the recorder:
// - in process: DialogRecorder::Script / ScriptText, read back with Records();
// - across processes: PELMORA_DIALOG_ANSWERS="6,7,1" answers the next boxes
//   in order (prompts take "text:..." items); an item that is not a button
//   number from 1 to 7 as a whole ("6x", "0") answers its box with the safe
//   choice (AskSafely's, else Cancel, else No, else the first button) and
//   names the item on standard error. PELMORA_DIALOG_LOG=<file>
//   appends one line per box: "<caption>\t<text>\t<type>\t<answer>"
//   (tabs and line breaks in texts written as \t and \n).
// - every box and prompt the recorder answers is also written to standard
//   error as "program: caption: text" (later lines of the text indented by
//   two blanks), since no one sees it otherwise.
// GTK is not thread-safe: with a display, show boxes from one thread (the
// program's UI thread); the first box initialises GTK on its thread.
// Without a script a box gets its default button (kOk, kYes, kAbort, kRetry,
// or the button chosen with kDefButton2/3) and a prompt its initial text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plat {

// Box types (MessageBox uType bits, Windows values).
namespace mb {
inline constexpr uint32_t kOk = 0x0;
inline constexpr uint32_t kOkCancel = 0x1;
inline constexpr uint32_t kAbortRetryIgnore = 0x2;
inline constexpr uint32_t kYesNoCancel = 0x3;
inline constexpr uint32_t kYesNo = 0x4;
inline constexpr uint32_t kRetryCancel = 0x5;
inline constexpr uint32_t kTypeMask = 0xF;
inline constexpr uint32_t kIconError = 0x10;
inline constexpr uint32_t kIconQuestion = 0x20;
inline constexpr uint32_t kIconWarning = 0x30;
inline constexpr uint32_t kIconInformation = 0x40;
inline constexpr uint32_t kIconMask = 0xF0;
inline constexpr uint32_t kDefButton2 = 0x100;
inline constexpr uint32_t kDefButton3 = 0x200;
inline constexpr uint32_t kDefMask = 0xF00;
inline constexpr uint32_t kTopMost = 0x40000;
}  // namespace mb

// Answers (MessageBox results, Windows values).
namespace id {
inline constexpr int kOk = 1;
inline constexpr int kCancel = 2;
inline constexpr int kAbort = 3;
inline constexpr int kRetry = 4;
inline constexpr int kIgnore = 5;
inline constexpr int kYes = 6;
inline constexpr int kNo = 7;
}  // namespace id

// Shows a message box and returns the button pressed (plat::id values).
// `owner` is a window handle of the window service, or 0; boxes are modal to
// the calling thread. A drawn box opens centred over the window that shows
// its owner (SetShownWindow), else centred on the screen, and takes the
// keyboard: Tab moves the focus between the buttons, Space presses the
// focused one, Enter the focused one or else the default, and Escape (or
// closing the box with the window manager) gives kCancel where the box has
// a Cancel button, else kNo where it has a No button, else its first button.
int MessageBox(uint32_t owner, const std::string& text, const std::string& caption, uint32_t type);

// A question whose default button would restart the machine, delete the
// user's files or run something: `safe` is the answer that does none of it.
// With a display the user answers as with MessageBox. Without one the
// recorder answers `safe` (a scripted answer still comes first) and, since
// no one saw the question, writes "program: caption: answered No (...)" on
// standard error after the box's text.
int AskSafely(uint32_t owner, const std::string& text, const std::string& caption, uint32_t type, int safe);

// Asks for one line of text; nullopt when cancelled.
std::optional<std::string> Prompt(uint32_t owner, const std::string& text, const std::string& caption,
                                  const std::string& initial = std::string());

// Asks for a folder: GTK's folder chooser (title above, starting in
// `initial`) with a display; the recorder answers as it answers Prompt, with
// the caption "Browse for Folder". nullopt when cancelled.
std::optional<std::string> ChooseFolderBox(uint32_t owner, const std::string& title,
                                           const std::string& initial = std::string());

// The X11 window that shows a window of the window service (0: none), told
// by whatever draws it once it is shown: boxes, prompts and folder choosers
// whose owner is that window, or a window beneath it, open centred over it.
// ShownWindow gives the X11 window of `hwnd` or of its nearest parent that
// has one, else 0. Windows of this process only.
void SetShownWindow(uint32_t hwnd, unsigned long x11Window);
unsigned long ShownWindow(uint32_t hwnd);

// A program whose GTK runs on one thread of its own names that thread by
// calling this there: GTK boxes, prompts and folder choosers asked from any
// other thread then run on it, and the asking thread waits for the answer.
// `post` queues a function to that thread and returns at once. An empty
// `post` ends the hand-off (boxes run on the asking thread again).
void SetDialogThread(std::function<void(std::function<void()>)> post);

// True when boxes go to GTK, false when the recorder answers.
bool DialogsHaveDisplay();

// True when the recorder answers and holds a scripted answer for the next
// box (DialogRecorder::Script or PELMORA_DIALOG_ANSWERS): a program that
// would otherwise wait for a person without a display asks its question as
// a box instead (AskSafely), and the script answers it.
bool ScriptedAnswerWaiting();

// The default answer of a box type (its default button).
int DefaultAnswer(uint32_t type);

// A small progress window: a title, a fixed text, a bar with the counter
// "done/total" and a line naming the item in work. Only with a display: Open
// gives nullptr without one (or when GTK cannot start), and callers report
// progress their own way. The window lives on the calling thread: each
// update draws it and handles its pending events, so use it from the thread
// that shows the program's boxes.
class ProgressWindow {
public:
    static std::unique_ptr<ProgressWindow> Open(const std::string& title, const std::string& text);
    ~ProgressWindow();  // closes the window
    ProgressWindow(const ProgressWindow&) = delete;
    ProgressWindow& operator=(const ProgressWindow&) = delete;

    void Update(int done, int total, const std::string& item);

private:
    explicit ProgressWindow(void* handle) : handle_(handle) {}
    void* handle_;
};

// The in-process recorder used without a display.
class DialogRecorder {
public:
    struct Record {
        std::string caption;
        std::string text;
        uint32_t type = 0;  // box type; prompts record 0xFFFFFFFF
        std::string answer;  // the id as text for boxes, the text (or "<cancel>") for prompts
    };

    // Queues answers for the next boxes / prompts (nullopt: cancel).
    static void Script(int answer);
    static void ScriptText(std::optional<std::string> answer);
    static std::vector<Record> Records();
    // Drops queued answers and records; PELMORA_DIALOG_ANSWERS is read again
    // on the next box.
    static void Reset();
    // Makes every later box go to the recorder even with a display.
    static void ForceHeadless(bool on);
};

}  // namespace plat
