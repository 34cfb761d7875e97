#include "VuqBase/QuorWriter.h"

#if defined(VUQ_VARIANT_TAMVEX)
uint16_t QuorWriter::Build(uint16_t command, const char* text6, const char* text7, uint32_t trid,
                           uint32_t bodyLength) {
    const bool reply = false;
#else
uint16_t QuorWriter::Build(uint16_t command, const char* text6, const char* text7, uint32_t trid,
                           uint32_t bodyLength, bool reply) {
#endif
    m_memory.Clear();
    m_transport.Reset();
    m_transport.SetField(QuorTransport::kFieldTag, kTag, -1);
    if (text6 != nullptr && text6[0] != '\0') m_transport.SetField(QuorTransport::kFieldText6, text6, -1);
    if (text7 != nullptr && text7[0] != '\0') m_transport.SetField(QuorTransport::kFieldText7, text7, -1);
    m_transport.SetTrID(trid);
    m_transport.SetPayloadSize(bodyLength);
    m_transport.SetCMMD(reply ? (command | 0x8000u) : command);
    // At most five group-1 fields of 255 bytes and one of group 2: always
    // far below the 16-bit limit.
    m_transport.WriteTransport(m_memory);
    return static_cast<uint16_t>(m_memory.GetLength());
}
