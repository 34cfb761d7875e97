#include "plat/trustsettings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace plat::trust {
namespace {

// Keys whose every value is a trust setting: they hold nothing but the hosts,
// addresses and switches of one program's fetches.
constexpr std::array<std::string_view, 11> kSettingsKeys = {
    "software\\pelmora\\klauncher",              // ScriptHosts, AllowPlainHttp, CAFile, script key
    "software\\pelmora.com\\pelauthforclient",   // sign-in and refresh hosts
    "software\\pelmora.com\\pelreportforclient", // report and crash hosts
    "software\\pelmora.com\\pelstart",           // the starter's lists, pages and keys
    "software\\pelmora.com\\prestart",           // the pre-starters' base addresses
    "software\\peldrovan\\solvanereport",        // the game browser's report host
    "software\\peldrovan\\plugins",              // the launcher plug-ins' download, report and home addresses
    // The browser's command (classes root, or its per-user layer): the
    // portal's shortcuts start whatever program it names.
    "http\\shell\\open\\command",
    "https\\shell\\open\\command",
    "software\\classes\\http\\shell\\open\\command",
    "software\\classes\\https\\shell\\open\\command",
};

// Keys that hold trust settings beside ordinary values: they may be written,
// but neither they nor an ancestor may be deleted.
constexpr std::array<std::string_view, 4> kMixedKeys = {
    "software\\peldrovan\\solvane",     // UpdateHosts, XCommandAllow, KL2 and NetChecker servers, Path
    "software\\pelmora.com\\english",   // the setup's domain suffixes and hosts
    "software\\peldrovan\\anteload",    // the advance patcher's NetChecker
    "software\\peldrovan\\drovanbean",  // the download engine's switches
};

// Value names that are trust settings under any key (lower case).
constexpr std::array<std::string_view, 28> kTrustNames = {
    "scripthosts",     "updatehosts",        "allowplainhttp",      "cafile",
    "xcommandallow",   "kl2testserver",      "kl2alphaserver",      "kl2cdnserver",
    "netcheckersite1", "netcheckersite2",    "netchecker",          "setupdomainsuffixes",
    "setupreporthost", "setupdefaultlisthost", "loginhost",         "refreshhost",
    "reporthost",      "crashhost",          "marketinghost",       "realbaseurl",
    "alphabaseurl",    "updatelisturl",      "basedownloadurl",     "seconddownloadurl",
    "loginurl",        "reporturl",          "scriptkeymodulus",    "scriptkeyexponent",
};

// Names that are trust settings only under one key (lower case).
struct KeyedName {
    std::string_view key;
    std::string_view name;
};
constexpr std::array<KeyedName, 1> kKeyedNames = {{
    {"software\\peldrovan\\solvane", "path"},  // where the framework and its patcher are started from
}};

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// a is b or lies beneath it.
bool AtOrBelow(std::string_view a, std::string_view b) {
    return a.size() >= b.size() && a.substr(0, b.size()) == b && (a.size() == b.size() || a[b.size()] == '\\');
}

std::string KeyName(std::string_view normal, std::string_view original) {
    return normal.empty() ? std::string("the root") : std::string(original);
}

// Whether a trust setting lies beneath key in the registry now (depth-bounded:
// a registry deeper than this is not ours to delete anyway).
bool HoldsTrustValue(plat::reg::Key root, const std::string& key, int depth, std::string* found) {
    plat::reg::Key handle{};
    if (plat::reg::OpenKey(root, key.c_str(), &handle) != plat::err::kSuccess) return false;
    bool holds = false;
    char name[plat::reg::kMaxNameLength + 1];
    for (uint32_t i = 0; !holds; ++i) {
        uint32_t size = sizeof name;
        uint32_t rc = plat::reg::EnumValue(handle, i, name, &size, nullptr, nullptr, nullptr);
        if (rc == plat::err::kMoreData) continue;
        if (rc != plat::err::kSuccess) break;
        if (IsTrustValue(key, name)) {
            holds = true;
            *found = key + "\\" + name;
        }
    }
    std::vector<std::string> subkeys;
    for (uint32_t i = 0; !holds; ++i) {
        uint32_t size = sizeof name;
        uint32_t rc = plat::reg::EnumKey(handle, i, name, &size);
        if (rc == plat::err::kMoreData) continue;
        if (rc != plat::err::kSuccess) break;
        subkeys.emplace_back(name);
    }
    plat::reg::CloseKey(handle);
    if (depth <= 0) return holds || !subkeys.empty();
    for (const std::string& sub : subkeys) {
        if (holds) break;
        holds = HoldsTrustValue(root, key.empty() ? sub : key + "\\" + sub, depth - 1, found);
    }
    return holds;
}

}  // namespace

std::string NormalKey(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        char d = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (d == '\\' && (out.empty() || out.back() == '\\')) continue;
        out += d;
    }
    while (!out.empty() && out.back() == '\\') out.pop_back();
    // A root named inside the path ("HKLM\Software\...") is any root.
    for (std::string_view prefix : {"hkey_local_machine\\", "hkey_current_user\\", "hklm\\", "hkcu\\"}) {
        if (out.rfind(prefix, 0) == 0) return out.substr(prefix.size());
    }
    return out;
}

bool IsTrustValue(std::string_view key, std::string_view valueName) {
    const std::string k = NormalKey(key);
    const std::string n = Lower(valueName);
    for (std::string_view settings : kSettingsKeys) {
        if (AtOrBelow(k, settings)) return true;
    }
    if (std::find(kTrustNames.begin(), kTrustNames.end(), n) != kTrustNames.end()) return true;
    for (const KeyedName& keyed : kKeyedNames) {
        if (k == keyed.key && n == keyed.name) return true;
    }
    return false;
}

bool RefuseValueChange(plat::reg::Key, std::string_view key, std::string_view valueName, std::string* why) {
    if (!IsTrustValue(key, valueName)) return false;
    if (why) *why = "\"" + std::string(valueName) + "\" under " + std::string(key) + " is a trust setting";
    return true;
}

bool RefuseKeyDelete(plat::reg::Key root, std::string_view key, std::string* why) {
    const std::string k = NormalKey(key);
    auto refuse = [&](const std::string& reason) {
        if (why) *why = KeyName(k, key) + " " + reason;
        return true;
    };
    for (std::string_view guarded : kSettingsKeys) {
        if (AtOrBelow(k, guarded) || AtOrBelow(guarded, k) || k.empty()) {
            return refuse("holds trust settings (" + std::string(guarded) + ")");
        }
    }
    for (std::string_view guarded : kMixedKeys) {
        if (AtOrBelow(guarded, k)) return refuse("holds trust settings (" + std::string(guarded) + ")");
    }
    // The key as the registry spells it: "/" is no separator there, but a
    // name with one could still be a trust key under another spelling.
    std::string found;
    constexpr int kDepth = 16;
    if (HoldsTrustValue(root, std::string(key), kDepth, &found)) {
        return refuse(found.empty() ? "is deeper than can be checked" : "holds the trust setting " + found);
    }
    return false;
}

}  // namespace plat::trust
