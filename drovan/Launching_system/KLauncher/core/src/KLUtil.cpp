#include "klcore/KLUtil.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "klcore/KLLog.h"
#include "klcore/KLSettings.h"
#include "plat/checkedfetch.h"
#include "plat/confined.h"
#include "plat/file.h"
#include "plat/inet.h"
#include "plat/paths.h"
#include "plat/thread.h"
#include "plat/zip.h"

namespace kl {
namespace {

constexpr size_t kPiece = 8192;
constexpr char kAgent[] = "Drovan";

thread_local std::string t_lastFetchFailure;

// Logs why a fetch failed and keeps it, in words, for the cause a failure
// reports.
void NoteFailure(const std::string& url, const std::string& reason, std::string cause) {
    WriteLog("[ERROR] Fail to download %s: %s", url.c_str(), reason.c_str());
    t_lastFetchFailure = std::move(cause);
}

// Opens the URL fresh from the server under the launcher's fetch policy
// (the URL and every redirect hop); none unless the answer is 200, with
// *failure kErrRefused, kErrOpenUrl (no answer) or kErrHttpStatus.
std::unique_ptr<plat::inet::Request> OpenUrl(const std::string& url, const plat::inet::Session& session,
                                             int* failure) {
    *failure = kErrRefused;
    if (!CheckFetchUrl("download of", url)) return nullptr;
    auto request = std::make_unique<plat::inet::Request>(
        session, url, "GET", plat::inet::kFlagReload | plat::inet::kFlagNoCacheWrite);
    plat::fetch::Apply(*request, ScriptPolicy());
    if (!request->Send()) {
        if (request->Error() == plat::fetch::kRefused) {
            WriteLog("[ERROR] Refused download of %s: %s", url.c_str(), request->ErrorMessage().c_str());
            t_lastFetchFailure = "the download of " + url + " is refused: " + request->ErrorMessage();
        } else {
            // A TLS failure, a refused connection, a time-out: never taken
            // for an HTTP status.
            *failure = kErrOpenUrl;
            std::string why = request->ErrorMessage();
            if (why.empty()) why = "error " + std::to_string(request->Error());
            NoteFailure(url, why, "cannot fetch " + url + ": " + why);
        }
        return nullptr;
    }
    *failure = kErrHttpStatus;
    if (request->Status() != 200) {
        const std::string status = "HTTP status " + std::to_string(request->Status()) + " " + request->StatusText();
        NoteFailure(url, status, url + " answered HTTP " + std::to_string(request->Status()));
        return nullptr;
    }
    t_lastFetchFailure.clear();
    return request;
}

}  // namespace

std::string LastFetchFailure() { return t_lastFetchFailure; }
void SetLastFetchFailure(std::string text) { t_lastFetchFailure = std::move(text); }

int FetchUrlToText(const std::string& url, std::string* text, size_t capacity) {
    text->clear();
    plat::inet::Session session(kAgent);
    int failure = 0;
    auto request = OpenUrl(url, session, &failure);
    if (!request) return failure == kErrRefused ? kErrRefused : kErrHttpStatus;
    char piece[kPiece];
    size_t total = 0;
    for (;;) {
        size_t count = 0;
        if (!request->Read(piece, sizeof piece, &count) || count == 0) break;
        total += count;
        if (total >= capacity) break;
        // As text: a zero byte ends it.
        text->append(piece, strnlen(piece, count));
        if (std::memchr(piece, 0, count) != nullptr) break;
    }
    return 0;
}

int FetchUrlToBuffer(const std::string& url, std::vector<uint8_t>* buffer, size_t capacity) {
    buffer->clear();
    plat::inet::Session session(kAgent);
    int failure = 0;
    auto request = OpenUrl(url, session, &failure);
    if (!request) return failure == kErrRefused ? kErrRefused : kErrHttpStatus;
    uint8_t piece[kPiece];
    for (;;) {
        size_t count = 0;
        if (!request->Read(piece, sizeof piece, &count)) {
            NoteFailure(url, request->ErrorMessage(), "cannot read " + url + ": " + request->ErrorMessage());
            return kErrHttpStatus;
        }
        if (count == 0) break;
        if (buffer->size() + count > capacity) {
            t_lastFetchFailure = url + " is larger than " + std::to_string(capacity) + " bytes";
            return kErrBufferFull;
        }
        buffer->insert(buffer->end(), piece, piece + count);
    }
    return static_cast<int>(buffer->size());
}

int FetchUrlToFile(const std::string& url, const std::string& path) {
    // Callers pass a local path they resolved from the script's drive
    // folder: used as it is.
    const std::string local = plat::ResolvedPath(path).string();
    // Written aside and renamed into place only whole and within its
    // length: a cut, refused or endless body leaves nothing under the name.
    plat::AtomicReplace out = plat::AtomicReplace::Begin(local);
    if (!out) return kErrCreateFile;
    plat::inet::Session session(kAgent);
    int failure = 0;
    auto request = OpenUrl(url, session, &failure);
    if (!request) return failure;
    const plat::inet::DownloadResult result = plat::inet::ReceiveWhole(*request, out, local);
    if (result.ok) return 0;
    NoteFailure(url, result.message, "cannot fetch " + url + ": " + result.message);
    // The system's own file errors are small numbers; the transfer's are not.
    return result.error < plat::inet::err::kOutOfHandles ? kErrCreateFile : kErrOpenUrl;
}

int ExtractZipMember(const std::string& archive, const std::string& member, const std::string& folder,
                     const std::string& outName) {
    // The archive and the folder are local paths the caller resolved: used
    // as they are.
    auto reader = plat::zip::Reader::Open(plat::ResolvedPath(archive));
    if (!reader) return kErrZipExtract;
    const plat::zip::Entry* entry = reader->Find(member);
    if (entry == nullptr) return kErrZipNotFound;
    if (entry->isFolder || entry->isSymlink) return kErrZipExtract;
    const std::string& name = outName.empty() ? entry->name : outName;
    // The stored name comes from outside: never absolute, never "..".
    std::vector<std::string> parts;
    if (plat::confined::SplitName(name, &parts) != plat::confined::NameError::kNone) return kErrZipExtract;
    plat::confined::Folder base = plat::confined::Folder::Open(plat::ResolvedPath(folder));
    if (!base) return kErrZipExtract;
    plat::AtomicReplace out = base.BeginReplace(name);
    if (!out) return kErrZipExtract;
    plat::zip::Error error = reader->Read(*entry, [&](const uint8_t* data, size_t size) {
        return out.file().Write(data, size);
    });
    if (error != plat::zip::Error::kNone) {
        out.Abort();
        return kErrZipExtract;
    }
    // The member's time, as the archive tool set it.
    out.file().SetTimes(nullptr, &entry->writeTime);
    if (!out.Commit(false)) return kErrZipExtract;
    return 0;
}

std::string JoinPath(std::string_view first, std::string_view second, char separator) {
    if (!first.empty() && first.back() == separator) first.remove_suffix(1);
    if (!second.empty() && second.front() == separator) second.remove_prefix(1);
    std::string out;
    out.reserve(first.size() + 1 + second.size());
    out.append(first);
    out.push_back(separator);
    out.append(second);
    if (out.size() > 4095) out.resize(4095);
    return out;
}

void TextTokenizer::Reset(std::string_view text, std::string_view separators) {
    text_ = std::string(text);
    separators_ = std::string(separators);
    pos_ = 0;
}

std::optional<std::string> TextTokenizer::Next() {
    size_t start = text_.find_first_not_of(separators_, pos_);
    if (start == std::string::npos) {
        pos_ = text_.size();
        return std::nullopt;
    }
    size_t end = text_.find_first_of(separators_, start);
    if (end == std::string::npos) end = text_.size();
    pos_ = end;
    std::string token = text_.substr(start, end - start);
    if (token.size() > 8191) token.resize(8191);
    return token;
}

void CPonActionInvoker::Fire(const char* name) const {
    ActionRecord record{};
    std::snprintf(record.name, sizeof record.name, "%s", name != nullptr ? name : "");
    for (IActionListener* listener : listeners_) listener->OnAction(record);
}

bool IsUtf8Bom(const void* bytes, size_t size) {
    const auto* b = static_cast<const uint8_t*>(bytes);
    return size >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF;
}

void CopyTextOrEmpty(std::string* out, const char* text) { *out = text != nullptr ? text : ""; }

size_t CountCharsOfSet(std::string_view text, std::string_view set) {
    size_t n = 0;
    for (char c : text) n += set.find(c) != std::string_view::npos ? 1 : 0;
    return n;
}

std::string ToLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && plat::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

int ThreadHolder::Start(IRunnable* runnable) {
    if (IsRunning()) return kErrThreadBusy;
    plat::Handle thread = plat::StartThread(
        [runnable]() -> uint32_t {
            runnable->run();
            return 0;
        },
        false);
    if (!thread) return kErrThreadCreate;
    thread_ = std::move(thread);
    return 0;
}

bool ThreadHolder::IsRunning() const {
    uint32_t code = 0;
    return thread_ && plat::GetThreadExitCode(thread_, &code) && code == plat::kStillActive;
}

bool ThreadHolder::Wait(uint32_t timeoutMs) const { return !thread_ || plat::JoinThread(thread_, timeoutMs); }

void ThreadHolder::Detach() { thread_ = plat::Handle(); }

bool ThreadHolder::Resume() { return thread_ && plat::ResumeThread(thread_) >= 0; }

bool TransferMeter::SetTotalOnce(uint32_t total) {
    if (total_ != 0) return false;
    total_ = total;
    return true;
}

void TransferMeter::AddSample(uint32_t bytes, uint32_t milliseconds) {
    for (size_t i = 0; i + 1 < 10; ++i) samples_[i] = samples_[i + 1];
    if (milliseconds != 0) samples_[9] = bytes / milliseconds;
    done_ += bytes;
}

uint32_t TransferMeter::Speed() {
    uint64_t sum = 0;
    uint32_t count = 0;
    for (uint32_t s : samples_) {
        if (s != 0) {
            sum += s;
            ++count;
        }
    }
    if (count == 0) return 0;
    uint32_t mean = static_cast<uint32_t>(sum / count);
    uint32_t result = static_cast<uint32_t>((uint64_t{mean} + average_) / 2);
    average_ = mean;
    return result;
}

std::filesystem::path OutsideLocal(const std::string& path, const char* what) {
    std::string why;
    std::filesystem::path local = plat::ResolveOutsidePath(path, {}, &why);
    if (local.empty()) WriteLog("[ERROR] Refused %s %s: %s", what, path.c_str(), why.c_str());
    return local;
}

}  // namespace kl
