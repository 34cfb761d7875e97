// window: window handles, per-thread message queues, send and post (also
// across processes), timers, modal loops and copy-data messages.
//
// Handles. A window handle (Hwnd) is a 32-bit id, unique among the live
// windows of every process that shares the state root, so it can travel on a
// command line in decimal. Ids come from a counter file in the runtime folder
// (taken under an exclusive lock) and each live window owns one entry file,
// "windows/<id>", created with an exclusive link, so two processes never hold
// the same id. Entries name the owner process (pid and start time), thread,
// class, title and kind; an entry whose process is gone is stale, ignored by
// every look-up and removed when met.
//
// Runtime folder: $XDG_RUNTIME_DIR/pelmora-<hash of the state root> when
// XDG_RUNTIME_DIR is set, else "<state root>/run"; created 0700 and refused
// when another user owns it. The state root is PELMORA_ROOT (default
// $XDG_DATA_HOME/pelmora), so tests with their own root never see each
// other's windows.
//
// Threads. Each thread that creates a window or calls a message function gets
// a queue and a Unix-domain socket "q<tid>.sock" in the runtime folder. A
// sending thread keeps one connection per target thread; one process-wide
// reactor thread reads the accepted connections and turns what arrives into
// items of the target thread's queue, and the sender reads its replies
// itself. Window procedures always run on the window's own thread. Peers are
// checked with SO_PEERCRED (same user id) in both directions, and the
// receiver knows the sending process id (MessageSenderProcessId).
//
// Messages keep their Windows numbers. Across processes wParam and lParam
// travel as plain numbers, except WM_COPYDATA, whose record and bytes are
// copied for the receiver. A send waits for the window procedure's result;
// while it waits, the sending thread still handles sends to its own windows.
// A send to a window that is gone returns 0 at once; a send whose peer process
// dies returns 0 as soon as the connection drops.
//
// Text is UTF-8. Class and title comparisons ignore ASCII case.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plat/errors.h"

namespace plat {

using Hwnd = uint32_t;

// Window procedure: (window, message, wParam, lParam) -> result.
using WndProc = std::function<intptr_t(Hwnd, uint32_t, uintptr_t, intptr_t)>;

// Timer callback: (window, WM_TIMER, timer id, tick count).
using TimerProc = void (*)(Hwnd, uint32_t, uintptr_t, uint32_t);

// Message numbers (Windows values).
namespace wm {
inline constexpr uint32_t kNull = 0x0000;
inline constexpr uint32_t kCreate = 0x0001;
inline constexpr uint32_t kDestroy = 0x0002;
inline constexpr uint32_t kSize = 0x0005;
inline constexpr uint32_t kSetText = 0x000C;
inline constexpr uint32_t kClose = 0x0010;
inline constexpr uint32_t kShowWindow = 0x0018;
inline constexpr uint32_t kQuit = 0x0012;
inline constexpr uint32_t kCopyData = 0x004A;
inline constexpr uint32_t kNcDestroy = 0x0082;
inline constexpr uint32_t kTimer = 0x0113;
inline constexpr uint32_t kUser = 0x0400;
inline constexpr uint32_t kApp = 0x8000;
}  // namespace wm

// Show commands of ShowWindow and the WM_SIZE kinds they produce (Windows
// values).
namespace sw {
inline constexpr int kHide = 0;
inline constexpr int kShowNormal = 1;
inline constexpr int kMinimize = 6;
inline constexpr int kRestore = 9;
inline constexpr uintptr_t kSizeRestored = 0;
inline constexpr uintptr_t kSizeMinimized = 1;
}  // namespace sw

// Parent value that makes a message-only window (Windows' HWND_MESSAGE).
inline constexpr Hwnd kHwndMessage = 0xFFFFFFFDu;

// Errors of this service (Windows values).
namespace err {
inline constexpr uint32_t kMessageSyncOnly = 1159;     // WM_COPYDATA may not be posted
inline constexpr uint32_t kInvalidWindowHandle = 1400;
inline constexpr uint32_t kClassAlreadyExists = 1410;
inline constexpr uint32_t kClassDoesNotExist = 1411;
inline constexpr uint32_t kInvalidThreadId = 1444;
}  // namespace err

// The copy-data record of WM_COPYDATA (lParam points at it). For the receiver
// `data` points at a copy that lives until its window procedure returns.
struct CopyData {
    uintptr_t dwData = 0;
    uint32_t cbData = 0;
    const void* lpData = nullptr;
};

// What WM_CREATE's lParam points at.
struct CreateInfo {
    void* param = nullptr;  // CreateParams::param
    const char* className = "";
    const char* title = "";
    Hwnd parent = 0;
};

struct Msg {
    Hwnd hwnd = 0;
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    uint32_t time = 0;        // tick count when queued
    uint32_t senderPid = 0;   // process that posted it
};

struct CreateParams {
    std::string className;
    std::string title;
    Hwnd parent = 0;          // 0: top-level; kHwndMessage: message-only; else a child
    WndProc proc;             // empty: the registered class's procedure
    void* param = nullptr;    // handed to WM_CREATE in CreateInfo::param
};

// --- classes ---------------------------------------------------------------
// A process-wide class name -> procedure table. Fails (kClassAlreadyExists)
// when the name is taken.
bool RegisterWindowClass(const std::string& className, WndProc proc);
bool UnregisterWindowClass(const std::string& className);

// --- windows ---------------------------------------------------------------
// Creates a window owned by the calling thread and sends it WM_CREATE; a
// WM_CREATE result of -1 destroys it again and gives 0. 0 on failure, with
// the reason in GetLastError.
Hwnd CreateWindow(const CreateParams& params);
// Why the calling thread's last CreateWindow gave 0, for a person: the
// folder and its fault ("the runtime folder ... cannot be used: ...", "the
// window folder .../windows is no folder (a file); ..."), or that the
// window's own procedure refused it. "" after a CreateWindow that worked.
std::string CreateWindowFailure();

// Sends WM_DESTROY then WM_NCDESTROY, destroys child windows first, kills the
// window's timers and withdraws its entry. Only the owner thread may destroy
// a window (kAccessDenied otherwise).
bool DestroyWindow(Hwnd hwnd);

// Whether the window exists (in any process).
bool IsWindow(Hwnd hwnd);

// Changes a window's show state as ShowWindow does, for whatever draws it:
// the window (of any process) is sent WM_SIZE with kSizeMinimized for
// sw::kMinimize, kSizeRestored for sw::kRestore and sw::kShowNormal, and
// WM_SHOWWINDOW with 0 for sw::kHide; the frame behind it iconifies,
// restores or hides its real window. Other commands send nothing. False,
// with kInvalidWindowHandle, when the window does not exist.
bool ShowWindow(Hwnd hwnd, int command);

// The owner thread id of a window (0 when there is none); *pid gets its
// process id.
uint32_t GetWindowThreadProcessId(Hwnd hwnd, uint32_t* pid = nullptr);

std::string GetWindowText(Hwnd hwnd);
std::string GetClassName(Hwnd hwnd);
bool SetWindowText(Hwnd hwnd, const std::string& title);  // own process only
Hwnd GetParent(Hwnd hwnd);                                  // own process only

// Default handling: WM_CLOSE destroys the window; everything else gives 0.
intptr_t DefWindowProc(Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Per-window pointer slot and named properties (own process only).
void* SetWindowUserData(Hwnd hwnd, void* data);  // returns the previous value
void* GetWindowUserData(Hwnd hwnd);
bool SetProp(Hwnd hwnd, const std::string& name, void* value);
void* GetProp(Hwnd hwnd, const std::string& name);
void* RemoveProp(Hwnd hwnd, const std::string& name);

// --- finding windows -------------------------------------------------------
enum class FindIn {
    kTopLevel,     // windows without parent (not message-only), like FindWindow
    kMessageOnly,  // message-only windows, like FindWindowEx(HWND_MESSAGE, ...)
    kAny,
};

// First live window, in any process of this state root, whose class and
// title match; nullptr matches anything. 0 when none.
Hwnd FindWindow(const char* className, const char* title, FindIn where = FindIn::kTopLevel);

// Every live window that matches, lowest id first.
std::vector<Hwnd> FindWindows(const char* className, const char* title, FindIn where = FindIn::kAny);

// Top-level (parentless, not message-only) windows of a process.
std::vector<Hwnd> ProcessTopLevelWindows(uint32_t pid);

// --- messages --------------------------------------------------------------
// The calling thread's id as the message functions know it: the OS thread id
// (the one PostThreadMessage and GetWindowThreadProcessId use).
uint32_t MessageThreadId();

// Waits for a message; handles incoming sends meanwhile. Returns false for
// WM_QUIT (msg->wParam holds the exit code). A nonzero hwnd or a range other
// than 0..0 filters posted messages; thread messages have hwnd 0.
bool GetMessage(Msg* msg, Hwnd hwnd = 0, uint32_t filterMin = 0, uint32_t filterMax = 0);

inline constexpr uint32_t kPmNoRemove = 0;
inline constexpr uint32_t kPmRemove = 1;
// Like GetMessage without waiting; true when *msg was filled.
bool PeekMessage(Msg* msg, Hwnd hwnd = 0, uint32_t filterMin = 0, uint32_t filterMax = 0,
                 uint32_t removeFlags = kPmRemove);

// Waits until the queue has something (or the time-out passes; kInfinite
// waits without limit). Handles incoming sends meanwhile.
bool WaitMessage(uint32_t timeoutMs = wait::kInfinite);

// A descriptor (eventfd) that is readable while the calling thread's queue
// holds work: posted messages, sends waiting for it, or a quit. It goes
// quiet once PeekMessage/GetMessage have taken everything (a filtered peek
// that leaves messages behind leaves it readable). Timers do not make it
// readable: NextTimerDueMs tells when the next one is due. Owned by the
// queue (closed when the thread ends); never read or write it. This lets a
// foreign event loop (a GLib source on the GTK thread) serve the queue:
// wait for the descriptor or the timer, then PeekMessage and dispatch.
int MessageQueueFd();

// Milliseconds until the calling thread's next timer is due: 0 when one is
// due now, -1 when it has none.
int NextTimerDueMs();

// Keyboard translation belongs to real windows (the ui service); loops that
// call it here get nothing added. Always false.
inline bool TranslateMessage(const Msg&) { return false; }

// Calls the procedure of msg->hwnd on this thread (or the timer callback of a
// WM_TIMER that has one) and returns its result.
intptr_t DispatchMessage(const Msg& msg);

// Queues a message for the window's thread. hwnd 0 posts a thread message to
// the calling thread. WM_COPYDATA cannot be posted (kMessageSyncOnly).
bool PostMessage(Hwnd hwnd, uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);

// Queues a thread message (hwnd 0) to a thread of any process that has a
// queue; kInvalidThreadId when there is none.
bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);

// Ends the calling thread's message loop: GetMessage gives WM_QUIT once the
// posted messages are handled.
void PostQuitMessage(int exitCode);

// Calls the window procedure on its thread and returns its result. 0 when the
// window does not exist or goes away, or its process ends, meanwhile
// (GetLastError tells which: kInvalidWindowHandle, kBrokenPipe).
intptr_t SendMessage(Hwnd hwnd, uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);

// SendMessage with a bound on the wait. Returns false on time-out
// (kTimeout) or failure; *result gets the procedure's result on success.
// A reply that comes after the time-out is dropped.
bool SendMessageTimeout(Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                        uint32_t timeoutMs, intptr_t* result);

// Within a window procedure: whether the message being handled came by send
// from another thread, and the process id of whoever sent or posted it
// (this process for messages of its own).
bool InSendMessage();
uint32_t MessageSenderProcessId();

// --- timers ----------------------------------------------------------------
// Starts or restarts timer `id` of a window of this process (or, with hwnd 0,
// a thread timer of the calling thread, for which a fresh id is returned).
// The owner thread's loop gets WM_TIMER (wParam = id, lParam = callback) once
// per period when nothing else is queued; periods under 10 ms become 10 ms.
// Returns the timer id, 0 on failure.
uintptr_t SetTimer(Hwnd hwnd, uintptr_t id, uint32_t periodMs, TimerProc callback = nullptr);
bool KillTimer(Hwnd hwnd, uintptr_t id);

// --- modal loops -----------------------------------------------------------
// Runs a message loop on the window's thread until EndModalLoop(hwnd) and
// returns its result. A WM_QUIT ends it with -1 and is posted again for the
// outer loop. Returns -1 at once if the window is not this thread's.
intptr_t RunModalLoop(Hwnd hwnd);
// Ends the window's modal loop (from any thread of the process); asked
// before the loop runs, it ends the next loop as soon as it starts.
bool EndModalLoop(Hwnd hwnd, intptr_t result);

}  // namespace plat
