// Getters: single values of a game string. Each builds its own parser and
// needs no initialisation.
#include <cstring>
#include <string>

#include "PelAuthForClient.h"
#include "pmx/MetpParser.h"

namespace {

constexpr int kNationMask = 0xFF;
constexpr int kServiceTypeMask = 0xF00;
constexpr int kSiteCodeMask = 0xF000;

// The value as a text (up to its first NUL), or none.
bool TextValue(const pmx::CMetpParser& gs, const char* key, std::string* text) {
    const char* value = nullptr;
    int length = 0;
    if (!gs.GetValue(key, &value, &length)) return false;
    *text = value;
    return true;
}

// Clears the buffer and copies the text with its NUL; a buffer without room
// for both keeps an empty text.
int CopyText(const std::string& text, char* buffer, int size) {
    if (size <= 0) return PELAUTH_E_BUFFER_TOO_SMALL;
    std::memset(buffer, 0, static_cast<size_t>(size));
    if (text.size() >= static_cast<size_t>(size)) return PELAUTH_E_BUFFER_TOO_SMALL;
    std::memcpy(buffer, text.data(), text.size());
    return PELAUTH_OK;
}

int ServiceField(const char* gameString, int* out, int mask) {
    if (gameString == nullptr || out == nullptr) return PELAUTH_E_ARGUMENT;
    pmx::CMetpParser gs(gameString);
    int code = 0;
    if (!gs.GetIntValue("pub10e", &code)) return PELAUTH_E_NUMBER_MISSING;
    *out = code & mask;
    return PELAUTH_OK;
}

}  // namespace

extern "C" {

PELAUTH_API int PelAuthGetId(const char* gameString, char* buffer, int size) {
    if (gameString == nullptr || buffer == nullptr) return PELAUTH_E_ARGUMENT;
    pmx::CMetpParser gs(gameString);
    std::string jidType;
    const char* key = TextValue(gs, "jidType", &jidType) && !jidType.empty() && jidType[0] == '1' ? "mbrAccId" : "k3e";
    std::string id;
    if (!TextValue(gs, key, &id)) return PELAUTH_E_VALUE_MISSING;
    return CopyText(id, buffer, size);
}

PELAUTH_API int PelAuthGetUSN(const char* gameString) {
    if (gameString == nullptr) return PELAUTH_E_ARGUMENT;
    pmx::CMetpParser gs(gameString);
    int usn = 0;
    if (!gs.GetIntValue("m1e", &usn)) return PELAUTH_E_NUMBER_MISSING;
    return usn;
}

PELAUTH_API int PelAuthGetBillUserNo(const char* gameString, char* buffer, int size) {
    if (gameString == nullptr || buffer == nullptr) return PELAUTH_E_ARGUMENT;
    pmx::CMetpParser gs(gameString);
    std::string number;
    if (!TextValue(gs, "m1e", &number)) return PELAUTH_E_NUMBER_MISSING;
    if (number == "0" || number == "-1") return PELAUTH_E_NO_BILL_USER;
    return CopyText(number, buffer, size);
}

PELAUTH_API int PelAuthGetValue(const char* gameString, const char* key, char* buffer, int size) {
    if (gameString == nullptr || key == nullptr || buffer == nullptr) return PELAUTH_E_ARGUMENT;
    pmx::CMetpParser gs(gameString);
    std::string value;
    if (!TextValue(gs, key, &value)) return PELAUTH_E_VALUE_MISSING;
    return CopyText(value, buffer, size);
}

PELAUTH_API int PelAuthGetNationCode(const char* gameString, int* nationCode) {
    return ServiceField(gameString, nationCode, kNationMask);
}

PELAUTH_API int PelAuthGetServiceTypeCode(const char* gameString, int* serviceTypeCode) {
    return ServiceField(gameString, serviceTypeCode, kServiceTypeMask);
}

PELAUTH_API int PelAuthGetSiteCode(const char* gameString, int* siteCode) {
    return ServiceField(gameString, siteCode, kSiteCodeMask);
}

}  // extern "C"
