// Exports of mesilo::Logger: the registry, levels, writers and tag masks.
#include <algorithm>
#include <new>
#include <utility>

#include "Export.h"
#include "LoggerImpl.h"
#include "Text.h"

namespace mesilo::detail {

const Logger::ZxLogger* g_loggerDiag = nullptr;

namespace {

// Diagnostics print through the root logger, whose writers may fail in turn;
// a diagnostic raised while one is being printed on the same thread is dropped.
thread_local bool t_printingDiagnostic = false;

void PrintDiagnostic(const Logger::ZxLogger* diag, Logger::Level::Type level, int32_t line, const char* prefix,
                     const char* text) {
    if (diag == nullptr || diag->Handle() == nullptr || t_printingDiagnostic) return;
    if (Logger::LevelOf(diag->Handle()) < level) return;
    t_printingDiagnostic = true;
    try {
        Logger::ZxLogBuffer buffer(*diag, level, line);
        buffer << prefix << text;
    } catch (...) {
    }
    t_printingDiagnostic = false;
}

// Bound while the library loads; the first one constructed creates the root
// logger and the registry.
const DiagnosticBinding g_loggerDiagBinding(g_loggerDiag, __FILE__, u"" __FILE__);

}  // namespace

void RejectArguments(const Logger::ZxLogger* diag, int32_t line) {
    PrintDiagnostic(diag, Logger::Level::Error, line, "Invalid parameter(s)!", "");
    SetLastError(Error::kInvalidArgument);
}

void ReportUnhandled(const Logger::ZxLogger* diag, int32_t line, const char* what) {
    PrintDiagnostic(diag, Logger::Level::Except, line, "*UNHANDLED* ",
                    what != nullptr ? what : "Non-standard exception caught!");
    SetLastError(Error::kException);
}

}  // namespace mesilo::detail

namespace mesilo::Logger {

using detail::Fail;
using detail::g_loggerDiag;
using detail::RunExport;
using OrbalCore::Threading::CriticalSection;
using OrbalCore::Threading::ScopedLock;

namespace {

// An allocation failure that says where it happened.
class NamedBadAlloc : public std::bad_alloc {
public:
    explicit NamedBadAlloc(const char* text) : text_(text) {}
    const char* what() const noexcept override { return text_; }

private:
    const char* text_;
};

class LoggerRegistry {
public:
    static LoggerRegistry& Get() {
        static LoggerRegistry registry;
        return registry;
    }

    Impl* Root() const { return root_.get(); }

    Impl* Named(std::u16string name) {
        ScopedLock<CriticalSection> guard(lock_);
        auto it = named_.find(name);
        if (it == named_.end()) {
            auto logger = std::make_unique<Impl>(Level::Error, false);
            it = named_.emplace(std::move(name), std::move(logger)).first;
        }
        return it->second.get();
    }

private:
    LoggerRegistry() : root_(std::make_unique<Impl>(Level::NONE, true)) {}
    // Named loggers go first (releasing their writers, closing files), the root last.
    ~LoggerRegistry() {
        {
            ScopedLock<CriticalSection> guard(lock_);
            named_.clear();
        }
        root_.reset();
    }

    CriticalSection lock_{4000};
    std::map<std::u16string, std::unique_ptr<Impl>> named_;
    std::unique_ptr<Impl> root_;
};

uint32_t LowestSetBit(uint32_t bits) { return bits & (~bits + 1); }

std::u16string NameOf(const char* name) { return detail::PackNarrowName(name); }
std::u16string NameOf(const char16_t* name) { return std::u16string(name); }

// The first entry holding `writer`, or end.
std::deque<WriterEntry>::iterator EntryOf(Impl* logger, Writer::_THandle writer) {
    return std::find_if(logger->writers.begin(), logger->writers.end(),
                        [&](const WriterEntry& e) { return e.writer.get() == writer; });
}

std::deque<WriterEntry>::iterator EntryNamed(Impl* logger, const std::u16string& name) {
    return std::find_if(logger->writers.begin(), logger->writers.end(),
                        [&](const WriterEntry& e) { return e.name == name; });
}

template <class C>
_THandle InstanceOf(const C* name) {
    return RunExport(g_loggerDiag, __LINE__, true, _THandle{}, [&] {
        LoggerRegistry& registry = LoggerRegistry::Get();
        return name == nullptr ? registry.Root() : registry.Named(NameOf(name));
    });
}

template <class C>
bool AddWriterOf(_THandle logger, const C* name, Writer::_THandle writer, bool replace) {
    return RunExport(g_loggerDiag, __LINE__, logger != nullptr && writer != nullptr, false, [&] {
        std::u16string key = name != nullptr ? NameOf(name) : std::u16string();
        WriterRef replaced;  // released after the lock is dropped
        ExclusiveHold hold(logger->lock);
        auto it = EntryNamed(logger, key);
        if (it == logger->writers.end()) {
            if (logger->writerBitsInUse >= 32) return Fail(Error::kNoFreeBit, false);
            WriterEntry entry{std::move(key), WriterRef(writer)};
            entry.writerBit = LowestSetBit(logger->freeWriterBits);
            logger->writers.push_back(std::move(entry));
            logger->freeWriterBits &= ~logger->writers.back().writerBit;
            ++logger->writerBitsInUse;
            return true;
        }
        if (!replace) return Fail(Error::kAlreadyExists, false);
        replaced = std::exchange(it->writer, WriterRef(writer));
        return true;
    });
}

template <class C>
Writer::_THandle FindWriterOf(_THandle logger, const C* name) {
    return RunExport(g_loggerDiag, __LINE__, logger != nullptr, Writer::_THandle{}, [&]() -> Writer::_THandle {
        const std::u16string key = name != nullptr ? NameOf(name) : std::u16string();
        SharedHold hold(logger->lock);
        auto it = EntryNamed(logger, key);
        if (it == logger->writers.end()) return Fail(Error::kNotFound, Writer::_THandle{});
        OrbalCore::Threading::Interlocked::Increment(&it->writer.get()->refCount);
        return it->writer.get();
    });
}

template <class C>
uint32_t GetTagMaskOf(_THandle logger, const C* name) {
    return RunExport(g_loggerDiag, __LINE__, logger != nullptr && name != nullptr, 0u, [&] {
        std::u16string key = NameOf(name);
        ExclusiveHold hold(logger->lock);
        auto it = logger->tags.find(key);
        if (it != logger->tags.end()) return it->second;
        if (logger->tagsInUse >= 32) return Fail(Error::kNoFreeBit, 0u);
        const uint32_t bit = LowestSetBit(logger->freeTagBits);
        logger->tags.emplace(std::move(key), bit);
        logger->freeTagBits &= ~bit;
        ++logger->tagsInUse;
        return bit;
    });
}

// Runs `read` on the entry holding `writer` under the shared lock.
template <class R, class Read>
R ReadEntry(_THandle logger, Writer::_THandle writer, int32_t line, Read&& read) {
    return RunExport(g_loggerDiag, line, logger != nullptr && writer != nullptr, R{}, [&] {
        SharedHold hold(logger->lock);
        auto it = EntryOf(logger, writer);
        if (it == logger->writers.end()) return Fail(Error::kNotFound, R{});
        return static_cast<R>(read(*it));
    });
}

// Runs `change` on the entry holding `writer` under the exclusive lock.
template <class Change>
bool ChangeEntry(_THandle logger, Writer::_THandle writer, bool argumentsValid, int32_t line, Change&& change) {
    return RunExport(g_loggerDiag, line, argumentsValid && logger != nullptr && writer != nullptr, false, [&] {
        ExclusiveHold hold(logger->lock);
        auto it = EntryOf(logger, writer);
        if (it == logger->writers.end()) return Fail(Error::kNotFound, false);
        change(*it);
        return true;
    });
}

}  // namespace

WriterRef::WriterRef(Writer::_THandle handle) : handle_(handle) {
    if (handle_ != nullptr && OrbalCore::Threading::Interlocked::Increment(&handle_->refCount) == 0) {
        handle_ = nullptr;
        throw Util::RefHolderException();
    }
}

WriterRef::~WriterRef() {
    if (handle_ != nullptr) Writer::ReleaseHandle(handle_);
}

Impl::Impl(Level::Type initialLevel, bool root) : level(initialLevel) {
    Writer::_THandle console = nullptr;
    try {
        console = new Writer::ConsoleWriter;
    } catch (const std::bad_alloc&) {
        throw NamedBadAlloc(root ? "bad_alloc@Impl(Level::Type)" : "bad_alloc@Impl(void)");
    }
    WriterRef adopted(console);         // the logger's reference
    Writer::ReleaseHandle(console);     // drops the creator's
    writers.push_back(WriterEntry{std::u16string(), std::move(adopted)});
    writers.back().writerBit = 1;
    freeWriterBits &= ~1u;
    writerBitsInUse = 1;
}

Level::Type LevelOf(Impl* logger) {
    SharedHold hold(logger->lock);
    return logger->level;
}

_THandle Instance(const char* name) { return InstanceOf(name); }
_THandle Instance(const char16_t* name) { return InstanceOf(name); }

Level::Type GetLevel(_THandle logger) {
    return RunExport(g_loggerDiag, __LINE__, logger != nullptr, Level::Type{0}, [&] { return LevelOf(logger); });
}

bool SetLevel(_THandle logger, Level::Type level) {
    return RunExport(g_loggerDiag, __LINE__, logger != nullptr, false, [&] {
        ExclusiveHold hold(logger->lock);
        logger->level = level;
        return true;
    });
}

namespace {

bool ConfigOf(_THandle logger, int32_t line) {
    return RunExport(g_loggerDiag, line, logger != nullptr, false, [&] {
        // Configuration text is not supported: the call only serialises with other changes.
        ExclusiveHold hold(logger->lock);
        return false;
    });
}

}  // namespace

bool Config(_THandle logger, const char*) { return ConfigOf(logger, __LINE__); }
bool Config(_THandle logger, const char16_t*) { return ConfigOf(logger, __LINE__); }

bool AddWriter(_THandle logger, const char* name, Writer::_THandle writer, bool replace) {
    return AddWriterOf(logger, name, writer, replace);
}
bool AddWriter(_THandle logger, const char16_t* name, Writer::_THandle writer, bool replace) {
    return AddWriterOf(logger, name, writer, replace);
}

Writer::_THandle FindWriter(_THandle logger, const char* name) { return FindWriterOf(logger, name); }
Writer::_THandle FindWriter(_THandle logger, const char16_t* name) { return FindWriterOf(logger, name); }

bool RemoveWriter(_THandle logger, Writer::_THandle writer) {
    return RunExport(g_loggerDiag, __LINE__, logger != nullptr && writer != nullptr, false, [&] {
        WriterRef removed;  // released after the lock is dropped
        ExclusiveHold hold(logger->lock);
        auto it = EntryOf(logger, writer);
        if (it == logger->writers.end()) return Fail(Error::kNotFound, false);
        const uint32_t bit = it->writerBit;
        if (bit != 0 && (logger->freeWriterBits & bit) == 0) {
            logger->freeWriterBits |= bit;
            --logger->writerBitsInUse;
        }
        removed = std::move(it->writer);
        logger->writers.erase(it);
        return true;
    });
}

uint8_t GetWriterLevelMask(_THandle logger, Writer::_THandle writer) {
    return ReadEntry<uint8_t>(logger, writer, __LINE__, [](const WriterEntry& e) { return e.levelMask; });
}

bool SetWriterLevelMask(_THandle logger, Writer::_THandle writer, uint8_t mask) {
    return ChangeEntry(logger, writer, true, __LINE__, [&](WriterEntry& e) { e.levelMask = mask; });
}

uint32_t GetWriterTagMask(_THandle logger, Writer::_THandle writer) {
    return ReadEntry<uint32_t>(logger, writer, __LINE__, [](const WriterEntry& e) { return e.tagMask; });
}

bool SetWriterTagMask(_THandle logger, Writer::_THandle writer, uint32_t mask) {
    return ChangeEntry(logger, writer, true, __LINE__, [&](WriterEntry& e) { e.tagMask = mask; });
}

bool SetWriterLevel(_THandle logger, Writer::_THandle writer, Level::Type high, Level::Type low) {
    // A level bit becomes the mask of itself and every more severe level
    // (2v - 1, so 128 gives 255); 0 and 255 stay as they are.
    const auto through = [](Level::Type v) -> uint8_t { return v == 0 || v == 255 ? v : uint8_t(2 * v - 1); };
    const uint8_t h = through(high);
    const uint8_t l = through(low);
    const uint8_t mask = static_cast<uint8_t>(h - (h & l));
    return ChangeEntry(logger, writer, high >= low, __LINE__, [&](WriterEntry& e) { e.levelMask = mask; });
}

uint32_t GetTagMask(_THandle logger, const char* name) { return GetTagMaskOf(logger, name); }
uint32_t GetTagMask(_THandle logger, const char16_t* name) { return GetTagMaskOf(logger, name); }

uint32_t GetWriterMaskFromTagMask(_THandle logger, uint32_t tags) {
    return RunExport(g_loggerDiag, __LINE__, logger != nullptr, 0u, [&] {
        SharedHold hold(logger->lock);
        uint32_t mask = 0;
        for (const WriterEntry& e : logger->writers) {
            if (e.tagMask == 0 || (e.tagMask & tags) != 0) mask |= e.writerBit;
        }
        return mask;
    });
}

}  // namespace mesilo::Logger
