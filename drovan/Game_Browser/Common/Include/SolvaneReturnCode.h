// SolvaneReturnCode: the status every game-browser call gives.
//
// An unsigned 32-bit number; success is the bit 0x1000, so callers test
// (code & SOLVANE_RETURN_OK) and never compare for equality. The failure
// codes are kept below 0x1000 and are what ShowSolvaneErrorMessage shows.
#pragma once

#include <cstdint>

using SolvaneReturnCode = uint32_t;

// Success.
inline constexpr SolvaneReturnCode SOLVANE_RETURN_OK = 4096;

// Transport, runtime answers and reply waits.
inline constexpr SolvaneReturnCode SOLVANE_RETURN_SAMENAME = 3;        // another service holds the name
inline constexpr SolvaneReturnCode SOLVANE_RETURN_TIMEOUT = 4;         // the reply or service did not come
inline constexpr SolvaneReturnCode SOLVANE_RETURN_DUPLICATEID = 5;     // a wait is pending for that id or name
inline constexpr SolvaneReturnCode SOLVANE_RETURN_IDNOTFOUND = 6;      // no wait to release
inline constexpr SolvaneReturnCode SOLVANE_RETURN_CLOSING = 8;         // the framework is closing
inline constexpr SolvaneReturnCode SOLVANE_RETURN_NOSERVER = 256;      // no listen window
inline constexpr SolvaneReturnCode SOLVANE_RETURN_NOTEXISTEVENT = 2560;  // no wait event for that id or name

// Catalogues.
inline constexpr SolvaneReturnCode SOLVANE_RETURN_CATALOGUELOAD = 32;     // file missing, unparsable or incomplete
inline constexpr SolvaneReturnCode SOLVANE_RETURN_RETURNTOALL = 48;       // a reply required from "all"
inline constexpr SolvaneReturnCode SOLVANE_RETURN_SERVICEMESSAGE = 96;    // the service's catalogue cannot be had
inline constexpr SolvaneReturnCode SOLVANE_RETURN_UNKNOWNMESSAGE = 768;   // no such message in the catalogue

// Messages.
inline constexpr SolvaneReturnCode SOLVANE_RETURN_TYPEMISMATCH = 64;   // declared type is not the setter's
inline constexpr SolvaneReturnCode SOLVANE_RETURN_NOTFOUND = 80;       // no property of that name
inline constexpr SolvaneReturnCode SOLVANE_RETURN_NOVALUE = 113;       // the property has no value
inline constexpr SolvaneReturnCode SOLVANE_RETURN_COPYMISMATCH = 1024;  // types differ at one position
inline constexpr SolvaneReturnCode SOLVANE_RETURN_NOTIMPL = 2048;      // reserved operation

// A message record that is cut short or breaks its own lengths or sizes, or
// a stream that cannot be written.
inline constexpr SolvaneReturnCode SOLVANE_RETURN_BADSTREAM = 2304;
// A caller's buffer too small for the text asked for (it gets "").
inline constexpr SolvaneReturnCode SOLVANE_RETURN_BUFFERTOOSMALL = 3072;

inline constexpr bool SolvaneSucceeded(SolvaneReturnCode code) { return (code & SOLVANE_RETURN_OK) != 0; }
