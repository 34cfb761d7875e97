// The logger object and the process-wide registry of named loggers.
//
// Lock order: registry lock, then a logger's lock, then a writer's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "OrbalCore/Threading.h"
#include "WriterImpl.h"
#include "mesilo/Logger.h"

namespace mesilo::Logger {

// Holds one reference on a writer handle. Copies take a reference of their
// own (RefHolderException when the count wraps to 0); destruction releases.
class WriterRef {
public:
    WriterRef() = default;
    explicit WriterRef(Writer::_THandle handle);
    WriterRef(const WriterRef& other) : WriterRef(other.handle_) {}
    WriterRef(WriterRef&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    WriterRef& operator=(WriterRef other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~WriterRef();

    Writer::_THandle get() const { return handle_; }
    Writer::IWriter* writer() const { return handle_->writer; }

private:
    Writer::_THandle handle_ = nullptr;
};

struct WriterEntry {
    std::u16string name;
    WriterRef writer;
    uint8_t levelMask = 0xFF;
    uint32_t tagMask = 0;   // 0 accepts lines of any tags
    uint32_t writerBit = 0;  // 0 when no bit was free
};

struct Impl {
    // Attaches a console writer under the empty name (writer bit 1).
    // Throws a std::bad_alloc whose text names the constructor form when the
    // console writer cannot be made.
    explicit Impl(Level::Type initialLevel, bool root);

    OrbalCore::Threading::RWCriticalSection lock;
    Level::Type level;
    std::deque<WriterEntry> writers;
    uint32_t freeWriterBits = 0xFFFFFFFF;
    int32_t writerBitsInUse = 0;
    std::map<std::u16string, uint32_t> tags;
    uint32_t freeTagBits = 0xFFFFFFFF;
    int32_t tagsInUse = 0;
};

// Threshold without the export convention (for the library's own diagnostics).
Level::Type LevelOf(Impl* logger);

// Scoped holds of a logger's reader/writer lock.
template <void (OrbalCore::Threading::RWCriticalSection::*Take)(),
          void (OrbalCore::Threading::RWCriticalSection::*Give)()>
class RWHold {
public:
    explicit RWHold(OrbalCore::Threading::RWCriticalSection& lock) : lock_(lock) { (lock_.*Take)(); }
    ~RWHold() { (lock_.*Give)(); }
    RWHold(const RWHold&) = delete;
    RWHold& operator=(const RWHold&) = delete;

private:
    OrbalCore::Threading::RWCriticalSection& lock_;
};

using SharedHold = RWHold<&OrbalCore::Threading::RWCriticalSection::ReadLock,
                          &OrbalCore::Threading::RWCriticalSection::ReadUnlock>;
using ExclusiveHold = RWHold<&OrbalCore::Threading::RWCriticalSection::WriteLock,
                             &OrbalCore::Threading::RWCriticalSection::WriteUnlock>;

}  // namespace mesilo::Logger
