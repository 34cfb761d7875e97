#include "SetupStarter.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "npozzo/PluginApi.h"
#include "pelmgr/SetupLog.h"
#include "pelmgr/SystemFolders.h"
#include "plat/localtime.h"
#include "plat/paths.h"
#include "plat/version.h"

namespace npozzo {
namespace {

constexpr char kWindowClass[] = "ozzoFireFoxSetup";
constexpr uint32_t kWaitLimitMs = 180000;
// After the process ended, its last posts may still be on their way to
// this thread's queue (the platform reads them off the process's socket on
// its own thread); a setup that ended without 1027 counts as killed only
// once this long has passed without it.
constexpr uint32_t kEndGraceMs = 3000;

std::string WithSlash(std::string s) {
    if (!s.empty() && s.back() != '\\') s += '\\';
    return s;
}
std::string WithoutSlash(std::string s) {
    while (!s.empty() && s.back() == '\\') s.pop_back();
    return s;
}

void ReplaceFirst(std::string* text, std::string_view what, const std::string& with) {
    const size_t at = text->find(what);
    if (at != std::string::npos) text->replace(at, what.size(), with);
}

int ReadField(std::string_view field) {
    size_t i = 0;
    while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '-' || field[i] == '+')) negative = field[i++] == '-';
    long long v = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
        v = v * 10 + (field[i] - '0');
        if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
    }
    return static_cast<int>(negative ? -v : v);
}

std::vector<std::string_view> Fields(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        out.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace

MacroFolders FindMacroFolders() {
    const pelmgr::SystemFolders& f = pelmgr::CheckOSVersion();
    MacroFolders m;
    m.programs = WithSlash(f.programFiles);
    m.windows = WithoutSlash(f.windows);
    m.system = WithSlash(f.system);
    m.desktop = WithSlash(f.desktop);
    m.downloaded = WithSlash(f.downloadedPrograms);
    m.firefox = WithoutSlash(f.firefox);
    m.commonAppData = WithSlash(f.commonAppData);
    return m;
}

std::optional<std::string> ExpandPagePath(std::string_view path, const MacroFolders& folders) {
    std::string text(path);
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::pair<const char*, const std::string*> macros[] = {
        {"[PROGRAMS]", &folders.programs},   {"[WINDOWS]", &folders.windows},
        {"[SYSTEM]", &folders.system},       {"[DESKTOP]", &folders.desktop},
        {"[DOWNLOADED]", &folders.downloaded}, {"[FIREFOX]", &folders.firefox},
        {"[COMMON_APPDATA]", &folders.commonAppData},
    };
    bool known = false;
    for (const auto& [macro, folder] : macros) {
        known = known || (text.rfind(macro, 0) == 0 && !folder->empty());
    }
    if (!known || text.find("..") != std::string::npos) return std::nullopt;
    for (const auto& [macro, folder] : macros) ReplaceFirst(&text, macro, *folder);
    ReplaceFirst(&text, "/", "\\");
    return text;
}

void ParseVersionText(std::string_view text, uint32_t* high, uint32_t* low) {
    uint32_t f[4] = {0, 0, 0, 0};
    const auto fields = Fields(text);
    for (size_t i = 0; i < fields.size() && i < 4; ++i) f[i] = static_cast<uint32_t>(ReadField(fields[i]));
    *high = (f[0] << 16) | (f[1] & 0xFFFF);
    *low = (f[2] << 16) | (f[3] & 0xFFFF);
}

bool ParseTimeText(std::string_view text, int fields[6]) {
    const auto parts = Fields(text);
    if (parts.size() < 6) return false;
    for (int i = 0; i < 6; ++i) fields[i] = ReadField(parts[i]);
    return true;
}

namespace {

// The file's local last-write time as six fields.
bool LocalWriteTime(const std::filesystem::path& local, int out[6]) {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(local, ec);
    if (ec) return false;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::file_clock::to_sys(written).time_since_epoch())
                             .count();
    std::tm tm{};
    if (!plat::LocalTime(seconds, &tm)) return false;
    const int v[6] = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    std::copy(v, v + 6, out);
    return true;
}

}  // namespace

uint32_t FileVersionText(const std::string& path, std::optional<std::string>* text) {
    text->reset();
    // The path comes from a page: it is read on the drives only.
    std::string why;
    const std::filesystem::path local = plat::ResolveOutsidePath(path, {}, &why);
    if (local.empty()) {
        pelmgr::WriteLog(1, "[FileVersion] refused [%s]: %s", path.c_str(), why.c_str());
        return npozzo::kInvalidArg;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(local, ec)) return kOk;
    char buffer[96];
    if (const auto version = plat::ReadFileVersion(local.string())) {
        std::snprintf(buffer, sizeof buffer, "%d,%d,%d,%d", version->parts[0], version->parts[1], version->parts[2],
                      version->parts[3]);
        *text = buffer;
        return kOk;
    }
    int t[6];
    if (!LocalWriteTime(local, t)) return kUnexpected;
    std::snprintf(buffer, sizeof buffer, "%d,%d,%d,%d,%d,%d", t[0], t[1], t[2], t[3], t[4], t[5]);
    *text = buffer;
    return kOk;
}

CSetupStarter::CSetupStarter() : folders_(FindMacroFolders()) {
    static std::once_flag registered;
    std::call_once(registered, [] { plat::RegisterWindowClass(kWindowClass, &CSetupStarter::WindowProc); });
    plat::CreateParams params;
    params.className = kWindowClass;
    params.title = kWindowClass;
    params.param = this;
    window_ = plat::CreateWindow(params);
}

CSetupStarter::~CSetupStarter() {
    if (window_ != 0) plat::DestroyWindow(window_);
}

std::string CSetupStarter::SetupProgram() {
    return (plat::Folder(plat::SpecialFolder::kSystem) / "ozzoSetup").string();
}

intptr_t CSetupStarter::WindowProc(plat::Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // Each window reports to its own starter (on Windows every window
    // reported to the most recently made one, mixing two pages' runs).
    if (message == plat::wm::kCreate) {
        const auto* info = reinterpret_cast<const plat::CreateInfo*>(lParam);
        plat::SetWindowUserData(hwnd, info->param);
        return 0;
    }
    auto* starter = static_cast<CSetupStarter*>(plat::GetWindowUserData(hwnd));
    if (starter && (message == kMsgStatus || message == kMsgDone)) {
        starter->Handle(message, wParam, lParam);
        return 0;
    }
    return plat::DefWindowProc(hwnd, message, wParam, lParam);
}

void CSetupStarter::Handle(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message == kMsgStatus) {
        status_ = static_cast<int>(wParam);
        if (status_ == 30) percent_ = static_cast<int>(lParam);
    } else if (message == kMsgDone) {
        running_ = false;
    }
}

bool CSetupStarter::TakeQueued() {
    plat::Msg msg;
    while (plat::PeekMessage(&msg, window_, kMsgStatus, kMsgDone, plat::kPmRemove)) {
        Handle(msg.message, msg.wParam, msg.lParam);
        if (msg.message == kMsgDone) return true;
    }
    return false;
}

bool CSetupStarter::EndedForAnotherRun() {
    if (!process_ || process_->ExitCode() != kSetupExitAnotherRun) return false;
    pelmgr::WriteLog(1, "[LaunchSetup] another setup run is under way: the setup started changed nothing");
    running_ = false;
    status_ = kStatusAnotherRun;
    return true;
}

int16_t CSetupStarter::LaunchSetup() {
    status_ = 0;
    percent_ = 0;
    running_ = false;
    endSeen_.reset();
    process_.reset();
    const std::string program = SetupProgram();
    // The argument travels as one argv item, whatever quotes it holds.
    plat::StartInfo info;
    info.application = program;
    info.commandLine =
        plat::JoinCommandLine({program, "-x", argument_.value_or(std::string()), "-w", std::to_string(window_)});
    info.newProcessGroup = true;
    // Only the program in the system folder: the process service would
    // look for a missing one elsewhere.
    // A host path: the program's own system folder.
    std::error_code ec;
    if (std::filesystem::is_regular_file(plat::ResolvePath(program), ec)) process_ = plat::Process::Start(info);
    if (!process_) return 4;  // the program stays (on Windows it was deleted)
    running_ = true;
    status_ = 20;
    return 0;
}

int16_t CSetupStarter::LaunchSetupAndWait() {
    const int16_t started = LaunchSetup();
    if (started != 0) return started;
    const bool ended = process_->Wait(kWaitLimitMs) == plat::wait::kObject0;
    if (!ended) {
        TakeQueued();  // the time-out: the status so far
        return static_cast<int16_t>(status_);
    }
    // Ended at once beside another run: it posts nothing, so nothing is
    // waited for.
    if (EndedForAnotherRun()) return static_cast<int16_t>(status_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndGraceMs);
    for (bool first = true;; first = false) {
        bool took = false;
        {
            plat::Msg peek;
            took = plat::PeekMessage(&peek, window_, kMsgStatus, kMsgDone, plat::kPmNoRemove);
        }
        if (TakeQueued()) return static_cast<int16_t>(status_);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Other messages of this thread stay queued for its own loop and keep
        // the queue awake: then look again a little later instead of spinning.
        if (!first && !took) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        plat::WaitMessage(static_cast<uint32_t>(left.count()));
    }
    // Ended without saying so (killed, crashed): the failure the status
    // query gives; on Windows the last status was returned, e.g. 30, which
    // reads as a run still under way.
    running_ = false;
    return kStatusKilled;
}

int16_t CSetupStarter::GetInstallStatus() {
    if (running_ && process_ && process_->ExitCode() != plat::kStillActive) {
        // What the setup posted before it ended is heard first, as a
        // browser's loop delivers posted messages before a page's timer.
        const auto now = std::chrono::steady_clock::now();
        if (!endSeen_) endSeen_ = now;
        if (!TakeQueued() && !EndedForAnotherRun()) {
            if (now - *endSeen_ >= std::chrono::milliseconds(kEndGraceMs)) {
                running_ = false;
                return kStatusKilled;
            }
        }
    }
    // Downloads read 30 to 39, so a finished download (100 %) is never
    // taken for 40, the installation.
    if (status_ == 30) return static_cast<int16_t>(30 + std::min(percent_ / 10, 9));
    return static_cast<int16_t>(status_);
}

}  // namespace npozzo
