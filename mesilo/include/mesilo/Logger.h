// mesilo::Logger: named loggers with a level threshold and an ordered list of
// writers, each writer with its own level mask, tag mask and writer bit.
//
// Names (loggers, writers, tags) are kept as strings of 16-bit units. A wide
// name is taken unit for unit; a narrow name is packed two bytes per unit
// (first byte low), so "ab" and u"ab" name different things, while the same
// narrow name always meets itself.
//
// Logger handles live for the whole process: callers never destroy them, and
// the same name always yields the same handle. The null name is the root
// logger (threshold NONE); named loggers start at Error. Each logger starts
// with a console writer under the empty name (writer bit 1).
//
// Every function sets the last error (mesilo::GetLastError): 0 on success,
// 0x1103 for a rejected argument, otherwise the code listed with it. No
// exception leaves a function: one caught inside gives 0x1110.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mesilo/Errors.h"

namespace mesilo::Logger {

namespace Level {
// One bit per level; a smaller value is more severe.
using Type = uint8_t;
inline constexpr Type NONE = 0;
inline constexpr Type Fatal = 1;
inline constexpr Type Except = 2;
inline constexpr Type Error = 4;
inline constexpr Type Warn = 8;
inline constexpr Type Info = 16;
inline constexpr Type Debug = 32;
inline constexpr Type Detail = 64;
inline constexpr Type Trace = 128;
}  // namespace Level

struct Impl;
using _THandle = Impl*;

namespace Writer {
class Impl;
using _THandle = Impl*;
}  // namespace Writer

// The logger of that name, created on first use; null name: the root logger.
_THandle Instance(const char* name);
_THandle Instance(const char16_t* name);
inline _THandle Instance(std::nullptr_t) { return Instance(static_cast<const char*>(nullptr)); }

// Threshold: a line of level L passes when L <= threshold (0 passes nothing).
Level::Type GetLevel(_THandle logger);
bool SetLevel(_THandle logger, Level::Type level);

// Not implemented: always false with last error 0 for a valid handle.
bool Config(_THandle logger, const char* text);
bool Config(_THandle logger, const char16_t* text);

// Attaches `writer` under `name` with level mask 0xFF, tag mask 0 and the
// lowest free writer bit (0x110a when 32 writers are attached). An existing
// name: with `replace` only the writer is exchanged (name, masks and bit
// stay); without it 0x1205. The logger takes its own reference; the caller
// keeps its own.
bool AddWriter(_THandle logger, const char* name, Writer::_THandle writer, bool replace);
bool AddWriter(_THandle logger, const char16_t* name, Writer::_THandle writer, bool replace);

// The writer attached under `name`, with one reference added for the caller
// (release it with Writer::Release). None: 0x1107, null.
Writer::_THandle FindWriter(_THandle logger, const char* name);
Writer::_THandle FindWriter(_THandle logger, const char16_t* name);

// Detaches the first entry holding `writer` and frees its writer bit. 0x1107 when absent.
bool RemoveWriter(_THandle logger, Writer::_THandle writer);

// Per-writer masks (0x1107 when the writer is not attached). A line reaches a
// writer when (level & level mask) != 0 and the tag mask is 0 or shares a bit
// with the line's tags.
uint8_t GetWriterLevelMask(_THandle logger, Writer::_THandle writer);
bool SetWriterLevelMask(_THandle logger, Writer::_THandle writer, uint8_t mask);
uint32_t GetWriterTagMask(_THandle logger, Writer::_THandle writer);
bool SetWriterTagMask(_THandle logger, Writer::_THandle writer, uint32_t mask);

// Level mask of the levels more verbose than `low` up to and including `high`
// (high 16, low 4 gives Warn|Info = 24). high < low: 0x1103.
bool SetWriterLevel(_THandle logger, Writer::_THandle writer, Level::Type high, Level::Type low);

// The tag bit of `name` on this logger, given on first use (1, 2, 4, ...).
// Tags are never freed; a 33rd new name gives 0 with 0x110a.
uint32_t GetTagMask(_THandle logger, const char* name);
uint32_t GetTagMask(_THandle logger, const char16_t* name);

// OR of the writer bits of every writer whose tag mask is 0 or meets `tags`.
uint32_t GetWriterMaskFromTagMask(_THandle logger, uint32_t tags);

// Print operations. Each builds the head "[MM/DD hh:mm:ss Level ] file:line - "
// (file left out when null, ":line" when line > 0), then hands time, level,
// file, line, head and text to every writer that receives the line. A line
// ends with a newline only when the text does. True when the threshold drops
// the line or every receiving writer succeeded; every receiving writer is
// called even after one has failed.
bool Print(_THandle logger, Level::Type level, const char* file, int32_t line, const char* text);
bool Print(_THandle logger, Level::Type level, const char16_t* file, int32_t line, const char16_t* text);
// Also requires the writer's tag mask to be 0 or to meet `tags`.
bool PrintTagged(_THandle logger, Level::Type level, uint32_t tags, const char* file, int32_t line,
                 const char* text);
bool PrintTagged(_THandle logger, Level::Type level, uint32_t tags, const char16_t* file, int32_t line,
                 const char16_t* text);
// Only writers whose writer bit is in `writerMask`.
bool PrintToWriter(_THandle logger, Level::Type level, uint32_t writerMask, const char* file, int32_t line,
                   const char* text);
bool PrintToWriter(_THandle logger, Level::Type level, uint32_t writerMask, const char16_t* file,
                   int32_t line, const char16_t* text);

// printf-style forms; the text is cut to 511 characters. In the wide forms
// %s, %ls and %c take 16-bit text, %hs, %S and %hc narrow text.
bool Printf(_THandle logger, Level::Type level, const char* file, int32_t line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
bool Printf(_THandle logger, Level::Type level, const char16_t* file, int32_t line, const char16_t* format,
            ...);
bool PrintfTagged(_THandle logger, Level::Type level, uint32_t tags, const char* file, int32_t line,
                  const char* format, ...) __attribute__((format(printf, 6, 7)));
bool PrintfTagged(_THandle logger, Level::Type level, uint32_t tags, const char16_t* file, int32_t line,
                  const char16_t* format, ...);
bool PrintfToWriter(_THandle logger, Level::Type level, uint32_t writerMask, const char* file, int32_t line,
                    const char* format, ...) __attribute__((format(printf, 6, 7)));
bool PrintfToWriter(_THandle logger, Level::Type level, uint32_t writerMask, const char16_t* file,
                    int32_t line, const char16_t* format, ...);

}  // namespace mesilo::Logger
