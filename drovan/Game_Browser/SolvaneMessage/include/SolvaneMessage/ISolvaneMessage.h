// ISolvaneMessage: one game-browser message, a named record of typed
// properties whose names and types its service's catalogue fixes.
//
// Messages are made only by a catalogue manager (ISolvaneMngMessage::
// MakeMessage, DeserializeMessage) or by Clone, and destroyed by Release by
// whoever holds them last. A message borrows its definition from the manager
// that made or read it: release every message before that manager.
//
// The table keeps its 40 operations in this order; the reserved ones take
// the argument shapes of the operations seven slots further on and give
// SOLVANE_RETURN_NOTIMPL without effect. Names are zero-terminated and
// compared byte for byte. Texts are given in the caller's buffer with their
// terminating zero; a buffer too small gets "" and SOLVANE_RETURN_BUFFERTOOSMALL.
//
// Setters give OK, NOTFOUND (no such property) or TYPEMISMATCH (declared
// type differs; nothing changes). Getters give OK, NOTFOUND or NOVALUE and do
// not check the declared type; a numeric getter on a shorter value gets its
// bytes followed by zeros. Pointers from GetString and GetBinary stay valid
// until that value is replaced or the message released.
//
// A message has no lock: one thread uses it at a time.
#pragma once

#include <cstdint>

#include "SolvaneReturnCode.h"

class ISolvaneMessage {
public:
    virtual void Release() = 0;                                       // 0
    virtual SolvaneReturnCode CopyTo(ISolvaneMessage* target) = 0;    // 1
    virtual SolvaneReturnCode Clone(ISolvaneMessage** out) = 0;       // 2
    virtual SolvaneReturnCode Reserved03(char16_t* buffer, uint32_t size) = 0;
    virtual SolvaneReturnCode GetSenderService(char* buffer, uint32_t size) = 0;  // 4
    virtual SolvaneReturnCode Reserved05(char16_t* buffer, uint32_t size) = 0;
    virtual SolvaneReturnCode GetServiceName(char* buffer, uint32_t size) = 0;    // 6
    virtual SolvaneReturnCode Reserved07(char16_t* buffer, uint32_t size) = 0;
    virtual SolvaneReturnCode GetMessageName(char* buffer, uint32_t size) = 0;    // 8
    virtual SolvaneReturnCode IsReply(uint8_t* reply) = 0;                        // 9
    virtual SolvaneReturnCode SetReply() = 0;                                     // 10
    virtual SolvaneReturnCode Reserved11(const char16_t* name, int32_t value) = 0;
    virtual SolvaneReturnCode Reserved12(const char16_t* name, int32_t value) = 0;
    virtual SolvaneReturnCode Reserved13(const char16_t* name, uint32_t value) = 0;
    virtual SolvaneReturnCode Reserved14(const char16_t* name, float value) = 0;
    virtual SolvaneReturnCode Reserved15(const char16_t* name, double value) = 0;
    virtual SolvaneReturnCode Reserved16(const char16_t* name, const char16_t* value) = 0;
    virtual SolvaneReturnCode Reserved17(const char16_t* name, const void* bytes, uint32_t size) = 0;
    virtual SolvaneReturnCode SetInt(const char* name, int32_t value) = 0;        // 18: "int"
    virtual SolvaneReturnCode SetLong(const char* name, int32_t value) = 0;       // 19: "long"
    virtual SolvaneReturnCode SetDword(const char* name, uint32_t value) = 0;     // 20: "dword"
    virtual SolvaneReturnCode SetFloat(const char* name, float value) = 0;        // 21: "float"
    virtual SolvaneReturnCode SetDouble(const char* name, double value) = 0;      // 22: "double"
    virtual SolvaneReturnCode SetString(const char* name, const char* text) = 0;  // 23: "string"
    virtual SolvaneReturnCode SetBinary(const char* name, const void* bytes, uint32_t size) = 0;  // 24
    virtual int32_t GetID() = 0;                                                  // 25: the id itself
    virtual SolvaneReturnCode Reserved26(const char16_t* name, int32_t* value) = 0;
    virtual SolvaneReturnCode Reserved27(const char16_t* name, int32_t* value) = 0;
    virtual SolvaneReturnCode Reserved28(const char16_t* name, uint32_t* value) = 0;
    virtual SolvaneReturnCode Reserved29(const char16_t* name, float* value) = 0;
    virtual SolvaneReturnCode Reserved30(const char16_t* name, double* value) = 0;
    virtual SolvaneReturnCode Reserved31(const char16_t* name, const char16_t** text) = 0;
    virtual SolvaneReturnCode Reserved32(const char16_t* name, const void** bytes, uint32_t* size) = 0;
    virtual SolvaneReturnCode GetInt(const char* name, int32_t* value) = 0;       // 33
    virtual SolvaneReturnCode GetLong(const char* name, int32_t* value) = 0;      // 34
    virtual SolvaneReturnCode GetDword(const char* name, uint32_t* value) = 0;    // 35
    virtual SolvaneReturnCode GetFloat(const char* name, float* value) = 0;       // 36
    virtual SolvaneReturnCode GetDouble(const char* name, double* value) = 0;     // 37
    virtual SolvaneReturnCode GetString(const char* name, const char** text) = 0; // 38
    // The third argument is neither read nor written.
    virtual SolvaneReturnCode GetBinary(const char* name, const void** bytes, uint32_t* unused) = 0;  // 39

protected:
    // Messages end through Release, never by delete on the interface.
    ~ISolvaneMessage() = default;
};
