#include "wisp/HessianMessage.h"

#include <cstring>
#include <utility>

#include "wisp/Hessian.h"
#include "wisp/VariantMap.h"

namespace wisp {

namespace {

constexpr uint8_t kVersionMajor = 0x01;
constexpr uint8_t kVersionMinor = 0x00;
constexpr char kKindLetters[] = {'m', 'c', 'r'};

bool IsText(const Variant& value, const char* text) {
    size_t length = std::strlen(text);
    return value.GetType() == Variant::TYPE_STRING && value.GetDataSize() == length &&
           std::memcmp(value.GetString(), text, length) == 0;
}

}  // namespace

void HessianMessage::SetFault(int code, const char* message, const Variant& detail) {
    // Copied before the reset: they may be this message's own fault parts.
    Variant text(message);
    Variant detailCopy(detail);
    Reset();
    m_nKind = KIND_REPLY;
    m_bFault = true;
    m_nFaultCode = code;
    m_faultMessage = std::move(text);
    m_pFaultText = m_faultMessage.GetString();
    m_faultDetail = std::move(detailCopy);
}

void HessianMessage::Reset() {
    m_bFault = false;
    m_nFaultCode = 0;
    m_faultMessage.Clear();
    m_pFaultText = nullptr;
    m_faultDetail.Clear();
}

bool HessianMessage::WriteHeader(MemoryWriter& writer) const {
    if (m_nKind < KIND_MESSAGE || m_nKind > KIND_REPLY) return false;
    const uint8_t head[3] = {static_cast<uint8_t>(kKindLetters[m_nKind]), kVersionMajor, kVersionMinor};
    if (!writer.Write(head, sizeof head)) return false;
    if (m_nKind == KIND_CALL) {
        if (m_method.size() > 0xFFFF) return false;
        return writer.WriteByte('m') && writer.WriteUInt16BE(static_cast<uint16_t>(m_method.size())) &&
               writer.Write(m_method.data(), m_method.size());
    }
    if (m_nKind == KIND_REPLY && m_bFault) {
        if (!writer.WriteByte('f') || !Hessian::WriteValue(writer, Variant("code", 0)) ||
            !Hessian::WriteValue(writer, Variant(static_cast<int32_t>(m_nFaultCode)))) {
            return false;
        }
        if (m_pFaultText != nullptr && (!Hessian::WriteValue(writer, Variant("message", 0)) ||
                                        !Hessian::WriteValue(writer, m_faultMessage))) {
            return false;
        }
        if (!m_faultDetail.IsNull() && (!Hessian::WriteValue(writer, Variant("detail", 0)) ||
                                        !Hessian::WriteValue(writer, m_faultDetail))) {
            return false;
        }
    }
    return true;
}

bool HessianMessage::Write(MemoryWriter& writer, const VariantList& values) const {
    if (!WriteHeader(writer)) return false;
    if (!(m_nKind == KIND_REPLY && m_bFault)) {
        for (const Variant& value : values) {
            if (!Hessian::WriteValue(writer, value)) return false;
        }
    }
    return Hessian::WriteEnd(writer);
}

bool HessianMessage::ReadHeader(MemoryReader& reader) {
    Reset();
    uint8_t head[3] = {};
    if (!reader.ReadExact(head, sizeof head)) return false;
    const void* letter = std::memchr(kKindLetters, head[0], sizeof kKindLetters);
    if (letter == nullptr) return false;
    m_nKind = static_cast<int>(static_cast<const char*>(letter) - kKindLetters);
    if (head[1] != kVersionMajor || head[2] != kVersionMinor) return false;

    if (m_nKind == KIND_CALL) {
        uint8_t tag = 0;
        uint16_t length = 0;
        if (!reader.ReadByte(tag) || tag != 'm' || !reader.ReadUInt16BE(length)) return false;
        const uint8_t* name = reader.Take(length);
        if (name == nullptr) return false;
        m_method.assign(reinterpret_cast<const char*>(name), length);
        return true;
    }
    m_method.clear();
    uint8_t next = 0;
    if (m_nKind == KIND_REPLY && reader.PeekAt(0, &next, 1) && next == 'f') {
        reader.Skip(1);
        m_bFault = true;
        return ReadFaultPairs(reader);
    }
    return true;
}

bool HessianMessage::ReadFaultPairs(MemoryReader& reader) {
    for (;;) {
        Variant key;
        if (!Hessian::ReadValue(reader, key)) return false;
        if (key.IsEnd()) return true;
        if (key.GetType() != Variant::TYPE_STRING) return false;
        Variant value;
        if (!Hessian::ReadValue(reader, value) || value.IsEnd()) return false;
        if (IsText(key, "code")) {
            if (value.GetType() != Variant::TYPE_INT) return false;
            m_nFaultCode = value.GetInt();
        } else if (IsText(key, "message")) {
            if (value.GetType() != Variant::TYPE_STRING) return false;
            m_faultMessage = std::move(value);
            m_pFaultText = m_faultMessage.GetString();
        } else if (IsText(key, "detail")) {
            m_faultDetail = std::move(value);
        }
    }
}

bool HessianMessage::ReadValue(MemoryReader& reader, Variant& value) {
    if (m_bFault) {
        value.Reset(Variant::TYPE_END);
        return true;
    }
    return Hessian::ReadValue(reader, value);
}

std::string MapMessageBody(VariantMap& map) {
    VariantList values;
    values.Append(Variant(map));
    HessianMessage message;
    message.SetKind(HessianMessage::KIND_MESSAGE);
    MemoryWriter writer;
    if (!message.Write(writer, values)) return std::string();
    return std::string(writer.GetData(), writer.GetLength());
}

bool HessianMessage::Read(VariantList& list, MemoryReader& reader) {
    if (!ReadHeader(reader)) return false;
    for (;;) {
        Variant& value = list.Grow();
        if (!ReadValue(reader, value)) return false;
        if (value.IsEnd()) {
            list.RemoveAt(list.GetCount() - 1);
            return true;
        }
    }
}

}  // namespace wisp
