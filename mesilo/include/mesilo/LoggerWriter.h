// mesilo::Logger::Writer: reference-counted writer handles.
//
// Subtypes: -1 console writer, -2 file writer, any positive value a writer
// supplied by the caller (an IWriter the library wraps and hands back).
// A handle starts with one reference (the creator's); each logger that
// attaches it holds one more. When the last reference goes, the wrapped
// writer's Destroy is called and the handle is freed (for the library's own
// writers this closes their file).
#pragma once

#include <cstdint>

#include "mesilo/Logger.h"

namespace mesilo::Logger::Writer {

// What a caller implements to receive lines. Write may be called from several
// threads at once (prints share the logger's lock), so an implementation
// serialises itself, and it must not print to or change the logger calling it.
class IWriter {
public:
    // Called once, when the last reference to the wrapping handle goes.
    virtual void Destroy() = 0;
    // `time` is seconds since 1970; `file`, `head` and `text` may be null.
    // Write the head, then the text, and add nothing.
    virtual bool Write(int64_t time, Level::Type level, const char* file, int32_t line, const char* head,
                       const char* text) = 0;
    virtual bool Write(int64_t time, Level::Type level, const char16_t* file, int32_t line,
                       const char16_t* head, const char16_t* text) = 0;

protected:
    ~IWriter() = default;
};

inline constexpr int32_t kConsole = -1;
inline constexpr int32_t kFile = -2;

// -1: console writer; -2: file writer without a file; other negatives: null
// with last error 0; 0 or more: 0x1103.
_THandle Create(int32_t subtype);
// Wraps the caller's writer (subtype > 0). The library never frees it.
_THandle Create(int32_t subtype, IWriter* writer);

// New reference count, or -1 for a null handle.
int32_t AddRef(_THandle writer);
int32_t Release(_THandle writer);

int32_t GetSubtype(_THandle writer);

namespace Console {
// Makes a locale from `name` and sets it on the standard console streams
// ("bad locale name" gives 0x1110). Not a console writer: 0x110e.
bool SetLocale(_THandle writer, const char* name);
// Lines of this level or more severe go to standard error, the rest to
// standard output (initially Error).
bool SetCErrLevel(_THandle writer, Level::Type level);
}  // namespace Console

namespace File {
// The locale for the next OpenFile. Not a file writer: 0x110e.
bool SetLocale(_THandle writer, const char* name);
// Opens `path` for appending (created when missing) and makes it the
// writer's file; lines are flushed one by one. The path already open: 0x1205;
// cannot open: 0x120f; either way the current file stays in use. Narrow
// paths are UTF-8; a wide path that is not valid UTF-16 gives 0x1204.
bool OpenFile(_THandle writer, const char* path);
bool OpenFile(_THandle writer, const char16_t* path);
}  // namespace File

}  // namespace mesilo::Logger::Writer
