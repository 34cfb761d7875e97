// The advance-patch engine: one per process, run once on a worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Anteload.h"
#include "plat/window.h"

namespace ozzo {
class CFileHashCache;
}

namespace plat::inet {
class Request;
class Session;
}

namespace anteload {

// Error codes handed to the Error callback.
inline constexpr int kErrInstallPath = 0x10001;
// The game string's game code is refused (longer than its field, or not
// letters, digits and "_"): it would name the files of another game. On
// Windows the step failed without a code (Error 0).
inline constexpr int kErrGameCode = 0x10002;
inline constexpr int kErrVersionDownload = 0x20001;
inline constexpr int kErrVersionRead = 0x20002;
inline constexpr int kErrInfoDownload = 0x20003;
inline constexpr int kErrInfoKeys = 0x20004;
inline constexpr int kErrOverwrite = 0x20005;
inline constexpr int kErrConfigDownload = 0x20006;
inline constexpr int kErrConfigLimit = 0x20007;
inline constexpr int kErrUnpack = 0x20008;     // the archive could not be unpacked whole (it is deleted)
inline constexpr int kErrArchiveMove = 0x20009;  // the downloaded archive could not be moved into place

// Messages of the hidden window.
inline constexpr uint32_t UWM_TAMVEX_INITIATION_SUCCESS = 1126;
inline constexpr uint32_t UWM_TAMVEX_INIT_ERROR = 1127;
inline constexpr uint32_t UWM_TAMVEX_HASH_CHECK_COMPLETE = 1128;
inline constexpr uint32_t UWM_TAMVEX_JOB_ERROR = 1129;
inline constexpr uint32_t UWM_TAMVEX_DOWNLOAD_COMPLETE = 1130;
inline constexpr uintptr_t TID_ANTELOAD_PROGRESS = 1000;

inline constexpr size_t kParamMax = 8192;

// The game-string values the engine reads. Keys count only where an item
// starts, so "k22e" is never taken from inside a longer key. A game code
// longer than its 19-character field, or not letters, digits or "_", fails
// the parse and is logged: it names files.
class AnteloadGameString {
public:
    static constexpr size_t kGameCodeMax = 19;
    bool Parse(std::string_view text);
    const std::string& GameCode() const { return gameCode_; }
    const std::string& MemberId() const { return memberId_; }
    const std::string& BaseUrl() const { return baseUrl_; }
    int M2e() const { return m2e_; }
    // The last Parse failed on a game code that is there but refused (not
    // on a value that is missing).
    bool CodeRefused() const { return codeRefused_; }

    // The value of `key` (from the "=" after the key to the next "&"), cut
    // to limit - 1 bytes; empty when the key is missing.
    static std::string Value(std::string_view text, std::string_view key, size_t limit);

private:
    std::string gameCode_, memberId_, baseUrl_;
    bool codeRefused_ = false;
    int m2e_ = 0;
};

struct AnteloadCallbacks {
    std::atomic<AnteloadCallback> error{nullptr};
    std::atomic<AnteloadCallback> completeAnteload{nullptr};
    std::atomic<AnteloadCallback> completeHashCheck{nullptr};
    std::atomic<AnteloadTextCallback> displayMessage{nullptr};
    std::atomic<AnteloadCallback> progressControl{nullptr};
};

class CALImpl {
public:
    CALImpl();

    void SetParam(const char* text);
    void DoPatching();
    void CloseHiddenWindow();
    void STOP_Anteload();

    // Steps; non-zero is success.
    int PARSE_GAMESTRING();
    int REGISTER_AL_WNDCLASS();
    int CREATE_AL_WINDOW();
    int GET_GAME_INFO();
    int SET_ROOT_FOLDER();
    int GET_AL_VERSION();
    int DO_PRE_PATCH();

    void POST_ERROR();
    void POST_COMPLETE_ANTELOAD(int code);
    void POST_COMPLETE_HASHCHECK();
    void Display(const char* text);
    void SendPosLog(int value);

    int GetCDNTraffice();
    int OverwriteCondition();
    uint64_t GetAnteloadFileSize();
    // 1 when every entry was unpacked, 2 when a stop request ended the run
    // early, 0 on failure (a refused name, a damaged entry, a write error).
    int ExtractArchive(const std::string& archive, const std::string* password, ozzo::CFileHashCache* cache);

    intptr_t ALWndProc(plat::Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

    // Getters' copies.
    void CopyText(const std::string& text, char* buffer, int size);
    void SetText(std::string* field, std::string_view value);
    std::string FileName();
    std::string CurrentUnzipFileName();

    // Local paths of the per-user folders.
    static std::string GameDataFolder();
    std::string LocalArchivePath() const;

    bool Stopping() const { return m_bCommandStop.load() != 0; }

    AnteloadCallbacks callbacks;

    int m_bNeedDownload = 0;
    plat::Hwnd m_hWnd = 0;
    int m_nErrorCode = 0;
    uint32_t m_nAnteloadVersion = 0;
    uint32_t m_nCurrentVersion = 0;
    int m_nCDNLimit = -1;
    std::string m_szWndClass = "ozzoPre-PatchWnd";
    std::string m_szParam;
    std::string m_szRootFolder;  // as the registry gives it (Windows form)
    std::atomic<int> m_nDownloadRate{0}, m_nCompletionRate{0}, m_nRemainTime{0};
    std::atomic<int> m_nTotalUnzipCnt{1}, m_nCompletedUnzipCnt{0}, m_nUnzipRemainTime{0};
    std::atomic<int> m_nMode{0};
    std::string m_szUrlAnteload, m_szUrlPatch, m_szUrlCDNTraffic;
    std::string m_szRegKeyInstall, m_szRegValuePath;
    int m_bTrimRight = 0;
    int m_nOverwriteCheck = 0;
    std::string m_szConditionInfo;
    int64_t m_nConditionValue = -1;
    std::atomic<int> m_bCommandStop{0};

    AnteloadGameString gameString;

private:
    // Downloads one small file of the configuration steps through the
    // update allow-list; 1 when it arrived whole.
    int DownloadFile(const std::string& localPath, const std::string& url);
    int DownloadToMemory(const std::string& url, std::string* body);
    void FinishDownload();

    // The small download under way, cancelled by a stop request so that a
    // stalled server does not hold the run.
    std::mutex requestLock_;
    plat::inet::Request* request_ = nullptr;

    std::mutex textLock_;
    std::string m_szFileName;
    std::string m_szCurrentUnzipFileName;
    bool reporterReady_ = false;
    std::mutex reportLock_;
};

CALImpl& Engine();

// Reads an integer at the start of a file; 0 when it cannot be opened.
int ReadIntFromFile(const std::string& path, uint32_t* out);

}  // namespace anteload
