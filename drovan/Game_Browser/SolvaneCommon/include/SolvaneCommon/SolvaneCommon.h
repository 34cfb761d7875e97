// SolvaneCommon: the few services every game-browser program and library
// shares.
//
// Settings live under HKEY_CURRENT_USER "Software\PelDrovan\Solvane" (string
// values "loglevel", "logfilepath", "language"). Status texts come from
// tables compiled into this library, one per language, keyed by status code;
// a code without a text gives "". No function keeps state between calls and
// none takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "SolvaneReturnCode.h"

// The languages the texts exist in; the number is what the registry's
// "language" text maps to.
enum LANG_SUPPORTED : int32_t {
    LANG_ENGLISH = 0,  // "en"
    LANG_SPANISH = 1,  // "es"
    LANG_GERMAN = 2,   // "de"
};

// Registry key and values of the settings.
inline constexpr const char* kSolvaneSettingsKey = "Software\\PelDrovan\\Solvane";
// Caption of the box ShowSolvaneErrorMessage shows.
inline constexpr const char* kSolvaneErrorCaption = "ozzo DIVUVEZ";

// Configures the mesilo logger `name` from "loglevel" ("fatal" 1, "except" 2,
// "error" 4, "warn" 8, "info" 16, "fine" 64, "trace" 128; anything else or
// nothing switches it off and opens no file). A level opens a new file
// "<logfilepath>\<yyyymmddhhmmss><name>.log", or "C:\<time><name>.log"
// without "logfilepath"; when that cannot be opened,
// "<temp>\drovan\solvane\<name>.log". "logfilepath" is a drive path (a page
// may write the value): a relative one, one that climbs above its drive or
// names a host folder is refused, said in the log, and the temporary
// folder's file is used.
void SetLogFromRegistry(const char* name);

// The user's language (0 when "language" is unset or not "en", "es", "de").
LANG_SUPPORTED GetLanguageCode();
// "en", "es" or "de" for GetLanguageCode().
const char* GetLanguageString();
// Stores "en", "es" or "de" (exactly, case counts) as "language": 1; any
// other text, or a key that cannot be opened or made: 0.
int SetLanguageCode(const char* language);

// Copies the text of `code` in the language into the buffer. The language
// by text: "en", "es", "de", anything else (or null) English. A text longer
// than the buffer is cut at a character boundary; the buffer always ends
// with a zero (nothing is written when size is 0).
void ReturnErrorString(char* buffer, size_t size, SolvaneReturnCode code, const char* language);
void ReturnErrorString(char* buffer, size_t size, SolvaneReturnCode code, LANG_SUPPORTED language);

// Shows the text of `code` in the user's language in a box without owner
// (caption "ozzo DIVUVEZ", information icon); returns when it is closed.
void ShowSolvaneErrorMessage(SolvaneReturnCode code);

// Formats like printf and writes the text to the debug output (standard error).
void DbgOutput(const char* format, ...) __attribute__((format(printf, 1, 2)));
