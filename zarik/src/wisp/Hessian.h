// The Hessian dialect of the P2P servers: how a wisp::Variant is written to
// and read from bytes. Integers are big-endian.
//
//   null 'N'   bool 'T' / 'F'   char 'C' b   int 'I' b4   long 'L' b8
//   double 'D' b8 (IEEE 754)    date 'd' b8 (ms since 1970 UTC)
//   string 's' len16 bytes ... 'S' len16 bytes   (chunks of 32,768 bytes)
//   binary 'b' len16 bytes ... 'B' len16 bytes
//   list   'V' ['l' count32] values 'z'     map 'M' (key value)* 'z'
//   table  'Z' 'V' 'l' n32 ('S' name 't' type-name)*n 'z'
//              'V' ['l' rows32] ('V' cells 'z')* 'z' 'z'
//   'z' alone reads as the end marker (Variant::TYPE_END).
//
// Texts travel as the bytes they are (no character-set conversion). Readers
// never read past the input and allocate only for bytes that are present.
#pragma once

#include <cstddef>

#include "wisp/MemoryIO.h"
#include "wisp/Variant.h"

namespace wisp::Hessian {

// A string or binary longer than this is cut into chunks of this size.
inline constexpr size_t kChunkSize = 32768;
// Containers (lists, maps, tables) nested deeper than this are refused on
// reading, so a crafted message cannot exhaust the stack.
inline constexpr int kMaxDepth = 64;

// Appends the value. False for a type that cannot be written (big integers,
// the end marker and the names without storage), a table column name longer
// than kChunkSize, or a failed append; the writer may then hold part of it.
bool WriteValue(MemoryWriter& writer, const Variant& value);
// Appends 'z'.
bool WriteEnd(MemoryWriter& writer);

// Reads one value into the variant ('z' gives the end marker). False on an
// unknown tag, a short input (the Windows last error is then
// ERROR_BROKEN_PIPE), a malformed container or too deep a nesting; what was
// read so far stays in the variant.
bool ReadValue(MemoryReader& reader, Variant& value);

}  // namespace wisp::Hessian
