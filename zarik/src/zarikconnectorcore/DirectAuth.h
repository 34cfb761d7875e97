// The key proof of direct TCP connections between peers.
//
// A connection one peer opens straight to another (to its listen port, or
// a punched hole) authenticates with the connect attempt's ticket:
//   ZARIK_AUTH_TCP_DIRECT_SESSION      u8 isactive, text16 ticket
//   ZARIK_AUTH_TCP_DIRECT_SESSION_RES  u16 result (0 accepted)
// When the endpoint has a key ("AuthKey", Zarik_SetAuthKey), each side also
// proves that it holds it, bound to this connection:
//   ZARIK_AUTH_TCP_DIRECT_SESSION      ... text16 nonce (16 fresh bytes),
//                                      text16 HMAC-SHA256(key, opener's part)
//   ZARIK_AUTH_TCP_DIRECT_SESSION_RES  ... with result 0: text16
//                                      HMAC-SHA256(key, answerer's part)
// Each part is a label of its own (so a proof is never taken for the other
// side's), isactive, the ticket and the opener's nonce, every field with its
// length. The answer's proof covers the opener's fresh nonce, so it fits no
// other connection; the accepting side takes each nonce of a ticket once.
// Without a key nothing is added and extra bytes are not looked at, so the
// wire stays as it was; a keyed side refuses a peer that proves nothing.
//
// A direct UDP connection's SYN carries the ticket; with a key it carries
// instead the ZARIK_AUTH_TCP_DIRECT_SESSION body above (isactive 1), which
// the listening side checks. (Its answer carries no data, so there the
// proof goes one way only.)
#pragma once

#include <cstdint>
#include <string>

namespace DirectAuth {

constexpr size_t kNonceLength = 16;

// The key connections prove (empty: none).
std::string Key();

// A ZARIK_AUTH_TCP_DIRECT_SESSION body. With a key, `nonce` receives the
// fresh nonce it carries; empty body when no random bytes could be had.
std::string OpenBody(const std::string& key, uint8_t isActive, const std::string& ticket, std::string* nonce);

struct Open {
    uint8_t isActive = 0;
    std::string ticket;
    std::string nonce;  // with a key only
    std::string proof;  // with a key only
};
// False when the body is shorter than its fields (with a key, the nonce and
// proof are fields).
bool ReadOpen(const std::string& key, const uint8_t* body, uint32_t length, Open* out);
// Whether an opener that was read with a key proved it.
bool OpenProven(const std::string& key, const Open& open);
// Whether an opener carries a key's proof (its sender has a key), read by
// an endpoint that has none: it cannot check the proof, nor give the
// answer's proof the sender will ask for.
bool OpenCarriesProof(const uint8_t* body, uint32_t length);

// The answer's result when the opener has a key and the answerer has none:
// a refusal with its reason (any result but 0 refuses, so a peer that
// knows only 1 reads it as a refusal too).
constexpr uint16_t kResultKeyWanted = 2;
// The answer's result when the answerer has a key and the opener proved
// none with it (it has no key, or another one).
constexpr uint16_t kResultKeyRefused = 3;
// What an answerer that refuses for the key sends (kResultKeyWanted or
// kResultKeyRefused), 0 when the key does not stand in the way (the
// opener may still be refused for its ticket).
uint16_t KeyRefusal(const std::string& key, const uint8_t* body, uint32_t length);

// A direct connect the key stands in the way of fails with this code, on
// either side, with KeyFailText: `peerHasKey` whether the peer has one
// (this endpoint's own is Key()).
constexpr int kKeyFailCode = 36;
std::string KeyFailText(bool peerHasKey);

// A ZARIK_AUTH_TCP_DIRECT_SESSION_RES body: the result, and with a key and
// result 0 the answerer's proof for that opener.
std::string AnswerBody(const std::string& key, uint16_t result, const Open& open);

// What an opener makes of the answer to what it sent: the result, or
// kUnproven when it has a key and the answer accepts without the proof.
constexpr int kUnproven = -1;
int ReadAnswer(const std::string& key, const uint8_t* body, uint32_t length, uint8_t isActive,
               const std::string& ticket, const std::string& nonce);

// The data of a direct UDP connect's SYN for this ticket (the ticket alone
// without a key, or when no random bytes could be had: then a keyed
// listener refuses it).
std::string SynData(const std::string& key, const std::string& ticket);
// Whether a SYN's data is this ticket's, with the key's proof when there is one.
bool SynFits(const std::string& key, const void* data, uint32_t length, const std::string& ticket);
// For a SYN that does not fit: kResultKeyWanted or kResultKeyRefused
// when it names this ticket and only the key stands in the way, else 0.
uint16_t SynKeyRefusal(const std::string& key, const void* data, uint32_t length, const std::string& ticket);

}  // namespace DirectAuth
