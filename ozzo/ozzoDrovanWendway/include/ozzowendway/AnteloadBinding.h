// The advance-patch library's sixteen exports, bound by name. The binding
// table keeps the Windows build's decorated names ("_DoAnteload@8"); the
// library exports the plain names (an '@' in an ELF name would mean a symbol
// version), so each is looked up without its '_' and "@n".
//
// Callbacks are plain functions of one argument, called on the library's
// threads: Error (int code), CompleteAnteload (int code), CompleteHashCheck
// (int, unused), DisplayMessage (const char* text), ProgressControl (int
// percent).
#pragma once

#include <string>

#include "plat/module.h"

namespace ozzo {

using AnteloadIntCallback = void (*)(int);
using AnteloadTextCallback = void (*)(const char*);

struct AnteloadApi {
    int (*DoAnteload)(const char* text, int length) = nullptr;
    int (*REGISTER_Error)(AnteloadIntCallback) = nullptr;
    int (*REGISTER_CompleteAnteload)(AnteloadIntCallback) = nullptr;
    int (*REGISTER_CompleteHashCheck)(AnteloadIntCallback) = nullptr;
    int (*REGISTER_DisplayMessage)(AnteloadTextCallback) = nullptr;
    int (*REGISTER_ProgressControl)(AnteloadIntCallback) = nullptr;
    int (*GET_DownloadRate)() = nullptr;
    int (*GET_RemainTime)() = nullptr;
    int (*GET_CompletionRate)() = nullptr;
    char* (*GET_FileName)(char* buffer, int size) = nullptr;
    int (*GET_TotalUnzipCnt)() = nullptr;
    int (*GET_CompletedUnzipCnt)() = nullptr;
    int (*GET_UnzipRemainTime)() = nullptr;
    char* (*GET_CurrentUnzipFileName)(char* buffer, int size) = nullptr;
    int (*GET_ALMode)() = nullptr;
    int (*COMMAND_StopAnteload)() = nullptr;
};

// The export name for a decorated name: "_DoAnteload@8" -> "DoAnteload".
std::string PlainExportName(const std::string& decorated);

// Binds every export of `module`; false when any but REGISTER_ProgressControl
// is missing (the library is then unusable).
bool BindAnteload(plat::Module* module, AnteloadApi* api);

}  // namespace ozzo
