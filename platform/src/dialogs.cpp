#include "plat/dialogs.h"
#include "plat/dialogthread.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "plat/display.h"
#include "plat/module.h"
#include "plat/paths.h"
#include "plat/window.h"

namespace plat {

namespace {

constexpr uint32_t kPromptType = 0xFFFFFFFFu;

// Entry points of libplatform_gtk.so (platform/gtk/dialogs_gtk.cpp).
// `owner`: the X11 window to centre over, or 0 for the screen.
using GtkMessageBoxFn = int (*)(const char* text, const char* caption, unsigned type, unsigned long owner);
using GtkPromptFn = int (*)(const char* text, const char* caption, const char* initial, char** out,
                            unsigned long owner);
using GtkFreeFn = void (*)(char*);
using GtkProgressOpenFn = void* (*)(const char* title, const char* text);
using GtkProgressUpdateFn = void (*)(void* window, int done, int total, const char* item);
using GtkProgressCloseFn = void (*)(void* window);

// One scripted box answer: a button id, or an item that names none (kept
// as written, so the box that takes it can say which).
struct BoxScript {
    std::optional<int> answer;
    std::string item;
};

struct State {
    std::mutex mu;
    std::deque<BoxScript> boxAnswers;
    std::deque<std::optional<std::string>> promptAnswers;
    std::vector<DialogRecorder::Record> records;
    bool envRead = false;
    bool forceHeadless = false;
    bool gtkTried = false;
    GtkMessageBoxFn gtkBox = nullptr;
    GtkPromptFn gtkPrompt = nullptr;
    GtkPromptFn gtkFolder = nullptr;  // optional: a folder chooser
    GtkFreeFn gtkFree = nullptr;
    GtkProgressOpenFn gtkProgressOpen = nullptr;  // all three or none
    GtkProgressUpdateFn gtkProgressUpdate = nullptr;
    GtkProgressCloseFn gtkProgressClose = nullptr;
    // The program's GTK thread, when it named one (SetDialogThread).
    std::function<void(std::function<void()>)> post;
    std::thread::id dialogThread;
    // Window handles and the X11 windows that show them (SetShownWindow).
    std::map<uint32_t, unsigned long> shown;
};

State& S() {
    static State* s = new State;  // lives to the end: boxes may come during exit
    return *s;
}

// An item of PELMORA_DIALOG_ANSWERS read whole as a button id (1 to 7,
// blanks around it allowed); anything else ("6x", "0", "yes") names no
// button, so that a slip never answers a question it did not mean to.
std::optional<int> ButtonOf(const std::string& item) {
    const size_t first = item.find_first_not_of(' ');
    if (first == std::string::npos) return std::nullopt;
    const size_t last = item.find_last_not_of(' ');
    const std::string digits = item.substr(first, last - first + 1);
    if (digits.size() != 1 || digits[0] < '0' + id::kOk || digits[0] > '0' + id::kNo) return std::nullopt;
    return digits[0] - '0';
}

// The answer that does least without a person: Cancel where the box has
// it, else No, else its first button (as Escape answers a drawn box).
int SafestAnswer(uint32_t type) {
    switch (type & mb::kTypeMask) {
        case mb::kOkCancel:
        case mb::kYesNoCancel:
        case mb::kRetryCancel: return id::kCancel;
        case mb::kYesNo: return id::kNo;
        case mb::kAbortRetryIgnore: return id::kAbort;
        default: return id::kOk;
    }
}

// Reads PELMORA_DIALOG_ANSWERS once; caller holds the lock.
void ReadEnvScript(State& s) {
    if (s.envRead) return;
    s.envRead = true;
    const char* env = std::getenv("PELMORA_DIALOG_ANSWERS");
    if (env == nullptr) return;
    std::stringstream ss(env);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (item.rfind("text:", 0) == 0) {
            s.promptAnswers.emplace_back(item.substr(5));
        } else if (item == "cancel") {
            s.promptAnswers.emplace_back(std::nullopt);
        } else if (!item.empty()) {
            s.boxAnswers.push_back({ButtonOf(item), item});
        }
    }
}

std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

// No one sees a box the recorder answers: its text also goes to standard
// error ("program: caption: text", further lines indented), so a program
// run from a shell or a script says what went wrong. Lock held.
void Echo(const DialogRecorder::Record& rec) {
    std::string text = rec.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    std::string line = ProgramPath().filename().string() + ": " + rec.caption + ": ";
    for (char c : text) {
        if (c == '\r') continue;
        line += c;
        if (c == '\n') line += "  ";
    }
    line += '\n';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// Keeps a record in memory and, when asked for, in the log file, and echoes
// it on standard error; lock held.
void Record(State& s, DialogRecorder::Record rec) {
    Echo(rec);
    if (const char* log = std::getenv("PELMORA_DIALOG_LOG"); log != nullptr && *log != '\0') {
        if (FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%s\t%s\t%u\t%s\n", Escape(rec.caption).c_str(), Escape(rec.text).c_str(), rec.type,
                         Escape(rec.answer).c_str());
            std::fclose(f);
        }
    }
    s.records.push_back(std::move(rec));
}

// GTK could not start on a display that answered (refused by the server,
// for one): as unusable as one that is not there.
[[noreturn]] void DisplayUnusable() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    const std::string name = x != nullptr && *x != '\0' ? x : (w != nullptr ? w : "");
    std::fprintf(stderr, "%s: cannot open the display \"%s\": the window toolkit cannot start on it; "
                 "PELMORA_HEADLESS=1 runs without a display\n", ProgramPath().filename().c_str(), name.c_str());
    std::fflush(nullptr);
    std::exit(1);
}

// A named display that cannot be reached ends the program with the reason
// (plat/display.h): boxes never fall back to answering themselves unseen.
bool DisplayPresent() { return display::Use(); }

// Loads the GTK helper once when a display is present; lock held.
bool UseGtk(State& s) {
    if (s.forceHeadless || !DisplayPresent()) return false;
    if (!s.gtkTried) {
        s.gtkTried = true;
        auto self = ModulePathFromAddress(reinterpret_cast<const void*>(&DialogsHaveDisplay));
        auto helper = self.parent_path() / "libplatform_gtk.so";
        if (void* dl = dlopen(helper.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            s.gtkBox = reinterpret_cast<GtkMessageBoxFn>(dlsym(dl, "plat_gtk_message_box_over"));
            s.gtkPrompt = reinterpret_cast<GtkPromptFn>(dlsym(dl, "plat_gtk_prompt_over"));
            s.gtkFree = reinterpret_cast<GtkFreeFn>(dlsym(dl, "plat_gtk_free"));
            s.gtkFolder = reinterpret_cast<GtkPromptFn>(dlsym(dl, "plat_gtk_choose_folder_over"));
            if (s.gtkBox == nullptr || s.gtkPrompt == nullptr || s.gtkFree == nullptr) {
                s.gtkBox = nullptr;
                dlclose(dl);
            } else {
                s.gtkProgressOpen = reinterpret_cast<GtkProgressOpenFn>(dlsym(dl, "plat_gtk_progress_open"));
                s.gtkProgressUpdate = reinterpret_cast<GtkProgressUpdateFn>(dlsym(dl, "plat_gtk_progress_update"));
                s.gtkProgressClose = reinterpret_cast<GtkProgressCloseFn>(dlsym(dl, "plat_gtk_progress_close"));
                if (s.gtkProgressUpdate == nullptr || s.gtkProgressClose == nullptr) s.gtkProgressOpen = nullptr;
            }
        }
    }
    return s.gtkBox != nullptr;
}

// Runs a GTK box: on the program's GTK thread when it named one and this
// is another thread (waiting for it), else here. Lock not held.
template <typename F>
auto OnDialogThread(F box) -> decltype(box()) {
    std::function<void(std::function<void()>)> post;
    {
        std::lock_guard<std::mutex> lock(S().mu);
        if (S().post && S().dialogThread != std::this_thread::get_id()) post = S().post;
    }
    if (!post) return box();
    auto task = std::make_shared<std::packaged_task<decltype(box())()>>(std::move(box));
    auto answer = task->get_future();
    post([task] { (*task)(); });
    return answer.get();
}

}  // namespace

void RunOnDialogThread(const std::function<void()>& work) {
    OnDialogThread([&work] { work(); });
}

void SetDialogThread(std::function<void(std::function<void()>)> post) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().post = std::move(post);
    S().dialogThread = S().post ? std::this_thread::get_id() : std::thread::id();
}

void SetShownWindow(uint32_t hwnd, unsigned long x11Window) {
    std::lock_guard<std::mutex> lock(S().mu);
    if (x11Window == 0) {
        S().shown.erase(hwnd);
    } else {
        S().shown[hwnd] = x11Window;
    }
}

unsigned long ShownWindow(uint32_t hwnd) {
    // Parents are few; the depth bound only guards against a loop.
    for (int depth = 0; hwnd != 0 && depth < 64; ++depth) {
        {
            std::lock_guard<std::mutex> lock(S().mu);
            auto it = S().shown.find(hwnd);
            if (it != S().shown.end()) return it->second;
        }
        hwnd = GetParent(hwnd);
    }
    return 0;
}

int DefaultAnswer(uint32_t type) {
    static const int kButtons[][3] = {
        {id::kOk, id::kOk, id::kOk},          {id::kOk, id::kCancel, id::kOk},
        {id::kAbort, id::kRetry, id::kIgnore}, {id::kYes, id::kNo, id::kCancel},
        {id::kYes, id::kNo, id::kYes},        {id::kRetry, id::kCancel, id::kRetry},
    };
    uint32_t kind = type & mb::kTypeMask;
    if (kind > 5) kind = 0;
    uint32_t def = (type & mb::kDefMask) >> 8;
    if (def > 2) def = 0;
    return kButtons[kind][def];
}

bool DialogsHaveDisplay() {
    std::lock_guard<std::mutex> lock(S().mu);
    return UseGtk(S());
}

bool ScriptedAnswerWaiting() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (UseGtk(s)) return false;
    ReadEnvScript(s);
    return !s.boxAnswers.empty();
}

namespace {

const char* AnswerName(int answer) {
    switch (answer) {
        case id::kOk: return "OK";
        case id::kCancel: return "Cancel";
        case id::kAbort: return "Abort";
        case id::kRetry: return "Retry";
        case id::kIgnore: return "Ignore";
        case id::kYes: return "Yes";
        case id::kNo: return "No";
        default: return "?";
    }
}

int Box(uint32_t owner, const std::string& text, const std::string& caption, uint32_t type, std::optional<int> safe);

}  // namespace

int MessageBox(uint32_t owner, const std::string& text, const std::string& caption, uint32_t type) {
    return Box(owner, text, caption, type, std::nullopt);
}

int AskSafely(uint32_t owner, const std::string& text, const std::string& caption, uint32_t type, int safe) {
    return Box(owner, text, caption, type, safe);
}

namespace {

int Box(uint32_t owner, const std::string& text, const std::string& caption, uint32_t type, std::optional<int> safe) {
    State& s = S();
    {
        std::unique_lock<std::mutex> lock(s.mu);
        if (UseGtk(s)) {
            GtkMessageBoxFn box = s.gtkBox;
            lock.unlock();
            const unsigned long over = ShownWindow(owner);
            int answer = OnDialogThread([&] { return box(text.c_str(), caption.c_str(), type, over); });
            if (answer > 0) return answer;
            DisplayUnusable();
        }
    }
    std::lock_guard<std::mutex> lock(s.mu);
    ReadEnvScript(s);
    int answer = safe.value_or(DefaultAnswer(type));
    bool scripted = false;
    std::string unreadable;
    if (!s.boxAnswers.empty()) {
        const BoxScript next = s.boxAnswers.front();
        s.boxAnswers.pop_front();
        if (next.answer) {
            answer = *next.answer;
            scripted = true;
        } else {
            unreadable = next.item;
            answer = safe.value_or(SafestAnswer(type));
        }
    }
    Record(s, {caption, text, type, std::to_string(answer)});
    if (!unreadable.empty()) {
        std::fprintf(stderr,
                     "%s: %s: the scripted answer \"%s\" is no button (1 OK, 2 Cancel, 3 Abort, 4 Retry, "
                     "5 Ignore, 6 Yes, 7 No): answered %s (the safe choice)\n",
                     ProgramPath().filename().c_str(), caption.c_str(), unreadable.c_str(), AnswerName(answer));
        std::fflush(stderr);
    } else if (safe) {
        // No one saw the question: say what it was answered, and why.
        std::fprintf(stderr, "%s: %s: answered %s (%s)\n", ProgramPath().filename().c_str(), caption.c_str(),
                     AnswerName(answer), scripted ? "as scripted" : "the safe choice without a display");
        std::fflush(stderr);
    }
    return answer;
}

}  // namespace

namespace {

// A prompt or a folder chooser: GTK's when there is a display, else the
// recorder's scripted text answers.
std::optional<std::string> AskText(uint32_t owner, bool folder, const std::string& text,
                                   const std::string& caption, const std::string& initial) {
    State& s = S();
    {
        std::unique_lock<std::mutex> lock(s.mu);
        if (UseGtk(s) && (!folder || s.gtkFolder != nullptr)) {
            GtkPromptFn prompt = folder ? s.gtkFolder : s.gtkPrompt;
            GtkFreeFn release = s.gtkFree;
            lock.unlock();
            const unsigned long over = ShownWindow(owner);
            char* out = nullptr;
            int rc =
                OnDialogThread([&] { return prompt(text.c_str(), caption.c_str(), initial.c_str(), &out, over); });
            if (rc >= 0) {
                std::optional<std::string> result;
                if (rc == 1 && out != nullptr) result = std::string(out);
                release(out);
                return result;
            }
            DisplayUnusable();
        }
    }
    std::lock_guard<std::mutex> lock(s.mu);
    ReadEnvScript(s);
    std::optional<std::string> answer = initial;
    if (!s.promptAnswers.empty()) {
        answer = s.promptAnswers.front();
        s.promptAnswers.pop_front();
    }
    Record(s, {caption, text, kPromptType, answer ? *answer : std::string("<cancel>")});
    return answer;
}

}  // namespace

std::optional<std::string> Prompt(uint32_t owner, const std::string& text, const std::string& caption,
                                  const std::string& initial) {
    return AskText(owner, false, text, caption, initial);
}

std::optional<std::string> ChooseFolderBox(uint32_t owner, const std::string& title, const std::string& initial) {
    return AskText(owner, true, title, "Browse for Folder", initial);
}

std::unique_ptr<ProgressWindow> ProgressWindow::Open(const std::string& title, const std::string& text) {
    State& s = S();
    GtkProgressOpenFn open = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (!UseGtk(s)) return nullptr;
        open = s.gtkProgressOpen;
    }
    if (open == nullptr) return nullptr;
    void* handle = open(title.c_str(), text.c_str());
    if (handle == nullptr) return nullptr;
    return std::unique_ptr<ProgressWindow>(new ProgressWindow(handle));
}

ProgressWindow::~ProgressWindow() {
    GtkProgressCloseFn close = nullptr;
    {
        std::lock_guard<std::mutex> lock(S().mu);
        close = S().gtkProgressClose;
    }
    if (close != nullptr) close(handle_);
}

void ProgressWindow::Update(int done, int total, const std::string& item) {
    GtkProgressUpdateFn update = nullptr;
    {
        std::lock_guard<std::mutex> lock(S().mu);
        update = S().gtkProgressUpdate;
    }
    if (update != nullptr) update(handle_, done, total, item.c_str());
}

void DialogRecorder::Script(int answer) {
    std::lock_guard<std::mutex> lock(S().mu);
    ReadEnvScript(S());
    S().boxAnswers.push_back({answer, std::to_string(answer)});
}

void DialogRecorder::ScriptText(std::optional<std::string> answer) {
    std::lock_guard<std::mutex> lock(S().mu);
    ReadEnvScript(S());
    S().promptAnswers.push_back(std::move(answer));
}

std::vector<DialogRecorder::Record> DialogRecorder::Records() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().records;
}

void DialogRecorder::Reset() {
    std::lock_guard<std::mutex> lock(S().mu);
    S().envRead = false;  // PELMORA_DIALOG_ANSWERS is read again on next use
    S().boxAnswers.clear();
    S().promptAnswers.clear();
    S().records.clear();
}

void DialogRecorder::ForceHeadless(bool on) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().forceHeadless = on;
}

}  // namespace plat
