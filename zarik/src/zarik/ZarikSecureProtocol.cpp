#include "zarik/ZarikSecureProtocol.h"

#include "VuqBase/QuorReader.h"
#include "VuqBase/QuorWriter.h"
#include "wisp/Hessian.h"
#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"

namespace ZarikSecure {
namespace {

const char* const kErrorTexts[] = {
    "Fail to request CryptLib( null object )",
    "Fail to generate/encrypt session key",
    "Invalid Negotation Packet in secure session",
    "Different from Target crypt Lib",
    "Fail to extract session key",
    "Session closed in negotation",
    "Return error at crypt module (%s)",
    "SecureConnection Timeout!",
};

// The body: the header of a fresh one-way message, one map, the end.
std::vector<uint8_t> BuildMessage(uint16_t command, wisp::VariantMap& map) {
    wisp::MemoryWriter body;
    wisp::HessianMessage message;
    if (!message.WriteHeader(body) || !wisp::Hessian::WriteValue(body, wisp::Variant(map)) ||
        !wisp::Hessian::WriteEnd(body))
        return {};
    QuorWriter header;
    header.Build(command, nullptr, nullptr, 0, static_cast<uint32_t>(body.GetLength()), false);
    std::vector<uint8_t> packet;
    packet.reserve(header.GetLength() + body.GetLength());
    packet.insert(packet.end(), header.GetData(), header.GetData() + header.GetLength());
    packet.insert(packet.end(), body.GetData(), body.GetData() + body.GetLength());
    return packet;
}

wisp::Variant Key(const char* name) { return wisp::Variant(name, 0); }

void PutVersion(wisp::VariantMap& map) {
    wisp::Variant version;
    version.SetChar(kProtocolVersion);
    map.Insert(Key("ProtocolVersion"), version);
}

void PutInt(wisp::VariantMap& map, const char* name, int32_t value) { map.Insert(Key(name), wisp::Variant(value)); }

// A string or binary of explicit length; null bytes give null.
void PutBytes(wisp::VariantMap& map, const char* name, uint8_t type, const void* bytes, uint16_t length) {
    wisp::Variant value;
    if (bytes != nullptr) {
        if (type == wisp::Variant::TYPE_STRING)
            value.SetStringRef(static_cast<const char*>(bytes), length);
        else
            value.SetBytes(bytes, length, 0);
    }
    map.Insert(Key(name), value);
}

const wisp::Variant* Find(const wisp::Variant& map, const char* name, uint8_t type) {
    const wisp::VariantMap* entries = map.GetMap();
    if (entries == nullptr) return nullptr;
    const wisp::Variant* value = entries->Find(Key(name));
    return value != nullptr && value->GetType() == type ? value : nullptr;
}

bool ReadVersion(const wisp::Variant& map, int* version, const char** badKey) {
    const wisp::Variant* value = Find(map, "ProtocolVersion", wisp::Variant::TYPE_CHAR);
    if (value == nullptr) {
        *badKey = "ProtocolVersion";
        return false;
    }
    *version = value->GetChar();
    if (*version < 1) {
        *badKey = "ProtocolVersion";
        return false;
    }
    return true;
}

bool ReadInt(const wisp::Variant& map, const char* name, int* out, const char** badKey) {
    const wisp::Variant* value = Find(map, name, wisp::Variant::TYPE_INT);
    if (value == nullptr) {
        *badKey = name;
        return false;
    }
    *out = value->GetInt();
    return true;
}

template <class Out>
bool ReadBytes(const wisp::Variant& map, const char* name, uint8_t type, Out* out, const char** badKey) {
    const wisp::Variant* value = Find(map, name, type);
    if (value == nullptr) {
        *badKey = name;
        return false;
    }
    const char* data = value->GetString();
    const uint32_t length = value->GetDataSize();
    if (data != nullptr) out->assign(data, data + length);
    return true;
}

}  // namespace

const char* ErrorText(int code) {
    if (code >= 201 && code <= 208) return kErrorTexts[code - 201];
    return "Unknown secure session error";
}

std::vector<uint8_t> BuildNegotiation(const char* libDesc, uint16_t libDescLength, const uint8_t* publicKey,
                                      uint16_t publicKeyLength, const uint8_t* nonce, uint16_t nonceLength) {
    wisp::VariantMap map;
    PutVersion(map);
    PutBytes(map, "CryptLibDesc", wisp::Variant::TYPE_STRING, libDesc, libDescLength);
    PutBytes(map, "PublicKey", wisp::Variant::TYPE_STRING, publicKey, publicKeyLength);
    if (nonce != nullptr) PutBytes(map, "ConnectorNonce", wisp::Variant::TYPE_BINARY, nonce, nonceLength);
    return BuildMessage(kCmdNegotiation, map);
}

std::vector<uint8_t> BuildNegotiationResFailure(int resultCode) {
    wisp::VariantMap map;
    PutVersion(map);
    PutInt(map, "ResultCode", resultCode);
    return BuildMessage(kCmdNegotiationRes, map);
}

std::vector<uint8_t> BuildNegotiationRes(uint16_t sessionKeyLength, const uint8_t* encryptedKey,
                                         uint16_t encryptedKeyLength, const uint8_t* signature,
                                         uint16_t signatureLength) {
    wisp::VariantMap map;
    PutVersion(map);
    PutInt(map, "ResultCode", 0);
    PutInt(map, "SessionKeyLength", sessionKeyLength);
    PutBytes(map, "EncryptedSessionKey", wisp::Variant::TYPE_BINARY, encryptedKey, encryptedKeyLength);
    PutBytes(map, "Signature", wisp::Variant::TYPE_BINARY, signature, signatureLength);
    return BuildMessage(kCmdNegotiationRes, map);
}

std::vector<uint8_t> BuildCreatedSession(bool result) {
    wisp::VariantMap map;
    PutVersion(map);
    map.Insert(Key("ResultCode"), wisp::Variant(result));
    return BuildMessage(kCmdCreatedSession, map);
}

ParseResult ParsePacket(const uint8_t* bytes, size_t length, Packet* packet, int* transportError) {
    QuorReader reader;
    const int header = reader.Parse(bytes, length);
    *transportError = header;
    if (header == QuorReader::kIncomplete) return ParseResult::kIncomplete;
    if (header < 0) return ParseResult::kTransportError;
    // Our messages always count their body; a chunked one is not ours.
    size_t fieldLength = 0;
    if (reader.GetField(1, QuorTransport::kFieldPayloadSize, &fieldLength) == nullptr || fieldLength != 4)
        return ParseResult::kPayloadError;
    const size_t bodyLength = reader.GetPayloadSize();
    if (static_cast<size_t>(header) + bodyLength > length) return ParseResult::kIncomplete;
    packet->command = reader.GetCmmd();
    packet->size = static_cast<size_t>(header) + bodyLength;

    wisp::MemoryReader body(bytes + header, bodyLength);
    wisp::HessianMessage message;
    wisp::VariantList values;
    if (!message.Read(values, body)) return ParseResult::kPayloadError;
    if (values.GetCount() != 1 || values[0].GetType() != wisp::Variant::TYPE_MAP) return ParseResult::kNoMap;
    packet->map = std::move(values[0]);
    return ParseResult::kPacket;
}

bool ReadNegotiation(const wisp::Variant& map, Negotiation* out, const char** badKey) {
    if (!ReadVersion(map, &out->version, badKey) ||
        !ReadBytes(map, "CryptLibDesc", wisp::Variant::TYPE_STRING, &out->libDesc, badKey) ||
        !ReadBytes(map, "PublicKey", wisp::Variant::TYPE_STRING, &out->publicKey, badKey))
        return false;
    // Optional here, so that a peer of an earlier build is answered with
    // the description's refusal rather than dropped as unreadable.
    const char* ignored = nullptr;
    if (!ReadBytes(map, "ConnectorNonce", wisp::Variant::TYPE_BINARY, &out->connectorNonce, &ignored))
        out->connectorNonce.clear();
    return true;
}

bool ReadNegotiationRes(const wisp::Variant& map, NegotiationRes* out, const char** badKey) {
    if (!ReadVersion(map, &out->version, badKey) || !ReadInt(map, "ResultCode", &out->resultCode, badKey))
        return false;
    if (out->resultCode != 0) return true;
    return ReadInt(map, "SessionKeyLength", &out->sessionKeyLength, badKey) &&
           ReadBytes(map, "EncryptedSessionKey", wisp::Variant::TYPE_BINARY, &out->encryptedKey, badKey) &&
           ReadBytes(map, "Signature", wisp::Variant::TYPE_BINARY, &out->signature, badKey);
}

bool ReadCreatedSession(const wisp::Variant& map, CreatedSession* out, const char** badKey) {
    if (!ReadVersion(map, &out->version, badKey)) return false;
    const wisp::Variant* value = Find(map, "ResultCode", wisp::Variant::TYPE_BOOL);
    if (value == nullptr) {
        *badKey = "ResultCode";
        return false;
    }
    out->result = value->GetBool();
    return true;
}

void WriteTunnelHeader(uint8_t* out, bool tcp, uint32_t cipherLength, uint32_t plainLength) {
    out[0] = kTunnelMagic;
    if (tcp) {
        out[1] = static_cast<uint8_t>(cipherLength >> 24);
        out[2] = static_cast<uint8_t>(cipherLength >> 16);
        out[3] = static_cast<uint8_t>(cipherLength >> 8);
        out[4] = static_cast<uint8_t>(cipherLength);
        out[5] = static_cast<uint8_t>(cipherLength - plainLength);
    } else {
        out[1] = static_cast<uint8_t>(cipherLength >> 8);
        out[2] = static_cast<uint8_t>(cipherLength);
        out[3] = static_cast<uint8_t>(cipherLength - plainLength);
    }
}

RecordResult ReadTunnelRecord(const uint8_t* bytes, size_t length, bool tcp, uint32_t* cipherLength,
                              uint32_t* plainLength) {
    const size_t headerSize = tcp ? kTcpHeaderSize : kUdpHeaderSize;
    if (length < 1) return RecordResult::kIncomplete;
    if ((bytes[0] & 0xF0) != 0xC0) return RecordResult::kBadMagic;
    if (length < headerSize) return RecordResult::kIncomplete;
    uint32_t n = 0;
    uint8_t padding = 0;
    if (tcp) {
        n = (uint32_t{bytes[1]} << 24) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 8) | bytes[4];
        padding = bytes[5];
    } else {
        n = (uint32_t{bytes[1]} << 8) | bytes[2];
        padding = bytes[3];
    }
    if (padding > n) return RecordResult::kBadPadding;
    if (length - headerSize < n) return RecordResult::kIncomplete;
    *cipherLength = n;
    *plainLength = n - padding;
    return RecordResult::kRecord;
}

}  // namespace ZarikSecure
