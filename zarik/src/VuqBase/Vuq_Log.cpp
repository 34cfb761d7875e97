#include "VuqBase/Vuq_Log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "VuqBase/Vuq_Error.h"
#include "VuqBase/Vuq_LogStorage.h"
#include "plat/paths.h"
#include "plat/thread.h"

namespace {

// The build of the download engine carries the layer with its log off for good.
#if defined(VUQ_LOG_ALWAYS_OFF)
constexpr bool kLogCompiledIn = false;
#else
constexpr bool kLogCompiledIn = true;
#endif

constexpr int kSharingViolation = 32;  // the file is in use by another process
constexpr int kOpenAttempts = 5;

std::atomic<Vuq_Log*> g_instance{nullptr};
bool g_instanceIsOwn = false;
std::mutex g_instanceMutex;

// The per-thread context slot: while it is not allocated, a static per-thread
// context serves; once allocated, each thread's context is on the heap.
std::atomic<bool> g_contextSlot{false};
thread_local Vuq_LogThreadContext* t_context = nullptr;
thread_local Vuq_LogThreadContext t_staticContext = {{0}, 0, VUQ_LOG_TRACE, 0};

struct LocalTime {
    int month, day, hour, minute, second, millisecond;
};

LocalTime Now() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return {parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(ms)};
}

const char* LevelTag(int level) {
    switch (level) {
    case VUQ_LOG_TRACE: return "     ";
    case VUQ_LOG_API: return "__API";
    case VUQ_LOG_INFO: return "_INFO";
    case VUQ_LOG_WARN: return "_WARN";
    case VUQ_LOG_ERROR: return "ERROR";
    case VUQ_LOG_FATAL: return "FATAL";
    default: return "_____";
    }
}

// The source file's own name: after its last separator, whole when it has none.
const char* BaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != 0; ++p) {
        if (*p == '\\' || *p == '/') base = p + 1;
    }
    return base;
}

Vuq_LogThreadContext* NewContext() {
    auto* context = static_cast<Vuq_LogThreadContext*>(std::calloc(1, sizeof(Vuq_LogThreadContext)));
    if (context == nullptr) return nullptr;
    context->level = VUQ_LOG_TRACE;
    Vuq_ArmThreadExit();
    return context;
}

std::string Format(const char* format, va_list args) {
    char text[4096];
    int n = std::vsnprintf(text, sizeof(text), format, args);
    if (n < 0) return std::string();
    return std::string(text, static_cast<size_t>(n < static_cast<int>(sizeof(text)) ? n : sizeof(text) - 1));
}

}  // namespace

// ---- instance ----

Vuq_Log* Vuq_Log::Instance() {
    Vuq_Log* log = g_instance.load(std::memory_order_acquire);
    if (log != nullptr) return log;
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    log = g_instance.load();
    if (log == nullptr) {
        log = new Vuq_Log();
        g_instanceIsOwn = true;
        g_instance.store(log, std::memory_order_release);
    }
    return log;
}

bool Vuq_Log::SetInstance(Vuq_Log* log) {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (g_instance.load() != nullptr || log == nullptr) return false;
    g_instanceIsOwn = false;
    g_instance.store(log, std::memory_order_release);
    return true;
}

void Vuq_Log::DestroyInstance() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    Vuq_Log* log = g_instance.exchange(nullptr);
    if (log != nullptr && g_instanceIsOwn) delete log;
    g_instanceIsOwn = false;
}

// ---- storage control ----

Vuq_Log::Vuq_Log() = default;

Vuq_Log::~Vuq_Log() {
    IVuqStorage* storage;
    {
        Vuq_AutoLock lock(m_lock);
        storage = m_pLogStorage;
        m_pLogStorage = nullptr;
    }
    if (storage != nullptr) {
        storage->Close();
        storage->Release();
    }
}

void Vuq_Log::RebuildPrefix(const char* suffix) {
    std::string path = plat::ProgramPath().string();
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return;  // keeps the previous prefix
    std::string name = path.substr(slash + 1);
    size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot != 0) name.resize(dot);
    // Under the state root, never beside the program: program folders are
    // not the user's to write, and tests keep their logs inside their root.
    m_prefix = (plat::StateRoot() / "log" / name).string() + (suffix != nullptr ? suffix : "");
}

IVuqStorage* Vuq_Log::Install(IVuqStorage* storage, const char* suffix, int minLevel) {
    Vuq_AutoLock lock(m_lock);
    RebuildPrefix(suffix);
    IVuqStorage* old = m_pLogStorage;
    m_pLogStorage = storage;
    m_nMinLevel.store(minLevel);
    m_bTurnOff.store(false);
    return old;
}

namespace {
// An old storage is closed, not only released, so none of its files stays
// open behind the new one.
void Retire(IVuqStorage* storage) {
    if (storage == nullptr) return;
    storage->Close();
    storage->Release();
}
}  // namespace

bool Vuq_Log::SetFileStorage(const char* suffix, bool perLine, int minLevel) {
    if (!kLogCompiledIn) return false;
    Retire(Install(new Vuq_FileStorage(perLine), suffix, minLevel));
    return true;
}

bool Vuq_Log::SetStdoutStorage(int minLevel) {
    if (!kLogCompiledIn) return false;
    Retire(Install(new Vuq_StdoutStorage(), "", minLevel));
    return true;
}

bool Vuq_Log::SetStorage(IVuqStorage* storage, const char* suffix, int minLevel) {
    if (!kLogCompiledIn || storage == nullptr) return false;
    storage->AddRef();
    Retire(Install(storage, suffix, minLevel));
    return true;
}

void Vuq_Log::CloseStorage() {
    IVuqStorage* old;
    {
        Vuq_AutoLock lock(m_lock);
        m_bTurnOff.store(true);
        old = m_pLogStorage;
        m_pLogStorage = nullptr;
    }
    Retire(old);
}

void Vuq_Log::SetLevel(int minLevel) { m_nMinLevel.store(minLevel); }

std::string Vuq_Log::GetFilePrefix() {
    Vuq_AutoLock lock(m_lock);
    return m_prefix;
}

std::string Vuq_Log::MakeFileName(const std::string& prefix, int month, int day, int hour, const std::string& suffix) {
    char text[64];
    std::snprintf(text, sizeof(text), "_%02d%02d_%02d%d0", month, day, hour, 0);
    return prefix + text + suffix + ".log";
}

// ---- writing ----

bool Vuq_Log::Admits(const Vuq_LogThreadContext* context) const {
    if (!kLogCompiledIn || m_bTurnOff.load(std::memory_order_relaxed)) return false;
    return context != nullptr && context->level >= GetLevel();
}

IVuqOutStream* Vuq_Log::OpenLine(const Vuq_LogThreadContext* context) {
    LocalTime now = Now();
    IVuqOutStream* stream = nullptr;
    int error = 0;
    {
        Vuq_AutoLock lock(m_lock);
        if (m_bTurnOff.load() || m_pLogStorage == nullptr) return nullptr;
        for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
            std::string name = MakeFileName(m_prefix, now.month, now.day, now.hour, m_suffix);
            stream = m_pLogStorage->OpenStream(name.c_str(), 0, 0);
            if (stream != nullptr) break;
            error = m_pLogStorage->GetLastError();
            if (error != kSharingViolation) break;
            // Another process holds the file: move to a suffix of our own.
            char suffix[16];
            std::snprintf(suffix, sizeof(suffix), "_%d", attempt);
            m_suffix = suffix;
        }
    }
    if (stream == nullptr) {
        std::fprintf(stderr, "error : log open, code=%d", error);
        return nullptr;
    }
    stream->Begin(context->level);
    stream->Printf("[%-30s:%5d] [%02d:%02d %02d:%03d] %s [%4u] ", BaseName(context->file), context->line, now.hour, now.minute,
                   now.second, now.millisecond, LevelTag(context->level), plat::CurrentThreadId());
    return stream;
}

void Vuq_Log::Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VPrint(format, args);
    va_end(args);
}

template <class Body>
void Vuq_Log::WriteGated(Body body) {
    Vuq_LogThreadContext* context = GetThreadContext();
    if (!Admits(context)) return;
    IVuqOutStream* stream = OpenLine(context);
    if (stream == nullptr) return;
    body(stream, context);
    stream->End();
    stream->Release();
}

void Vuq_Log::VPrint(const char* format, va_list args) {
    WriteGated([&](IVuqOutStream* stream, const Vuq_LogThreadContext* context) {
        for (int i = 0; i < context->indent; ++i) stream->Write(" ", 1);
        stream->VPrintf(format, args);
        stream->Write("\n", 1);
    });
}

void Vuq_Log::HexDump(const void* data, int length) {
    WriteGated([&](IVuqOutStream* stream, const Vuq_LogThreadContext*) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        if (length < 0 || bytes == nullptr) length = 0;
        stream->Printf("\n[START] ====================== binary hex dump [%p:%d] =====================\n", data, length);
        int rows = (length + 15) / 16;
        for (int row = 0; row < rows; ++row) {
            char text[17] = {};
            int count = length - row * 16 < 16 ? length - row * 16 : 16;
            stream->Printf("%3d       ", row + 1);
            for (int i = 0; i < 16; ++i) {
                if (i >= count) {
                    stream->Write("   ", 3);
                    continue;
                }
                unsigned char byte = bytes[row * 16 + i];
                stream->Printf("%02x ", byte);
                // High bytes, line ends and tabs show as '.'; so does a zero,
                // which would otherwise end the text column early.
                bool shown = byte != 0 && byte < 0x80 && byte != 0x0A && byte != 0x0D && byte != 0x09;
                text[i] = shown ? static_cast<char>(byte) : '.';
            }
            stream->Printf("        %s\n", text);
        }
        stream->Printf("[END] ======================== binary hex dump [%p:%d] =========================\n\n", data, length);
    });
}

void Vuq_Log::PrintRaw(const char* text, int length) {
    WriteGated([&](IVuqOutStream* stream, const Vuq_LogThreadContext*) {
        stream->Write(text, length);
        stream->Write("\n", 1);
    });
}

void Vuq_Log::AppendDetailLine(Vuq_DetailRecord* record, const char* format, ...) {
    if (record == nullptr) return;
    LocalTime now = Now();
    char head[64];
    std::snprintf(head, sizeof(head), "[%6d] [%02d:%02d %02d:%03d] [%4d] ", record->line, now.hour, now.minute, now.second,
                  now.millisecond, static_cast<int>(plat::CurrentThreadId()));
    va_list args;
    va_start(args, format);
    std::string message = Format(format, args);
    va_end(args);
    record->text += head;
    record->text += message;
    record->text += "\n";
}

// ---- thread context ----

int Vuq_Log::SetLocation(const char* file, int line, int level) {
    Vuq_LogThreadContext* context = GetThreadContext();
    if (context == nullptr) return 0;
    if (file == nullptr) file = "";
    std::strncpy(context->file, file, sizeof(context->file) - 1);
    context->file[sizeof(context->file) - 1] = 0;
    context->line = line;
    context->level = level;
    return level;
}

Vuq_LogThreadContext* Vuq_Log::GetThreadContext() {
    if (!g_contextSlot.load(std::memory_order_acquire)) return &t_staticContext;
    if (t_context == nullptr) t_context = NewContext();
    return t_context;
}

bool Vuq_Log::AllocThreadContextSlot() {
    g_contextSlot.store(true);
    return AttachThreadContext();
}

bool Vuq_Log::AttachThreadContext() {
    if (!g_contextSlot.load()) return false;
    if (t_context == nullptr) t_context = NewContext();
    return t_context != nullptr;
}

void Vuq_Log::DetachThreadContext() {
    std::free(t_context);
    t_context = nullptr;
}

void Vuq_Log::FreeThreadContextSlot() {
    DetachThreadContext();
    g_contextSlot.store(false);
}

// ---- assertions and trace scopes ----

void Vuq_Assert(const char* expression, const char* file, int line) {
    Vuq_Log::SetLocation(file, line, VUQ_LOG_FATAL);
    Vuq_Log::Instance()->Print("ASSERT!! [%s]", expression);
}

Vuq_TraceScope::Vuq_TraceScope(const char* file, int line, const char* name, int level, const void* object)
    : m_name(name), m_file(file), m_line(line), m_object(object), m_level(level) {
    Vuq_Log::SetLocation(m_file, m_line, m_level);
    Vuq_Log::Instance()->Print("[ENTER] %s (this=%p)", m_name, m_object);
    if (Vuq_LogThreadContext* context = Vuq_Log::GetThreadContext()) context->indent += 2;
}

Vuq_TraceScope::~Vuq_TraceScope() {
    Vuq_Log::SetLocation(m_file, m_line, m_level);
    if (Vuq_LogThreadContext* context = Vuq_Log::GetThreadContext()) context->indent -= 2;
    Vuq_Log::Instance()->Print("[LEAVE] %s (this=%p)", m_name, m_object);
}
