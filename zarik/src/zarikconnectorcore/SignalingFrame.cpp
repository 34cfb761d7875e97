#include "zarikconnectorcore/SignalingFrame.h"

#include "VuqBase/Vuq_BinaryScanner.h"
#include "VuqBase/Vuq_Log.h"

namespace ZarikSignaling {

void FrameWriter::U16(uint16_t value) {
    m_body += static_cast<char>(value >> 8);
    m_body += static_cast<char>(value & 0xFF);
}

void FrameWriter::U32(uint32_t value) {
    U16(static_cast<uint16_t>(value >> 16));
    U16(static_cast<uint16_t>(value & 0xFFFF));
}

void FrameWriter::Text8(const std::string& text) {
    const size_t length = text.size() & 0xFF;
    U8(static_cast<uint8_t>(length));
    m_body.append(text, 0, length);
}

void FrameWriter::Text16(const std::string& text) {
    const size_t length = text.size() & 0xFFFF;
    U16(static_cast<uint16_t>(length));
    m_body.append(text, 0, length);
}

std::string FrameWriter::Frame(uint16_t command) const {
    FrameWriter head;
    head.U16(command);
    head.U16(static_cast<uint16_t>(m_body.size()));
    return head.m_body + m_body;
}

bool SplitFrame(const uint8_t* data, uint32_t length, uint16_t* command, uint16_t* declared, const uint8_t** body,
                uint32_t* bodyLength) {
    if (data == nullptr || length < 4) return false;
    *command = static_cast<uint16_t>(data[0] << 8 | data[1]);
    *declared = static_cast<uint16_t>(data[2] << 8 | data[3]);
    *body = data + 4;
    *bodyLength = length - 4;
    return true;
}

ScanResult ScanTcpDirectRequest(const uint8_t* body, uint32_t length, TcpDirectRequest* request) {
    Vuq_BinaryScanner scanner;
    scanner.SetData(body, static_cast<int>(length));
    // A request shorter than its fields is refused, not passed on half read.
    try {
        scanner.ReadString16(request->ticket);
        scanner.ReadString8(request->privateIp);
        scanner.ReadString8(request->publicIp);
        request->port = scanner.ReadU16();
        request->version = scanner.GetRemaining() >= 4 ? scanner.ReadU32() : 1;
        if (request->version >= 2) request->qos = scanner.ReadU32();
        if (request->version >= 3) {
            request->inbound = scanner.ReadU8() != 0;
            const uint32_t netType = scanner.ReadU32();
            request->netType = netType <= kNetTypeUnknown ? netType : kNetTypeUnknown;
        }
        if (request->version >= 4) {
            if (scanner.GetRemaining() < 8) Vuq_Assert("pScanner->GetRemaining() >= 8", __FILE__, __LINE__);
            request->serviceKey = scanner.ReadU32();
            request->sessionType = scanner.ReadU32();
        }
        if (request->version >= 5) request->tcpSymmetric = scanner.ReadU8() != 0;
    } catch (const Vuq_BinaryScannerException& error) {
        VUQ_LOG(VUQ_LOG_ERROR, "ZARIK_REQC_TCP_DIRECT shorter than its fields, refused (%d)", error.m_nErrorCode);
        return ScanResult::kShort;
    }
    if (request->qos != 0 && request->qos != 1) return ScanResult::kBadQos;
    return ScanResult::kOk;
}

}  // namespace ZarikSignaling
