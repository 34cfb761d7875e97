// The storages of the logger: hourly files, standard output and memory.
#pragma once

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

#include "VuqBase/Vuq_Buffer.h"
#include "VuqBase/Vuq_Lock.h"
#include "VuqBase/Vuq_Log.h"

// The reference count shared by every storage and stream: starts at 1, and
// the object deletes itself when Release brings it to 0.
template <class Interface>
class Vuq_RefCounted : public Interface {
public:
    int GetVersion() override { return 1; }
    long AddRef() override { return ++m_refs; }
    long Release() override {
        long left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

protected:
    ~Vuq_RefCounted() override = default;

private:
    std::atomic<long> m_refs{1};
};

// A stream's Printf is its VPrintf; the two unused slots answer -1.
class Vuq_OutStream : public Vuq_RefCounted<IVuqOutStream> {
public:
    __attribute__((format(printf, 2, 3))) int Printf(const char* format, ...) final;
    int Reserved1() override { return -1; }
    int Reserved2(int) override { return -1; }

protected:
    ~Vuq_OutStream() override = default;
};

class Vuq_FileStorage;

// One open log file. An owned stream is listed by its storage.
class Vuq_FileStream final : public Vuq_OutStream {
public:
    Vuq_FileStream(Vuq_FileStorage* owner, std::FILE* file);

    int Begin(int level) override;
    int End() override;
    int Write(const void* data, int length) override;
    int VPrintf(const char* format, va_list args) override;

private:
    ~Vuq_FileStream() override;

    Vuq_FileStorage* m_pOwner;  // referenced; null for a per-line stream
    std::FILE* m_pFile;
    Vuq_CriticalSection m_lock;
    int m_nLevel = 0;
};

// Files opened for appending by name. Only the stream of the newest name stays
// open: opening another name (the next hour) closes the older streams, so the
// process never holds more than the current hour's file.
class Vuq_FileStorage final : public Vuq_RefCounted<IVuqStorage> {
public:
    explicit Vuq_FileStorage(bool perLine);

    IVuqOutStream* OpenStream(const char* name, int, int) override;
    // The error of the last failed OpenStream on this thread.
    int GetLastError() override;
    void Close() override;

    // Called by a stream being destroyed.
    void RemoveStream(Vuq_FileStream* stream);
    size_t GetOpenStreamCount();

private:
    ~Vuq_FileStorage() override;

    bool m_bPerLine;
    Vuq_CriticalSection m_lock;
    std::map<std::string, Vuq_FileStream*> m_streams;  // one reference each
};

class Vuq_StdoutStorage final : public Vuq_RefCounted<IVuqStorage> {
public:
    class Vuq_StdoutStream final : public Vuq_OutStream {
    public:
        int Begin(int level) override;
        int End() override;
        int Write(const void* data, int length) override;
        int Reserved1() override { return 0; }
        int Reserved2(int) override { return 0; }
            int VPrintf(const char* format, va_list args) override;

    private:
        Vuq_CriticalSection m_lock;
    };

    IVuqOutStream* OpenStream(const char* name, int, int) override;
    int GetLastError() override;
    void Close() override {}

private:
    ~Vuq_StdoutStorage() override;

    Vuq_StdoutStream* m_pStream = nullptr;
    Vuq_CriticalSection m_lock;
};

typedef void (*VuqLogLineCallback)(int level, const char* text, int length);

// Two halves of maxSize/2 bytes each; a line that does not fit the current
// half starts in the other (emptied) one. Each finished line goes to the
// callback whole and NUL-terminated, on the logging thread, stream locked.
class Vuq_MemoryLogStream final : public Vuq_OutStream {
public:
    // Lines of this size or more that straddle the halves are not passed on.
    static constexpr uint32_t kMaxJoinedLine = 8192;

    Vuq_MemoryLogStream(VuqLogLineCallback callback, uint32_t maxSize);

    int Begin(int level) override;
    int End() override;
    int Write(const void* data, int length) override;
    int VPrintf(const char* format, va_list args) override;

    const Vuq_Buffer& GetHalf(int index) const { return m_halves[index]; }
    int GetCurrentHalf() const { return m_nCurrent; }

private:
    ~Vuq_MemoryLogStream() override = default;
    void Join(const char* first, uint32_t firstLength, const char* second, uint32_t secondLength);

    VuqLogLineCallback m_pfnCallback;
    uint32_t m_nMaxSize;
    int m_nCurrent = 0;
    Vuq_Buffer m_halves[2];
    int m_nLineHalf = 0;
    uint32_t m_nLineStart = 0;
    int m_nSwitches = 0;  // half changes during the current line
    int m_nLevel = 0;
    Vuq_CriticalSection m_lock;
};

class Vuq_MemoryLogStorage final : public Vuq_RefCounted<IVuqStorage> {
public:
    Vuq_MemoryLogStorage(VuqLogLineCallback callback, uint32_t maxSize);

    IVuqOutStream* OpenStream(const char* name, int, int) override;
    int GetLastError() override;
    void Close() override;

private:
    ~Vuq_MemoryLogStorage() override;

    VuqLogLineCallback m_pfnCallback;
    uint32_t m_nMaxSize;
    Vuq_CriticalSection m_lock;
    Vuq_MemoryLogStream* m_pStream = nullptr;
};
