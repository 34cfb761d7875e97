// The logger of the P2P libraries: one per process, pluggable storages (hourly
// files in a "log" folder beside the program, standard output, memory, or the
// caller's own), per-thread location, level and indentation.
//
// Lock order: the logger's lock, then a storage's lock, then a stream's lock.
// A stream's lock is held from Begin to End of one line, so lines of different
// threads never interleave; all locks are recursive.
#pragma once

#include <atomic>
#include <cstdarg>
#include <string>

#include "VuqBase/Vuq_Lock.h"

enum : int {
    VUQ_LOG_TRACE = 10,  // ordinary trace lines; a new thread's level
    VUQ_LOG_API = 20,    // method trace scopes of public operations
    VUQ_LOG_INFO = 30,
    VUQ_LOG_WARN = 40,
    VUQ_LOG_ERROR = 50,  // the logger's minimum level after construction
    VUQ_LOG_FATAL = 60,  // assertion reports
};

// One line of output, locked from Begin to End. Reference counted (starts at 1).
class IVuqOutStream {
public:
    virtual int GetVersion() = 0;
    virtual long AddRef() = 0;
    virtual long Release() = 0;
    virtual int Begin(int level) = 0;
    virtual int End() = 0;
    // Returns the bytes taken.
    virtual int Write(const void* data, int length) = 0;
    virtual int Reserved1() = 0;
    virtual int Reserved2(int unused) = 0;
    virtual int Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual int VPrintf(const char* format, va_list args) = 0;

protected:
    virtual ~IVuqOutStream() = default;
};

// A place for lines. Reference counted (starts at 1).
class IVuqStorage {
public:
    virtual int GetVersion() = 0;
    virtual long AddRef() = 0;
    virtual long Release() = 0;
    // A stream with one reference for the caller, or null (see GetLastError).
    virtual IVuqOutStream* OpenStream(const char* name, int reserved1, int reserved2) = 0;
    virtual int GetLastError() = 0;
    // Ends what the storage holds open.
    virtual void Close() = 0;

protected:
    virtual ~IVuqStorage() = default;
};

// Where the calling thread's log statements stand.
struct Vuq_LogThreadContext {
    char file[520];
    int line;
    int level;
    int indent;  // spaces before each message: two per open trace scope
};

// A growing text of detail lines kept by its owner (per-session texts).
struct Vuq_DetailRecord {
    std::string text;
    int line = 0;  // stored by the caller before each detail line
};

typedef void (*VuqReportCallback)(int level, const char* text, int length);

class Vuq_Log {
public:
    Vuq_Log();
    virtual ~Vuq_Log();
    Vuq_Log(const Vuq_Log&) = delete;
    Vuq_Log& operator=(const Vuq_Log&) = delete;

    // The process logger; creates the library's own on first use.
    static Vuq_Log* Instance();
    // Installs a caller's logger (never deleted by the library); false when
    // one exists already.
    static bool SetInstance(Vuq_Log* log);
    // Destroys the library's own logger; forgets a caller's.
    static void DestroyInstance();

    // Storage setters turn logging on; each closes and releases the storage it
    // replaces, so no file of an earlier storage stays open.
    bool SetFileStorage(const char* suffix, bool perLine, int minLevel);
    bool SetStdoutStorage(int minLevel);
    // Takes a reference on the storage; false (nothing changed) for null.
    bool SetStorage(IVuqStorage* storage, const char* suffix, int minLevel);
    // Turns logging off and releases the storage.
    void CloseStorage();

    void SetLevel(int minLevel);
    int GetLevel() const { return m_nMinLevel.load(std::memory_order_relaxed); }
    bool IsTurnedOff() const { return m_bTurnOff.load(std::memory_order_relaxed); }
    // Prefix of the file names: <state root>/log/<program name><suffix>.
    std::string GetFilePrefix();

    // Gated by the thread's level, the minimum level and the storage.
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void VPrint(const char* format, va_list args);
    void HexDump(const void* data, int length);
    void PrintRaw(const char* text, int length);

    // File name of one hour: "<prefix>_MMDD_HH00<suffix>.log".
    static std::string MakeFileName(const std::string& prefix, int month, int day, int hour, const std::string& suffix);

    // The calling thread's location; returns the level (0 when no context).
    static int SetLocation(const char* file, int line, int level);
    static Vuq_LogThreadContext* GetThreadContext();
    // Appends "[line] [time] [thread] message\n" to the record; not gated.
    static void AppendDetailLine(Vuq_DetailRecord* record, const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Per-thread context life cycle (the library's start-up and thread exit).
    static bool AllocThreadContextSlot();
    static bool AttachThreadContext();
    static void DetachThreadContext();
    static void FreeThreadContextSlot();

    // Stored by the library's start-up; the logger itself never calls it.
    VuqReportCallback m_pfnReport = nullptr;

private:
    IVuqOutStream* OpenLine(const Vuq_LogThreadContext* context);
    // Runs body(stream, context) between the head and the end of one line,
    // when the gate admits the calling thread's line.
    template <class Body>
    void WriteGated(Body body);
    bool Admits(const Vuq_LogThreadContext* context) const;
    void RebuildPrefix(const char* suffix);
    // Installs the storage (already referenced) and returns the one it replaces.
    IVuqStorage* Install(IVuqStorage* storage, const char* suffix, int minLevel);

    IVuqStorage* m_pLogStorage = nullptr;
    Vuq_CriticalSection m_lock;
    std::string m_prefix;
    std::string m_suffix;
    std::atomic<int> m_nMinLevel{VUQ_LOG_ERROR};
    std::atomic<bool> m_bTurnOff{true};
};

// Logs "ASSERT!! [expression]" at level 60 from file:line and returns: the
// caller's own code decides what happens next.
void Vuq_Assert(const char* expression, const char* file, int line);

// "[ENTER] name (this=%p)" now and "[LEAVE] ..." at scope exit; the lines
// between are indented two more spaces.
class Vuq_TraceScope {
public:
    Vuq_TraceScope(const char* file, int line, const char* name, int level, const void* object);
    ~Vuq_TraceScope();
    Vuq_TraceScope(const Vuq_TraceScope&) = delete;
    Vuq_TraceScope& operator=(const Vuq_TraceScope&) = delete;

private:
    const char* m_name;
    const char* m_file;
    int m_line;
    const void* m_object;
    int m_level;
};

// Callers compare the level before they format.
#define VUQ_LOG(level, ...)                                                              \
    do {                                                                                 \
        if (Vuq_Log::SetLocation(__FILE__, __LINE__, (level)) >= Vuq_Log::Instance()->GetLevel()) \
            Vuq_Log::Instance()->Print(__VA_ARGS__);                                     \
    } while (0)

#define VUQ_ASSERT(expression)                                          \
    do {                                                                \
        if (!(expression)) Vuq_Assert(#expression, __FILE__, __LINE__); \
    } while (0)

#define VUQ_TRACE_API(name, object) Vuq_TraceScope vuqTraceScope_(__FILE__, __LINE__, (name), VUQ_LOG_API, (object))
