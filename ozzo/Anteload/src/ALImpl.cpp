#include "ALImpl.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ALUtil.h"
#include "PelReportForClient.h"
#include "TVListener.h"
#include "klcore/KLArgParser.h"
#include "ozzopatch/PatchUtil.h"
#include "plat/checkedfetch.h"
#include "plat/fileattr.h"
#include "plat/inet.h"
#include "plat/paths.h"
#include "plat/process.h"

namespace fs = std::filesystem;

namespace anteload {

namespace {

void Pause3s() { std::this_thread::sleep_for(std::chrono::milliseconds(3000)); }

// Moves a file, failing when the destination exists (as a move does on
// Windows).
bool MoveNoReplace(const std::string& from, const std::string& to) {
    std::error_code ec;
    if (fs::exists(to, ec) || !fs::exists(from, ec)) return false;
    fs::rename(from, to, ec);
    if (!ec) return true;
    if (!fs::copy_file(from, to, fs::copy_options::none, ec)) return false;
    fs::remove(from, ec);
    return true;
}

}  // namespace

CALImpl& Engine() {
    static CALImpl engine;
    return engine;
}

// ---- game string --------------------------------------------------------------

std::string AnteloadGameString::Value(std::string_view text, std::string_view key, size_t limit) {
    size_t at = kl::FindItemKey(text, key, ':');
    if (at == std::string_view::npos) at = kl::FindItemKey(text, key, '=');
    if (at == std::string_view::npos) return {};
    const size_t eq = text.find('=', at + key.size());
    if (eq == std::string_view::npos) return {};
    const size_t end = text.find('&', eq + 1);
    std::string_view value = text.substr(eq + 1, end == std::string_view::npos ? std::string_view::npos : end - eq - 1);
    // The last item runs into the end of a command line.
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    if (limit > 0 && value.size() > limit - 1) value = value.substr(0, limit - 1);
    // Stored as text: a zero byte ends it.
    return std::string(value.substr(0, value.find('\0')));
}

bool AnteloadGameString::Parse(std::string_view text) {
    codeRefused_ = false;
    text = text.substr(0, kParamMax);
    text = text.substr(0, text.find('\0'));
    if (text.empty()) return false;
    // The code is taken whole: cut to its field it could name another
    // game's files, so a longer one is refused as the front end refuses it.
    std::string code = Value(text, "k22e", 0);
    std::string member = Value(text, "k3e", 30);
    std::string base = Value(text, "klii", 4096);
    if (code.empty() || member.empty() || base.empty()) return false;
    if (code.size() > kGameCodeMax) {
        WriteLog("[AnteloadGameString::Parse]Game code refused [%s]: longer than %zu characters",
                 ozzo::LogSafe(code.substr(0, 64)).c_str(), kGameCodeMax);
        codeRefused_ = true;
        return false;
    }
    // The code names the downloaded files, the archive and the cache.
    if (!ozzo::IsValidGameCode(code)) {
        WriteLog("[AnteloadGameString::Parse]Game code refused [%s]: not 1 to 31 letters, digits or _",
                 ozzo::LogSafe(code).c_str());
        codeRefused_ = true;
        return false;
    }
    const std::string m2e = Value(text, "m2e", 64);
    if (!m2e.empty()) m2e_ = static_cast<int>(LeadingInt(m2e));
    gameCode_ = LowerAscii(code);
    memberId_ = std::move(member);
    baseUrl_ = std::move(base);
    return true;
}

// ---- engine -------------------------------------------------------------------

CALImpl::CALImpl() = default;

void CALImpl::SetParam(const char* text) {
    m_szParam.assign(text ? text : "");
    if (m_szParam.size() > kParamMax) m_szParam.resize(kParamMax);
}

void CALImpl::STOP_Anteload() {
    WriteLog("[CALImpl::STOP_Anteload]");
    m_bCommandStop = 1;
    std::lock_guard<std::mutex> hold(requestLock_);
    if (request_) request_->Cancel();
}

void CALImpl::POST_ERROR() {
    WriteLog("[CALImpl::POST_ERROR]Error Code = [%u]", static_cast<unsigned>(m_nErrorCode));
    if (AnteloadCallback cb = callbacks.error.load()) cb(m_nErrorCode);
}

void CALImpl::POST_COMPLETE_ANTELOAD(int code) {
    WriteLog("[CALImpl::POST_COMPLETE_ANTELOAD]Code = [%u]", static_cast<unsigned>(code));
    if (AnteloadCallback cb = callbacks.completeAnteload.load()) cb(code);
}

void CALImpl::POST_COMPLETE_HASHCHECK() {
    WriteLog("[CALImpl::POST_COMPLETE_HASHCHECK]");
    if (AnteloadCallback cb = callbacks.completeHashCheck.load()) cb(0);
}

void CALImpl::Display(const char* text) {
    if (AnteloadTextCallback cb = callbacks.displayMessage.load()) cb(text);
}

void CALImpl::SendPosLog(int value) {
    std::lock_guard<std::mutex> hold(reportLock_);
    if (!reporterReady_) {
        reporterReady_ = true;
        PelReportInit(gameString.GameCode().substr(0, 20).c_str(), gameString.M2e() != 0 ? 258 : 514, 0);
    }
    char query[128];
    std::snprintf(query, sizeof query, "subject=%s&id=%s&value=%d", "anteload",
                  gameString.MemberId().substr(0, 30).c_str(), value);
    PelReportSendPosLogSync(query);
}

void CALImpl::CopyText(const std::string& text, char* buffer, int size) {
    if (!buffer || size <= 0) return;
    std::memset(buffer, 0, static_cast<size_t>(size));
    if (static_cast<size_t>(size) > text.size()) std::memcpy(buffer, text.data(), text.size());
}

void CALImpl::SetText(std::string* field, std::string_view value) {
    std::lock_guard<std::mutex> hold(textLock_);
    field->assign(value.substr(0, 259));
}

std::string CALImpl::FileName() {
    std::lock_guard<std::mutex> hold(textLock_);
    return m_szFileName;
}

std::string CALImpl::CurrentUnzipFileName() {
    std::lock_guard<std::mutex> hold(textLock_);
    return m_szCurrentUnzipFileName;
}

std::string CALImpl::GameDataFolder() { return (plat::Folder(plat::SpecialFolder::kAppData) / "ozzogame").string(); }

std::string CALImpl::LocalArchivePath() const {
    return GameDataFolder() + "/" + gameString.GameCode() + "_" + std::to_string(m_nAnteloadVersion) + ".pfile";
}

void CALImpl::DoPatching() {
    WriteLog("[CALImpl::DoPatching]Start!");
    using Step = int (CALImpl::*)();
    static constexpr Step kSteps[] = {&CALImpl::PARSE_GAMESTRING, &CALImpl::REGISTER_AL_WNDCLASS,
                                      &CALImpl::CREATE_AL_WINDOW, &CALImpl::GET_GAME_INFO,
                                      &CALImpl::SET_ROOT_FOLDER,  &CALImpl::GET_AL_VERSION,
                                      &CALImpl::DO_PRE_PATCH};
    for (Step step : kSteps) {
        if (!(this->*step)()) {
            WriteLog("[CALImpl::DoPatching]Error occured!");
            POST_ERROR();
            return;
        }
    }
    if (!m_bNeedDownload) {
        WriteLog("[CALImpl::DoPatching]Complete Anteload");
        POST_COMPLETE_ANTELOAD(0);
        return;
    }
    WriteLog("[CALImpl::DoPatching]Need to download");
    // A missing engine library or name is a failed start: the window's
    // error path ends the phase.
    if (!Listener().Init(m_hWnd)) plat::PostMessage(m_hWnd, UWM_TAMVEX_INIT_ERROR);
    plat::Msg msg;
    while (plat::GetMessage(&msg)) {
        plat::TranslateMessage(msg);
        plat::DispatchMessage(msg);
    }
    if (m_bCommandStop) {
        WriteLog("[CALImpl::DoPatching]m_bCommandStop = true");
        POST_COMPLETE_ANTELOAD(0);
    } else {
        WriteLog("[CALImpl::DoPatching]m_bCommandStop = false");
        POST_COMPLETE_ANTELOAD(1);
    }
}

void CALImpl::CloseHiddenWindow() {
    if (m_hWnd != 0 && plat::IsWindow(m_hWnd)) plat::SendMessage(m_hWnd, plat::wm::kClose);
}

int CALImpl::PARSE_GAMESTRING() {
    WriteLog("[CALImpl::PARSE_GAMESTRING]Start");
    if (!gameString.Parse(m_szParam)) {
        WriteLog("[CALImpl::PARSE_GAMESTRING]Failure to parse game string");
        // A missing value keeps the code as it is (0 on a first run); a
        // refused game code is told to the caller as such.
        if (gameString.CodeRefused()) m_nErrorCode = kErrGameCode;
        return 0;
    }
    return 1;
}

int CALImpl::REGISTER_AL_WNDCLASS() {
    WriteLog("[CALImpl::REGISTER_AL_WNDCLASS]Start");
    return plat::RegisterWindowClass(m_szWndClass, [this](plat::Hwnd h, uint32_t m, uintptr_t w, intptr_t l) {
               return ALWndProc(h, m, w, l);
           })
               ? 1
               : 0;
}

int CALImpl::CREATE_AL_WINDOW() {
    WriteLog("[CALImpl::CREATE_AL_WINDOW]Start");
    plat::CreateParams params;
    params.className = m_szWndClass;
    params.title = m_szWndClass;
    m_hWnd = plat::CreateWindow(params);
    if (m_hWnd == 0) {
        WriteLog("[CALImpl::CREATE_AL_WINDOW]Failure to create window.");
        return 0;
    }
    return 1;
}

void CALImpl::FinishDownload() {
    const std::string name = gameString.GameCode() + "_" + std::to_string(m_nAnteloadVersion) + ".pfile";
    const std::string source = plat::TempDir().string() + "/" + name;
    std::error_code ec;
    fs::create_directories(GameDataFolder(), ec);
    const std::string destination = GameDataFolder() + "/" + name;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (MoveNoReplace(source, destination)) {
            WriteLog("[CALImpl::ALWndProc]Succeeded to move file [%s] to [%s]", source.c_str(), destination.c_str());
            plat::SetFileAttributes(destination, plat::GetFileAttributes(destination) | plat::kAttrHidden);
            SendPosLog(1001);
            Pause3s();
            m_nMode = 3;
            return;
        }
        WriteLog("[CALImpl::ALWndProc]Failure to move file[%s] to [%s]", source.c_str(), destination.c_str());
        Pause3s();
    }
    // The archive is not where the next run looks for it: the download did
    // not succeed, whatever the engine said.
    m_nErrorCode = kErrArchiveMove;
    POST_ERROR();
}

intptr_t CALImpl::ALWndProc(plat::Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // Every message of this window starts, ends or moves something; all of
    // them come from this process (the engine's callbacks, the timer). On
    // Windows any program could post "download complete" and have an
    // unfinished file moved in as the archive.
    const uint32_t sender = plat::MessageSenderProcessId();
    if (sender != plat::CurrentProcessId()) {
        WriteLog("[CALImpl::ALWndProc]Message %u from process %u ignored", message, sender);
        return 0;
    }
    switch (message) {
    case UWM_TAMVEX_INITIATION_SUCCESS: {
        WriteLog("[CALImpl::ALWndProc] UWM_TAMVEX_INITIATION_SUCCESS");
        const std::string url =
            m_szUrlAnteload + "/" + gameString.GameCode() + "_" + std::to_string(m_nAnteloadVersion) + ".pfile.tamvex";
        const std::string folder = plat::TempDir().string();
        WriteLog("[CALImpl::ALWndProc] MetaFile = [%s], path = [%s]", url.c_str(), folder.c_str());
        std::string why;
        if (!plat::fetch::Allowed(plat::fetch::UpdatePolicy(), url, &why)) {
            WriteLog("[CALImpl::ALWndProc] refused [%s]: %s", url.c_str(), why.c_str());
            plat::PostMessage(hwnd, UWM_TAMVEX_JOB_ERROR);
            return 0;
        }
        if (!Listener().StartJob(url, folder)) {
            WriteLog("[CALImpl::ALWndProc] no download job");
            plat::PostMessage(hwnd, UWM_TAMVEX_JOB_ERROR);
            return 0;
        }
        SendPosLog(1000);
        return 0;
    }
    case UWM_TAMVEX_HASH_CHECK_COMPLETE:
        WriteLog("[CALImpl::ALWndProc] UWM_TAMVEX_HASH_CHECK_COMPLETE");
        if (static_cast<intptr_t>(wParam) >= 100) return 0;
        SetText(&m_szFileName, gameString.GameCode() + "_" + std::to_string(m_nAnteloadVersion) + ".pfile");
        POST_COMPLETE_HASHCHECK();
        plat::SetTimer(hwnd, TID_ANTELOAD_PROGRESS, 500);
        return 0;
    case plat::wm::kTimer:
        if (wParam != TID_ANTELOAD_PROGRESS) return 0;
        WriteLog("[CALImpl::ALWndProc]TID_ANTELOAD_PROGRESS");
        Listener().UpdateStatus();
        m_nDownloadRate = Listener().rate();
        m_nCompletionRate = Listener().completion();
        m_nRemainTime = Listener().remaining();
        if (m_bCommandStop) {
            WriteLog("[CALImpl::ALWndProc]TID_ANTELOAD_PROGRESS Command Stop");
            plat::KillTimer(hwnd, TID_ANTELOAD_PROGRESS);
            Listener().Stop();
            Listener().Uninit();
            plat::PostQuitMessage(0);
        }
        return 0;
    case UWM_TAMVEX_INIT_ERROR:
    case UWM_TAMVEX_JOB_ERROR:
        WriteLog("[CALImpl::ALWndProc] TAMVEX_ERROR");
        plat::KillTimer(hwnd, TID_ANTELOAD_PROGRESS);
        Listener().Stop();
        Listener().Uninit();
        Pause3s();
        POST_ERROR();
        plat::PostQuitMessage(0);
        return 0;
    case UWM_TAMVEX_DOWNLOAD_COMPLETE:
        WriteLog("[CALImpl::ALWndProc] UWM_TAMVEX_DOWNLOAD_COMPLETE");
        Listener().Stop();
        Listener().Uninit();
        Pause3s();
        FinishDownload();
        plat::KillTimer(hwnd, TID_ANTELOAD_PROGRESS);
        plat::PostQuitMessage(0);
        return 0;
    case plat::wm::kDestroy:
        plat::PostQuitMessage(0);
        return 0;
    default:
        return plat::DefWindowProc(hwnd, message, wParam, lParam);
    }
}

}  // namespace anteload
