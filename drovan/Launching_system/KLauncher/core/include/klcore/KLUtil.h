// Small services the launcher's parts share: action events, plain web
// fetches, one-member zip extraction, path joining, a tokenizer, a transfer
// meter and a few text helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/sync.h"

namespace kl {

// Results of the helpers below.
inline constexpr int kErrHttpStatus = -12147;   // status other than 200, or no answer
inline constexpr int kErrBufferFull = -200;     // body larger than the buffer
inline constexpr int kErrCreateFile = -31403;
inline constexpr int kErrOpenInternet = -12523;
inline constexpr int kErrOpenUrl = -12622;
inline constexpr int kErrZipNotFound = -25;
inline constexpr int kErrZipExtract = -22;
inline constexpr int kErrRefused = -12161;      // the URL or a redirect hop is not trusted (logged)

// Why the last fetch (or fetch check) on this thread failed, in words:
// "cannot fetch URL: reason" (the inet service's message: a TLS failure with
// its cause, a refused connection), "URL answered HTTP 404", "the download
// of URL is refused: reason"; empty after one that worked. For the cause a
// failure reports. The fetches also log it ("[ERROR] Fail to download URL:
// reason").
std::string LastFetchFailure();
void SetLastFetchFailure(std::string text);

// The fetches below take the launcher's fetch policy (ScriptPolicy, see
// KLSettings.h) for the URL and every redirect hop; a refusal is logged and
// gives kErrRefused.
// The body as text: pieces of up to 8192 bytes are appended until the bytes
// read would reach `capacity` (that piece is dropped). 0 or kErrHttpStatus.
int FetchUrlToText(const std::string& url, std::string* text, size_t capacity);
// The body byte for byte; a body past `capacity` gives kErrBufferFull and
// keeps what was copied. Bytes read, or a negative code.
int FetchUrlToBuffer(const std::string& url, std::vector<uint8_t>* buffer, size_t capacity);
// The body into a file (a Windows-style or local path), created anew first.
int FetchUrlToFile(const std::string& url, const std::string& path);

// Extracts the member `member` (found without regard to case) of the archive
// into `folder` under the output name `outName` (default: the member's
// stored name). Names are confined to the folder: an absolute name or one
// with ".." is refused (kErrZipExtract). The process's current folder is left
// alone. 0, kErrZipNotFound or kErrZipExtract.
int ExtractZipMember(const std::string& archive, const std::string& member, const std::string& folder,
                     const std::string& outName = {});

// first (less one trailing separator) + separator + second (less one
// leading separator).
std::string JoinPath(std::string_view first, std::string_view second, char separator);
// The local path of a path a launcher script names, or a registry value a
// script may write (the game, base and download folders and what lies in
// them): on the drives only, never a host folder, never above a drive's
// root. Empty when refused, with "[ERROR] Refused <what> <path>: <why>"
// logged.
std::filesystem::path OutsideLocal(const std::string& path, const char* what);


// Splits a text at any character of a separator set.
class TextTokenizer {
public:
    TextTokenizer() = default;
    TextTokenizer(std::string_view text, std::string_view separators) { Reset(text, separators); }
    void Reset(std::string_view text, std::string_view separators);
    // The next run of non-separators; none at the end.
    std::optional<std::string> Next();

private:
    std::string text_;
    std::string separators_;
    size_t pos_ = 0;
};

// Named action events, passed by value to the listeners.
struct ActionRecord {
    char name[256];
};

class IActionListener {
public:
    virtual ~IActionListener() = default;
    virtual void OnAction(ActionRecord record) = 0;
};

class CPonActionInvoker {
public:
    virtual ~CPonActionInvoker() { listeners_.clear(); }
    void AddListener(IActionListener* listener) { listeners_.push_back(listener); }
    // Passes the name (cut at 255 characters) to every listener, first
    // registered first.
    void Fire(const char* name) const;

private:
    std::vector<IActionListener*> listeners_;  // not owned
};

bool IsUtf8Bom(const void* bytes, size_t size);
void CopyTextOrEmpty(std::string* out, const char* text);
size_t CountCharsOfSet(std::string_view text, std::string_view set);

// Case-insensitive helpers for Windows-style names.
std::string ToLower(std::string_view text);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// Work run on a ThreadHolder's thread.
class IRunnable {
public:
    virtual ~IRunnable() = default;
    virtual void run() = 0;
};

inline constexpr int kErrThreadBusy = -19424;
inline constexpr int kErrThreadCreate = -19425;

// Holds the one work thread of its owner.
class ThreadHolder {
public:
    ThreadHolder() = default;
    ~ThreadHolder() { Detach(); }
    ThreadHolder(const ThreadHolder&) = delete;
    ThreadHolder& operator=(const ThreadHolder&) = delete;
    // Runs runnable->run() on a new thread; kErrThreadBusy while the
    // previous one runs, kErrThreadCreate when none can be made.
    int Start(IRunnable* runnable);
    bool IsRunning() const;
    // Waits up to timeoutMs for the thread to end; true when it has.
    bool Wait(uint32_t timeoutMs) const;
    // Lets go of the thread (it runs on to its end).
    void Detach();
    // A running thread cannot be paused or ended from outside here: Suspend
    // answers false; Resume only lets a thread held at its start go; Stop
    // lets go of the handle, and the owner's stop flag ends the work.
    bool Suspend() { return false; }
    bool Resume();
    void Stop() { Detach(); }

private:
    plat::Handle thread_;
};

// Byte counts to speed and time left.
class TransferMeter {
public:
    void Reset() { *this = TransferMeter(); }
    bool SetTotalOnce(uint32_t total);
    void AddSample(uint32_t bytes, uint32_t milliseconds);
    void AddProgress(uint32_t doneSoFar, uint32_t milliseconds) { AddSample(doneSoFar - done_, milliseconds); }
    uint32_t Speed();
    uint32_t TimeLeft() const { return average_ == 0 ? 0 : (total_ - done_) / average_; }
    uint32_t total() const { return total_; }
    uint32_t done() const { return done_; }

private:
    uint32_t total_ = 0;
    uint32_t done_ = 0;
    uint32_t samples_[10] = {};  // oldest first
    uint32_t average_ = 0;
};

}  // namespace kl
