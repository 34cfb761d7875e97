#include "VuqBase/Vuq_LogStorage.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "VuqBase/Vuq_Error.h"
#include "VuqBase/Vuq_Util.h"

namespace {

// Windows error numbers the logger compares against.
constexpr int kErrorPathNotFound = 3;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorGenFailure = 31;

int OpenErrorCode(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    default: return kErrorGenFailure;
    }
}

// Appending, close-on-exec; lines end in LF.
std::FILE* OpenForAppend(const char* name, int* error) {
    std::FILE* file = std::fopen(name, "ae");
    *error = file == nullptr ? OpenErrorCode(errno) : 0;
    return file;
}

}  // namespace

int Vuq_OutStream::Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = VPrintf(format, args);
    va_end(args);
    return n;
}

// ---- Vuq_FileStream ----

Vuq_FileStream::Vuq_FileStream(Vuq_FileStorage* owner, std::FILE* file) : m_pOwner(owner), m_pFile(file) {
    if (m_pOwner != nullptr) m_pOwner->AddRef();
}

Vuq_FileStream::~Vuq_FileStream() {
    if (m_pOwner != nullptr) {
        m_pOwner->RemoveStream(this);
        m_pOwner->Release();
    }
    std::fclose(m_pFile);
}

int Vuq_FileStream::Begin(int level) {
    m_lock.Enter();
    m_nLevel = level;
    return 1;
}

int Vuq_FileStream::End() {
    std::fflush(m_pFile);
    m_lock.Leave();
    return 0;
}

int Vuq_FileStream::Write(const void* data, int length) {
    if (length <= 0) return 0;
    return static_cast<int>(std::fwrite(data, 1, static_cast<size_t>(length), m_pFile));
}

int Vuq_FileStream::VPrintf(const char* format, va_list args) { return std::vfprintf(m_pFile, format, args); }

// ---- Vuq_FileStorage ----

Vuq_FileStorage::Vuq_FileStorage(bool perLine) : m_bPerLine(perLine) {}

Vuq_FileStorage::~Vuq_FileStorage() { Close(); }

IVuqOutStream* Vuq_FileStorage::OpenStream(const char* name, int, int) {
    if (name == nullptr) return nullptr;
    if (!m_bPerLine) {
        Vuq_AutoLock lock(m_lock);
        auto found = m_streams.find(name);
        if (found != m_streams.end()) {
            found->second->AddRef();
            return found->second;
        }
    }
    int error = 0;
    std::FILE* file = OpenForAppend(name, &error);
    if (file == nullptr && error == kErrorPathNotFound) {
        // The log folder itself may be missing: create that one level only.
        const char* slash = Vuq::Util::StrRChr(name, '/');
        if (slash != nullptr && slash != name) {
            std::error_code ec;
            std::filesystem::create_directory(std::string(name, static_cast<size_t>(slash - name)), ec);
            file = OpenForAppend(name, &error);
        }
    }
    if (file == nullptr) {
        Vuq::SetLastError(error);
        return nullptr;
    }
    if (m_bPerLine) return new Vuq_FileStream(nullptr, file);

    auto* stream = new Vuq_FileStream(this, file);
    stream->AddRef();
    std::vector<Vuq_FileStream*> older;
    {
        Vuq_AutoLock lock(m_lock);
        // A new name means a new hour (or a new suffix): the files of the
        // other names are done with, so they are closed rather than kept.
        for (auto& entry : m_streams) older.push_back(entry.second);
        m_streams.clear();
        m_streams.emplace(name, stream);
    }
    // Writers that still hold one keep it open until their line ends.
    for (Vuq_FileStream* old : older) old->Release();
    return stream;
}

int Vuq_FileStorage::GetLastError() { return Vuq::GetLastError(); }

void Vuq_FileStorage::Close() {
    for (;;) {
        Vuq_FileStream* stream;
        {
            Vuq_AutoLock lock(m_lock);
            if (m_streams.empty()) return;
            stream = m_streams.begin()->second;
            m_streams.erase(m_streams.begin());
        }
        stream->Release();
    }
}

void Vuq_FileStorage::RemoveStream(Vuq_FileStream* stream) {
    Vuq_AutoLock lock(m_lock);
    for (auto it = m_streams.begin(); it != m_streams.end(); ++it) {
        if (it->second == stream) {
            m_streams.erase(it);
            return;
        }
    }
}

size_t Vuq_FileStorage::GetOpenStreamCount() {
    Vuq_AutoLock lock(m_lock);
    return m_streams.size();
}

// ---- Vuq_StdoutStorage ----

int Vuq_StdoutStorage::Vuq_StdoutStream::Begin(int) {
    m_lock.Enter();
    return 0;
}

int Vuq_StdoutStorage::Vuq_StdoutStream::End() {
    m_lock.Leave();
    return 0;
}

int Vuq_StdoutStorage::Vuq_StdoutStream::Write(const void* data, int length) {
    if (length <= 0) return 0;
    return static_cast<int>(std::fwrite(data, 1, static_cast<size_t>(length), stdout));
}

int Vuq_StdoutStorage::Vuq_StdoutStream::VPrintf(const char* format, va_list args) { return std::vfprintf(stdout, format, args); }

Vuq_StdoutStorage::~Vuq_StdoutStorage() {
    if (m_pStream != nullptr) m_pStream->Release();
}

IVuqOutStream* Vuq_StdoutStorage::OpenStream(const char*, int, int) {
    Vuq_AutoLock lock(m_lock);
    if (m_pStream == nullptr) m_pStream = new Vuq_StdoutStream();
    m_pStream->AddRef();
    return m_pStream;
}

int Vuq_StdoutStorage::GetLastError() { return Vuq::GetLastError(); }

// ---- Vuq_MemoryLogStream ----

Vuq_MemoryLogStream::Vuq_MemoryLogStream(VuqLogLineCallback callback, uint32_t maxSize)
    : m_pfnCallback(callback), m_nMaxSize(maxSize) {}

int Vuq_MemoryLogStream::Begin(int level) {
    m_lock.Enter();
    m_nLevel = level;
    m_nLineHalf = m_nCurrent;
    m_nLineStart = m_halves[m_nCurrent].GetLength();
    m_nSwitches = 0;
    return 1;
}

int Vuq_MemoryLogStream::Write(const void* data, int length) {
    if (length <= 0) return 0;
    uint32_t half = m_nMaxSize / 2;
    auto count = static_cast<uint32_t>(length);
    if (count > half) {
        Vuq_Assert("uDataLen <= m_nMaxSize/2", __FILE__, __LINE__);
        count = half;
    }
    if (m_halves[m_nCurrent].GetLength() + count > half) {
        m_nCurrent ^= 1;
        m_halves[m_nCurrent].SetLength(0);
        ++m_nSwitches;
    }
    Vuq_Buffer& current = m_halves[m_nCurrent];
    current.Append(data, count);
    current.Append("", 1);
    current.SetLength(current.GetLength() - 1);
    return static_cast<int>(count);
}

int Vuq_MemoryLogStream::VPrintf(const char* format, va_list args) {
    char text[4096];
    int n = std::vsnprintf(text, sizeof(text), format, args);
    if (n <= 0) return n;
    // An over-long message is cut to the buffer rather than dropped.
    if (n >= static_cast<int>(sizeof(text))) n = static_cast<int>(sizeof(text)) - 1;
    return Write(text, n);
}

void Vuq_MemoryLogStream::Join(const char* first, uint32_t firstLength, const char* second, uint32_t secondLength) {
    if (firstLength + secondLength >= kMaxJoinedLine) return;
    char joined[kMaxJoinedLine];
    std::memcpy(joined, first, firstLength);
    std::memcpy(joined + firstLength, second, secondLength);
    joined[firstLength + secondLength] = 0;
    m_pfnCallback(m_nLevel, joined, static_cast<int>(firstLength + secondLength));
}

int Vuq_MemoryLogStream::End() {
    if (m_pfnCallback != nullptr) {
        const Vuq_Buffer& current = m_halves[m_nCurrent];
        const char* currentText = reinterpret_cast<const char*>(current.GetBuffer());
        if (m_nSwitches == 0) {
            if (currentText != nullptr) {
                m_pfnCallback(m_nLevel, currentText + m_nLineStart, static_cast<int>(current.GetLength() - m_nLineStart));
            }
        } else if (m_nSwitches == 1) {
            const Vuq_Buffer& old = m_halves[m_nLineHalf];
            const char* oldText = reinterpret_cast<const char*>(old.GetBuffer());
            uint32_t firstLength = old.GetLength() - m_nLineStart;
            Join(oldText != nullptr ? oldText + m_nLineStart : "", firstLength, currentText != nullptr ? currentText : "",
                 current.GetLength());
        }
        // A line that filled both halves has lost its beginning: not passed on.
    }
    m_lock.Leave();
    return 0;
}

// ---- Vuq_MemoryLogStorage ----

Vuq_MemoryLogStorage::Vuq_MemoryLogStorage(VuqLogLineCallback callback, uint32_t maxSize)
    : m_pfnCallback(callback), m_nMaxSize(maxSize) {}

Vuq_MemoryLogStorage::~Vuq_MemoryLogStorage() { Close(); }

IVuqOutStream* Vuq_MemoryLogStorage::OpenStream(const char*, int, int) {
    Vuq_AutoLock lock(m_lock);
    if (m_pStream == nullptr) m_pStream = new Vuq_MemoryLogStream(m_pfnCallback, m_nMaxSize);
    m_pStream->AddRef();
    return m_pStream;
}

int Vuq_MemoryLogStorage::GetLastError() { return Vuq::GetLastError(); }

void Vuq_MemoryLogStorage::Close() {
    Vuq_MemoryLogStream* stream;
    {
        Vuq_AutoLock lock(m_lock);
        stream = m_pStream;
        m_pStream = nullptr;
    }
    if (stream != nullptr && stream->Release() != 0) Vuq_Assert("m_pStream->Release() == 0", __FILE__, __LINE__);
}
