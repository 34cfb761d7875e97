// The secure-session protocol as bytes: the three negotiation messages
// (Quor packets whose body is one Hessian message holding one map), their
// readers, the failure codes, and the tunnel record that carries each
// enciphered payload after the negotiation. No state: the sessions keep it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wisp/Variant.h"

namespace ZarikSecure {

constexpr uint16_t kCmdNegotiation = 0x0501;
constexpr uint16_t kCmdNegotiationRes = 0x0502;
constexpr uint16_t kCmdCreatedSession = 0x0503;
constexpr int8_t kProtocolVersion = 1;
// The connector's fresh randomness in every session's keys ("ConnectorNonce"
// of NEGOTIATION): the acceptor's session key is salted with it on both
// sides, so a recorded NEGOTIATION_RES does not fit a later session.
constexpr size_t kConnectorNonceLength = 32;

// Failure codes of the negotiation.
constexpr int kErrNullCryptObject = 201;
constexpr int kErrSessionKey = 202;
constexpr int kErrInvalidPacket = 203;
constexpr int kErrDifferentLib = 204;
constexpr int kErrExtractKey = 205;
constexpr int kErrClosedInNegotiation = 206;
constexpr int kErrCryptModule = 207;
constexpr int kErrTimeout = 208;
// Sending before the negotiation completed or without a connection.
constexpr int kErrNotConnected = 102;

// The text of a failure code; a generic text for codes outside the table.
const char* ErrorText(int code);

// NEGOTIATION: our library description, public key and nonce (none when
// `nonce` is null).
std::vector<uint8_t> BuildNegotiation(const char* libDesc, uint16_t libDescLength, const uint8_t* publicKey,
                                      uint16_t publicKeyLength, const uint8_t* nonce = nullptr,
                                      uint16_t nonceLength = 0);
// NEGOTIATION_RES: a failure code alone, or 0 with the session key's length,
// the enciphered key and the signature.
std::vector<uint8_t> BuildNegotiationResFailure(int resultCode);
std::vector<uint8_t> BuildNegotiationRes(uint16_t sessionKeyLength, const uint8_t* encryptedKey,
                                         uint16_t encryptedKeyLength, const uint8_t* signature,
                                         uint16_t signatureLength);
std::vector<uint8_t> BuildCreatedSession(bool result);

// One negotiation packet read from the front of a byte run.
enum class ParseResult {
    kIncomplete,     // more bytes are needed
    kPacket,         // one packet read (command and map set)
    kTransportError, // not a Quor packet
    kPayloadError,   // the body is not a readable Hessian message
    kNoMap,          // the message does not hold exactly one map
};

struct Packet {
    uint16_t command = 0;
    size_t size = 0;  // header and body
    wisp::Variant map;  // the one map value
};

ParseResult ParsePacket(const uint8_t* bytes, size_t length, Packet* packet, int* transportError);

// The messages' values. A reader that fails names the key that was missing
// or of another type.
struct Negotiation {
    int version = 0;
    std::string libDesc;
    std::vector<uint8_t> publicKey;
    // Empty when absent (a peer of an earlier build): the acceptor refuses
    // it once the library descriptions matched.
    std::vector<uint8_t> connectorNonce;
};
struct NegotiationRes {
    int version = 0;
    int resultCode = 0;
    int sessionKeyLength = 0;
    std::vector<uint8_t> encryptedKey;
    std::vector<uint8_t> signature;
};
struct CreatedSession {
    int version = 0;
    bool result = false;
};

// Messages of a version below 1 carry nothing else: their readers fail.
bool ReadNegotiation(const wisp::Variant& map, Negotiation* out, const char** badKey);
bool ReadNegotiationRes(const wisp::Variant& map, NegotiationRes* out, const char** badKey);
bool ReadCreatedSession(const wisp::Variant& map, CreatedSession* out, const char** badKey);

// Tunnel records: magic 0xC0 (0xC0 to 0xCF accepted), ciphertext length n
// (16-bit for UDP, 32-bit for TCP, big-endian), padding count (n minus the
// plain length, modulo 256), then the n bytes.
constexpr uint8_t kTunnelMagic = 0xC0;
constexpr size_t kUdpHeaderSize = 4;
constexpr size_t kTcpHeaderSize = 6;

void WriteTunnelHeader(uint8_t* out, bool tcp, uint32_t cipherLength, uint32_t plainLength);

enum class RecordResult {
    kIncomplete,  // header or ciphertext not all there yet
    kRecord,      // a whole record: cipherLength and plainLength set
    kBadMagic,    // first byte's high four bits not 0xC
    kBadPadding,  // padding count above the ciphertext length
};

RecordResult ReadTunnelRecord(const uint8_t* bytes, size_t length, bool tcp, uint32_t* cipherLength,
                              uint32_t* plainLength);

}  // namespace ZarikSecure
