#include "ozzostarter2/GameInfo.h"

#include <cstdlib>

#include "klcore/KLArgParser.h"

namespace pmstart {

void CGameInfo::Clear() { *this = CGameInfo{}; }

namespace {

size_t Earliest(size_t a, size_t b) {
    if (a == std::string_view::npos) return b;
    if (b == std::string_view::npos) return a;
    return a < b ? a : b;
}

bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Stores a non-empty value when it fits; an empty value leaves the field.
bool Store(std::string_view key, std::string_view text, size_t max, std::string* field) {
    std::string value = GetValue(key, text);
    if (value.empty()) return true;
    if (value.size() > max) return false;
    *field = std::move(value);
    return true;
}

bool StoreNumber(std::string_view key, std::string_view text, double* field) {
    std::string value = GetValue(key, text);
    if (value.empty()) return true;
    *field = std::strtod(value.c_str(), nullptr);
    return true;
}

}  // namespace

std::string GetValue(std::string_view key, std::string_view text) {
    size_t at;
    if (!key.empty() && (key.back() == ':' || key.back() == '=')) {
        at = kl::FindItemKey(text, key.substr(0, key.size() - 1), key.back());
    } else {
        at = Earliest(kl::FindItemKey(text, key, ':'), kl::FindItemKey(text, key, '='));
    }
    if (at == std::string_view::npos) return {};
    // A key given with its "=" already ends at the separator.
    size_t eq = !key.empty() && key.back() == '=' ? at + key.size() - 1 : text.find('=', at + key.size());
    if (eq == std::string_view::npos) return {};
    size_t end = text.find('&', eq + 1);
    if (end == eq + 1) return {};
    return std::string(text.substr(eq + 1, end == std::string_view::npos ? std::string_view::npos : end - eq - 1));
}

bool IsValidGameCode(std::string_view code) {
    if (code.empty() || code.size() > kGameCodeMax) return false;
    for (char c : code)
        if (!IsWordChar(c)) return false;
    return true;
}

bool IsPlainName(std::string_view name) {
    if (name.empty() || name.size() > kLanguageMax) return false;
    for (char c : name)
        if (!IsWordChar(c) && c != '-') return false;
    return true;
}

bool ReadGameString(CGameInfo& info, const char* text, std::string_view processCommandLine,
                    std::string_view modulePath) {
    if (text) {
        std::string_view given(text);
        if (given.size() > kGameStringMax) return false;
        info.gameString = std::string(given);
    }
    if (info.gameString.empty()) {
        if (modulePath.empty()) return false;
        size_t at = processCommandLine.find(modulePath);
        if (at == std::string_view::npos) return false;
        size_t from = at + modulePath.size() + 1;
        if (from >= processCommandLine.size()) return false;
        std::string_view rest = processCommandLine.substr(from);
        if (rest.size() > kGameStringMax) return false;
        info.gameString = std::string(rest);
    }
    info.gameType.clear();

    const std::string copy = info.gameString;
    std::string_view s(copy);
    size_t scheme = s.find("pelmora://");
    if (scheme != std::string_view::npos) s.remove_prefix(scheme + 10);
    size_t channel = s.find("channel://");
    if (channel == std::string_view::npos) return false;
    std::string_view code = s.substr(0, channel);
    if (!IsValidGameCode(code)) return false;
    size_t metp = s.find("metp://", channel + 10);
    if (metp == std::string_view::npos) return false;
    size_t pos = metp + 7;
    for (int i = 0; i < 3; ++i) {
        size_t slash = s.find('/', pos);
        if (slash == std::string_view::npos) return false;
        pos = slash + 1;
    }
    size_t semi = s.find(';', pos);
    if (semi == std::string_view::npos) return false;
    std::string_view items = s.substr(semi + 1);
    info.gameCode = std::string(code);

    if (!Store("k87e:", items, kShortCodeMax, &info.shortCode)) return false;
    if (!Store("k93e:", items, kDisplayNameMax, &info.displayName)) return false;
    if (!Store("k89e:", items, kAddressMax, &info.baseDownloadUrl)) return false;
    if (!Store("k96e:", items, kAddressMax, &info.updateListUrl)) return false;
    if (!Store("k60e:", items, kGameNameMax, &info.gameName)) return false;
    if (!Store("k140e", items, kGameTypeMax, &info.gameType)) return false;
    StoreNumber("k90e:", items, &info.portalVersion);
    StoreNumber("k91e:", items, &info.gameVersion);
    if (!Store("k3e", items, kMemberIdMax, &info.memberId)) return false;
    if (!Store("k300e", items, kAddressMax, &info.k300e)) return false;
    if (!Store("k301e", items, kIdentifierMax, &info.identifier)) return false;
    std::string m2e = GetValue("m2e", items);
    if (!m2e.empty()) info.reportEnvironment = static_cast<int32_t>(std::strtol(m2e.c_str(), nullptr, 10));
    if (info.gameType == "ARCADE") {
        info.arcade = true;
    } else if (info.gameType.size() == 4) {
        info.newerRuntime = true;
    }
    return true;
}

bool FillDefaultGameInfo(CGameInfo& info) {
    std::string code = GetValue("k22e", info.rawCommandLine);
    if (!IsValidGameCode(code)) return false;
    info.gameName = code;
    info.portalVersion = 1.0;
    info.gameVersion = 1.0;
    info.gameType = "0000";
    info.shortCode = "pmc";
    info.displayName = "ozzo";
    return true;
}

}  // namespace pmstart
