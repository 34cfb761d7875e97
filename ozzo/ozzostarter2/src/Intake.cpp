#include "ozzostarter2/Intake.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "klcore/KLArgParser.h"
#include "ozzostarter2/RawHttp.h"
#include "plat/checkedfetch.h"
#include "plat/inet.h"

namespace pmstart {
namespace {

std::string IntakeLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string IntakeUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string IntakeEscape(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string Title(std::string_view code) {
    static const char* const titles[][2] = {
        {"same", "Same"}, {"reverse", "Reverse"}, {"solitaire", "Solitaire"}, {"bby", "BBY"}};
    std::string lower = IntakeLower(code);
    for (const auto& row : titles)
        if (lower == row[0]) return row[1];
    return {};
}

// Where "&<key><follower>" starts (the "&"), or npos.
size_t FindAmpersandItem(std::string_view text, std::string_view key, std::string_view followers) {
    for (size_t at = text.find(std::string("&") + std::string(key)); at != std::string_view::npos;
         at = text.find(std::string("&") + std::string(key), at + 1)) {
        size_t after = at + 1 + key.size();
        if (after < text.size() && followers.find(text[after]) != std::string_view::npos) return at;
    }
    return std::string_view::npos;
}

constexpr uint32_t kFetchCodeCanonical = 0x30002;
constexpr uint32_t kFetchCodeSession = 0x30003;
constexpr uint32_t kFetchCodeStatus = 0x30004;
constexpr uint32_t kFetchCodeTooLong = 0xd0001;

}  // namespace

std::string BuildDefaultGameString(std::string_view pairs, const Settings& settings) {
    size_t at = kl::FindItemKey(pairs, "k22e", '=');
    if (at == std::string_view::npos) return {};
    size_t from = at + 5;
    size_t end = pairs.find('&', from);
    std::string code =
        IntakeLower(pairs.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
    if (code.size() > kGameCodeMax) code.resize(kGameCodeMax);
    if (!IsValidGameCode(code)) return {};
    const std::string upper = IntakeUpper(code);
    const std::vector<std::pair<const char*, std::string>> items = {
        {"k7e", "LCM001_HCM001_FNM001A_PNM001"},
        {"k13e", "100000"},
        {"k31e", "1400"},
        {"k22e", upper},
        {"k37e", ""},
        {"k87e", "pmc"},
        {"k93e", settings.displayName},
        {"k126e", "urlpmc"},
        {"k89e", settings.baseDownloadUrl},
        {"k88e", settings.secondDownloadUrl},
        {"k95e", settings.homePage},
        {"k96e", settings.updateListUrl},
        {"k60e", Title(code)},
        {"nors", "Y"},
        {"k90e", "2.97"},
        {"k91e", "1.05"},
        {"k92e", "18"},
        {"scvr", "1"},
        {"k98e", "0"},
        {"fcvr", "1"},
        {"fciv", "15"},
        {"k125e", "13"},
        {"lang", "KOREAN"},
        {"k140e", "GEN001"},
        {"k10e", "28"},
        {"k11e", "F"},
        {"k8e", ""},
        {"k32e", settings.k32eText},
        {"k33e", ""},
        {"k111e", "1"},
        {"k3e", "pelmora"},
        {"k150e", "3.05"},
        {"k52e", "0"},
        {"k53e", "0"},
        {"k24e", code + "1090A001"},
        {"k75e", "30"},
        {"k76e", "4"},
        {"k77e", "0"},
        {"adt", "Y"},
    };
    std::string out = "pelmora://" + code + "channel://metp://0:0//go/go;";
    bool first = true;
    for (const auto& [key, value] : items) {
        if (!first) out += '&';
        first = false;
        out += key;
        out += ':';
        out += std::to_string(value.size());
        out += '=';
        out += value;
    }
    if (out.size() > kGameStringMax) return {};
    return out;
}

std::string RewriteK300e(std::string_view raw, std::string_view value, bool addClk2) {
    size_t at = FindAmpersandItem(raw, "k300e", "=");
    if (at == std::string_view::npos) return std::string(raw);
    size_t restAt = raw.find('&', at + 1);
    std::string out(raw.substr(0, at));
    out += "&k300e=";
    out += value;
    if (restAt != std::string_view::npos) out += raw.substr(restAt);
    if (addClk2) out += "&clk2=1";
    if (out.size() > kRawCommandLineMax) return std::string(raw);
    return out;
}

std::string RewriteIdentifier(std::string_view gameString, std::string_view identifier) {
    size_t at = FindAmpersandItem(gameString, "k301e", ":=");
    if (at == std::string_view::npos) return std::string(gameString);
    size_t restAt = gameString.find('&', at + 1);
    std::string out(gameString.substr(0, at));
    out += "&k301e:" + std::to_string(identifier.size()) + "=";
    out += identifier;
    if (restAt != std::string_view::npos) out += gameString.substr(restAt);
    if (out.size() > kGameStringMax) return std::string(gameString);
    return out;
}

bool RefreshK300eArgument(CStarterApp& app) {
    bool changed = false;
    app.Update([&](CGameInfo& info) {
        if (info.rawCommandLine.find("k300e") == std::string::npos) return;
        std::string value = GetValue("k300e", info.gameString);
        if (value.size() > kAddressMax) return;
        info.k300e = value;
        bool addClk2 = !app.clk2Added;
        std::string out = RewriteK300e(info.rawCommandLine, value, addClk2);
        if (out != info.rawCommandLine) {
            info.rawCommandLine = std::move(out);
            if (addClk2) app.clk2Added = true;
            changed = true;
        }
    });
    return changed;
}

bool ReplaceIdentifier(CStarterApp& app) {
    bool changed = false;
    app.Update([&](CGameInfo& info) {
        std::string out = RewriteIdentifier(info.gameString, info.identifier);
        changed = out != info.gameString;
        info.gameString = std::move(out);
    });
    return changed;
}

bool NormalizeCommandLine(CStarterApp& app) {
    StarterWindow& window = app.window();
    std::string raw;
    app.Update([&](CGameInfo& info) {
        // Once: every refresh runs this again.
        if (info.rawCommandLine.find(kUscsfPair) == std::string::npos &&
            info.rawCommandLine.size() + sizeof kUscsfPair - 1 <= kRawCommandLineMax)
            info.rawCommandLine += kUscsfPair;
        raw = info.rawCommandLine;
    });

    std::string gameString;
    size_t single = raw.find("realsingle://");
    if (single != std::string::npos) {
        gameString = BuildDefaultGameString(std::string_view(raw).substr(single + 13), app.settings());
        app.Update([&](CGameInfo& info) { info.gameString = gameString; });
        return true;
    }
    size_t scheme = raw.find("pelmora://");
    if (scheme == std::string::npos) return false;
    std::string address = raw.substr(scheme + 10);

    const plat::fetch::Policy policy = plat::fetch::UpdatePolicy();
    int r = kRawBadAddress;
    bool rawTried = false;
    RawAddress parts;
    int split = SplitRawAddress(address, &parts);
    // The socket-level request speaks plain http only: it runs only where
    // plain http is allowed, and only to an allowed host.
    if (policy.allowPlainHttp && (split != 1 || plat::fetch::Allowed(policy, address))) {
        rawTried = true;
        std::string reply;
        r = split == 1 ? RawHttpGet(address, &reply) : split;
        if (r == kRawTooLong || (r >= 0 && reply.size() > kGameStringMax)) {
            app.SendPositionLog(1009);
            window.ShowErrorBox(kFetchCodeTooLong, 178);
            return false;
        }
        if (r >= 0) {
            std::string body;
            if (ExtractBodyText(reply, &body) == 1) {
                gameString = std::move(reply);
            } else {
                window.ShowTextBox(static_cast<uint32_t>(r), body);
                return false;
            }
        }
    }
    if (r < 0) {
        if (rawTried) app.SendPositionLog(1000 - r);
        app.SendPositionLog(1010);
        if (address.size() > kAddressMax) {
            plat::SetLastError(plat::inet::err::kInvalidUrl);
            window.ShowLastErrorBox(kFetchCodeCanonical);
            return false;
        }
        std::string_view a(address);
        std::string url;
        if (a.starts_with("http://") || a.starts_with("https://")) {
            url = address;
        } else if (a.starts_with("https//")) {
            url = "https://" + address.substr(7);
        } else if (a.starts_with("http//")) {
            url = "http://" + address.substr(6);
        } else {
            // A bare host ("127.0.0.1:80/page"): on Windows its first six
            // characters were dropped as if they spelled "http//", which
            // named another host; the whole address is kept instead.
            url = "http://" + address;
        }
        std::string why;
        if (!plat::fetch::Allowed(policy, url, &why)) {
            app.SendPositionLog(1007);
            NoteFailureCause("the game string " + url + " is refused: " + why);
            window.ShowErrorBox(static_cast<uint32_t>(r), 243);
            return false;
        }
        plat::inet::Session::Options options;
        options.agent = "Pelmora PelStart";
        options.timeouts.receiveMs = 10000;
        plat::inet::Session session(options);
        plat::inet::DownloadOptions download;
        download.progress = [&app](uint64_t, uint64_t) { return !app.Stopped(); };
        std::string body;
        auto result = plat::fetch::DownloadToMemory(session, policy, url, &body, kGameStringMax, download);
        if (!result.ok) {
            if (app.Stopped()) return false;
            if (result.error == plat::err::kInsufficientBuffer) {
                app.SendPositionLog(1009);
                window.ShowErrorBox(kFetchCodeTooLong, 178);
                return false;
            }
            if (result.status != 0 && result.status != 200) {
                app.SendPositionLog(1008);
                char status[16];
                std::snprintf(status, sizeof status, "%u", static_cast<unsigned>(result.status));
                window.ShowTextBox(kFetchCodeStatus, FormatString(199, {status, url}));
                return false;
            }
            app.SendPositionLog(1007);
            NoteFailureCause("cannot fetch the game string " + url + ": " +
                             (result.message.empty() ? plat::inet::ErrorText(result.error) : result.message));
            window.ShowErrorBox(static_cast<uint32_t>(r), 243);
            return false;
        }
        if (app.Stopped()) return false;
        gameString = std::move(body);
    }
    app.Update([&](CGameInfo& info) { info.gameString = gameString; });
    if (raw.find("k300e") != std::string::npos) RefreshK300eArgument(app);
    return true;
}

bool IdentifierAcceptable(std::string_view reply) {
    for (unsigned char c : reply) {
        if (c < 0x20 || c == 0x7f || std::strchr(kl::kItemStarters, c) != nullptr) return false;
    }
    return true;
}

bool RefreshLogin(CStarterApp& app) {
    CGameInfo info = app.Info();
    std::string path = "identify.tarvik?m=refresh&memberid=" + IntakeEscape(info.memberId) +
                       "&gameid=" + IntakeEscape(IntakeUpper(info.gameCode)) +
                       "&identifier=" + IntakeEscape(info.identifier);
    std::string base = app.settings().loginUrl;
    if (base.empty()) return false;
    if (base.back() != '/') base += '/';
    plat::inet::Session::Options options;
    options.agent = "Pelmora PelStart";
    options.timeouts.receiveMs = 30000;
    plat::inet::Session session(options);
    plat::inet::Request request(session, base + path, "POST", plat::inet::kFlagReload | plat::inet::kFlagNoCacheWrite);
    if (!request.Send()) return false;
    std::string reply;
    if (!request.ReadAll(&reply, 1023)) {
        if (reply.size() < 1023) return false;
    }
    // The reply is a text: it ends at its first zero byte.
    if (size_t nul = reply.find('\0'); nul != std::string::npos) reply.resize(nul);
    // The identifier goes into the game string handed to the game, whose
    // readers end a value at "&" and start an item behind any of "&?;/": a
    // reply holding one of them, or a control character, would add items of
    // the login server's choosing. Refused; the identifier stays.
    if (!IdentifierAcceptable(reply)) return false;
    if (!reply.empty()) {
        app.Update([&](CGameInfo& record) { record.identifier = reply; });
    }
    ReplaceIdentifier(app);
    return true;
}

void PeriodicRefresh(CStarterApp& app) {
    NormalizeCommandLine(app);
    RefreshLogin(app);
}

}  // namespace pmstart
