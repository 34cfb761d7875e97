// wisp::HessianMessage: the message layer of the Hessian dialect.
//
//   kind 'm' (one-way message), 'c' (call) or 'r' (reply); version 01 00
//   call:        'm' len16 method-name
//   fault reply: 'f' then pairs "code" int, ["message" string], ["detail" value]
//   others:      the values
//   'z'
//
// Writing: WriteHeader, then the values (none for a fault reply) with
// Hessian::WriteValue, then Hessian::WriteEnd; or Write, which does all three.
#pragma once

#include <string>

#include "wisp/MemoryIO.h"
#include "wisp/Variant.h"
#include "wisp/VariantList.h"

namespace wisp {

class VariantMap;

class HessianMessage {
public:
    static constexpr int KIND_MESSAGE = 0;
    static constexpr int KIND_CALL = 1;
    static constexpr int KIND_REPLY = 2;

    HessianMessage() = default;
    ~HessianMessage() = default;
    HessianMessage(const HessianMessage&) = delete;
    HessianMessage& operator=(const HessianMessage&) = delete;

    int GetKind() const { return m_nKind; }
    void SetKind(int kind) { m_nKind = kind; }
    // The method name of a call ("" when none).
    const char* GetMethod() const { return m_method.c_str(); }
    void SetMethod(const char* method) { m_method = method != nullptr ? method : ""; }

    bool IsFault() const { return m_bFault; }
    int GetFaultCode() const { return m_nFaultCode; }
    // The fault's message text, or null when the fault carries none.
    const char* GetFaultMessage() const { return m_pFaultText; }
    // The fault's detail (null when there is none).
    const Variant& GetFaultDetail() const { return m_faultDetail; }
    // Makes the message a fault reply. A null message text is left out of the
    // written pairs, as is a null detail.
    void SetFault(int code, const char* message, const Variant& detail = Variant());

    // Fault flag and code 0, no message text, no detail.
    void Reset();

    // Kind letter, version, then the call's method name or the fault's
    // pairs. False for a kind other than 0 to 2, a method name longer than a
    // 16-bit length can say, or a failed append.
    bool WriteHeader(MemoryWriter& writer) const;
    // WriteHeader, the values (none for a fault reply) and the end.
    bool Write(MemoryWriter& writer, const VariantList& values) const;

    // Resets, then reads the kind, the version (anything but 01 00 fails), a
    // call's method name or a fault reply's pairs.
    bool ReadHeader(MemoryReader& reader);
    // The next value; for a fault reply nothing is read and the result is
    // the end marker.
    bool ReadValue(MemoryReader& reader, Variant& value);
    // ReadHeader, then every value up to the end marker (not kept) appended
    // to the list. False as soon as a read fails; the list keeps what was read.
    bool Read(VariantList& list, MemoryReader& reader);

private:
    bool ReadFaultPairs(MemoryReader& reader);

    int m_nKind = KIND_MESSAGE;
    std::string m_method;
    bool m_bFault = false;
    int m_nFaultCode = 0;
    Variant m_faultMessage;
    const char* m_pFaultText = nullptr;
    Variant m_faultDetail;
};

// The bytes of a one-way message whose one value is `map`; empty when it
// cannot be written.
std::string MapMessageBody(VariantMap& map);

}  // namespace wisp
