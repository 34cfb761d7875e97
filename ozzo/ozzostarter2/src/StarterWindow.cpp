#include "ozzostarter2/StarterWindow.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "plat/inet.h"
#include "plat/errors.h"
#include "plat/host.h"

namespace pmstart {
namespace {

const std::map<int, std::string>& Table() {
    static const std::map<int, std::string> table = {
        {132, "%s Setup Wizard"},
        {133, "Trebuchet MS"},
        {143, "If this is your first time playing this game on this computer, you need to install the game."},
        {146, "Launcher cannot find setup files on the server."},
        {154, "%d %s remaining [%s]"},
        {155, "%s/sec"},
        {166, "Connecting to server. Please wait."},
        {168, "Downloading files ..."},
        {169, "ozzo"},
        {170, "Error.(Code:%u)"},
        {174, "Invalid game string."},
        {178, "Game string too long.\n\nPlease restart the game."},
        {188, "MS Internet Explorer 4.0 or higher required."},
        {189, "Unable to get game information necessary to run.\nPlease try again later."},
        {195, "Game folder is damaged or corrupted."},
        {199, "Unable to open URL.(Code:%u)\n%s"},
        {209, "Unable to get language information."},
        {219, "Unable to run exe file of this game."},
        {220, "Unable to run exe file of this game.\n(Please download the game!) "},
        {221, "No commandline"},
        {237, "Now quitting installation."},
        {238, "Unable to find executable game file of %s %s."},
        {242, "Failed to connect to the Internet.  Unable to download the necessary game information."},
        {243, "Unable to retrieve necessary game information."},
        {244, "Now checking installed files..."},
        {245, "Downloading skin files..."},
        {246, "Downloading script file..."},
        {247, "Game is now running."},
        {248, "Unable to download some game files."},
        {255, "Invalid time data.\nPlease try again later."},
        {264, "Do you really want to quit the installation?"},
        {265, "Question"},
        {268, "Game string is invalid."},
        {270, "Not enough disk space for game files."},
        {280, "ozzo Partner"},
        {281, "You're watching an advertisement."},
        {282, "Insufficient file. Please Re-install."},
    };
    return table;
}

std::string Caption(uint32_t code, const std::string& detail) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%08X", code);
    std::string caption = buffer;
    if (!detail.empty()) caption += " :\t" + detail;
    return caption;
}

}  // namespace

std::string LoadString(int id) {
    auto it = Table().find(id);
    return it == Table().end() ? std::string() : it->second;
}

std::string FormatString(int id, const std::vector<std::string>& texts) {
    std::string format = LoadString(id), out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && std::string("sdu").find(format[i + 1]) != std::string::npos) {
            if (next < texts.size()) out += texts[next];
            ++next;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

namespace {

std::mutex g_firstBoxLock;
std::string g_firstBox;
std::string g_cause;
std::string g_nextBoxCause;  // taken by the next error box

void NoteErrorBox(const std::string& caption, const std::string& text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    for (char& c : line) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    std::lock_guard<std::mutex> hold(g_firstBoxLock);
    if (g_firstBox.empty()) g_firstBox = line + " (" + caption + ")";
}

}  // namespace

std::string FirstErrorBox() {
    std::lock_guard<std::mutex> hold(g_firstBoxLock);
    if (g_firstBox.empty() || g_cause.empty() || g_firstBox.find(g_cause) != std::string::npos)
        return g_firstBox;
    return g_firstBox + ": " + g_cause;
}

void NoteStartFailure(const std::string& text) {
    std::lock_guard<std::mutex> hold(g_firstBoxLock);
    if (g_firstBox.empty()) g_firstBox = text;
}

void NoteFailureCause(const std::string& cause) {
    std::lock_guard<std::mutex> hold(g_firstBoxLock);
    if (g_cause.empty()) g_cause = cause;
    g_nextBoxCause = cause;
}

namespace {

// The box's own text with the cause noted for the failure on a line of its
// own: "try again later" alone hides a cause that waiting will not mend.
std::string WithCause(const std::string& text) {
    std::lock_guard<std::mutex> hold(g_firstBoxLock);
    std::string cause;
    cause.swap(g_nextBoxCause);
    return cause.empty() ? text : text + "\n\n" + cause;
}

}  // namespace

void ShowCannotStartBox(StarterWindow& window, const std::string& cause) {
    NoteFailureCause(cause);
    plat::SetLastError(plat::err::kAccessDenied);
    window.ShowLastErrorBox(0x10001);
}

void StarterWindow::ShowErrorBox(uint32_t code, int stringId, const std::string& detail) {
    std::string text = LoadString(stringId);
    if (text.empty()) {
        ShowLastErrorBox(code);
        return;
    }
    NoteErrorBox(Caption(code, detail), text.substr(0, 255));
    Box(Caption(code, detail), WithCause(text.substr(0, 255)));
}

void StarterWindow::ShowTextBox(uint32_t code, const std::string& text, const std::string& detail) {
    NoteErrorBox(Caption(code, detail), text);
    Box(Caption(code, detail), WithCause(text));
}

void StarterWindow::ShowLastErrorBox(uint32_t code) {
    uint32_t last = plat::GetLastError();
    std::string text = last ? plat::inet::ErrorText(last) : std::string();
    if (text.empty()) {
        // No error number to tell ("Error.(Code:0)" says nothing): the
        // cause noted for this box is its text.
        std::string cause;
        {
            std::lock_guard<std::mutex> hold(g_firstBoxLock);
            cause.swap(g_nextBoxCause);
        }
        text = cause.empty() ? FormatString(170, {std::to_string(last)}) : cause;
    }
    NoteErrorBox(Caption(code, {}), text);
    Box(Caption(code, {}), WithCause(text));
}

void HeadlessStarterWindow::SetLayout(int layout, int stringId) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (layout >= 0) layout_ = layout;
        lines_.push_back("layout " + std::to_string(layout) + " " + std::to_string(stringId));
    }
    changed_.notify_all();
}

bool HeadlessStarterWindow::WaitForLayout(int layout, int timeoutMs) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return layout_ == layout; });
}

void HeadlessStarterWindow::SetTitle(const std::string& title) {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back("title " + title);
}

void HeadlessStarterWindow::StartCounter(bool total, uint64_t bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back(std::string("counter ") + (total ? "total " : "file ") + std::to_string(bytes));
}

void HeadlessStarterWindow::AddProgress(uint64_t bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    progress_ += bytes;
}

void HeadlessStarterWindow::Box(const std::string& caption, const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back("box " + caption + "|" + text);
    boxes_.push_back(caption + "|" + text);
}

void HeadlessStarterWindow::Close() {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back("close");
}

std::vector<std::string> HeadlessStarterWindow::Lines() const {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
}

std::vector<std::string> HeadlessStarterWindow::Boxes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return boxes_;
}

uint64_t HeadlessStarterWindow::Progress() const {
    std::lock_guard<std::mutex> hold(lock_);
    return progress_;
}

int HeadlessStarterWindow::Layout() const {
    std::lock_guard<std::mutex> hold(lock_);
    return layout_;
}

}  // namespace pmstart
