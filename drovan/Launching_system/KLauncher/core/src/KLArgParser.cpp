#include "klcore/KLArgParser.h"

#include <charconv>
#include <filesystem>
#include <fstream>

#include "klcore/KLLog.h"
#include "klcore/KLPortalBinding.h"
#include "klcore/KLSettings.h"
#include "klcore/LaunchScript.h"
#include "plat/paths.h"

namespace kl {
namespace {

// The P2P servers of the two sites that have one (address:port).
constexpr char kSite1P2PServer[] = "203.0.113.10:10105";
constexpr char kSite2P2PServer[] = "203.0.113.20:10105";

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decimal text as the service code; none unless it is a whole number.
bool ParseDecimal(std::string_view text, int* value) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string DecodeBase64Lenient(std::string_view text) {
    std::string out;
    uint32_t group = 0;
    int count = 0;
    for (char c : text) {
        int v = Base64Value(c);
        if (v < 0) continue;
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<char>(group >> 16));
            out.push_back(static_cast<char>(group >> 8));
            out.push_back(static_cast<char>(group));
            group = 0;
            count = 0;
        }
    }
    if (count == 2) {
        out.push_back(static_cast<char>(group >> 4));
    } else if (count == 3) {
        out.push_back(static_cast<char>(group >> 10));
        out.push_back(static_cast<char>(group >> 2));
    }
    return out;
}

bool BuildGameString(std::string_view argument, std::string* gameString) {
    return BuildGameString(argument, kGameStringHead, gameString);
}

bool BuildGameString(std::string_view argument, std::string_view head, std::string* gameString) {
    if (head.empty() || head.size() > kGameStringMax) return false;
    std::string out(head);
    size_t q = argument.find('?');
    if (q != std::string_view::npos) {
        std::string_view query = argument.substr(q + 1);
        while (!query.empty()) {
            size_t amp = query.find('&');
            std::string_view pair = query.substr(0, amp);
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
            size_t eq = pair.find('=');
            std::string_view key = pair.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
            if (key.size() > kFieldMax || value.size() > kGameStringValueMax) return false;
            auto append = [&](std::string_view k) {
                out.append(k);
                out.push_back(':');
                out.append(std::to_string(value.size()));
                out.push_back('=');
                out.append(value);
                out.push_back('&');
            };
            append(key);
            if (plat::EqualsNoCase(key, "ag")) append("k10e");
            if (out.size() > kGameStringMax) return false;
        }
    }
    out.back() = '\n';
    *gameString = std::move(out);
    return true;
}

size_t FindItemKey(std::string_view text, std::string_view key, char follower) {
    if (key.empty()) return std::string_view::npos;
    for (size_t i = 0; i + key.size() < text.size(); ++i) {
        if (i > 0 && std::string_view(kItemStarters).find(text[i - 1]) == std::string_view::npos) continue;
        if (text[i + key.size()] == follower && plat::EqualsNoCase(text.substr(i, key.size()), key)) return i;
    }
    return std::string_view::npos;
}

bool FindGameStringValue(std::string_view key, std::string_view gameString, std::string* value) {
    value->clear();
    size_t i = FindItemKey(gameString, key, ':');
    if (i == std::string_view::npos) return false;
    size_t eq = gameString.find('=', i + key.size());
    if (eq == std::string_view::npos) return false;
    size_t end = gameString.find('&', eq + 1);
    std::string_view found =
        gameString.substr(eq + 1, end == std::string_view::npos ? std::string_view::npos : end - eq - 1);
    if (found.size() > kFieldMax) return false;
    *value = std::string(found);
    return true;
}

bool FindPartnerValue(std::string_view key, std::string_view argument, std::string* value) {
    value->clear();
    if (key.empty()) return false;
    for (size_t i = 0; i + key.size() < argument.size(); ++i) {
        if (argument[i + key.size()] != '=' || !plat::EqualsNoCase(argument.substr(i, key.size()), key)) continue;
        size_t start = i + key.size() + 1;
        size_t end = argument.find('&', start);
        std::string_view coded =
            argument.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (coded.size() > kFieldMax + 1) return false;
        std::string decoded = DecodeBase64Lenient(coded);
        if (decoded.size() > kFieldMax) decoded.resize(kFieldMax);
        // Stored as text: a zero byte ends it.
        decoded.resize(std::char_traits<char>::length(decoded.c_str()));
        *value = std::move(decoded);
        return true;
    }
    return false;
}

bool SplitLaunchItems(const std::vector<std::string>& items, LaunchOptions* options) {
    *options = LaunchOptions();
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string& item = items[i];
        std::string* file = nullptr;
        if (item == "-u") {
            options->editorMode = true;
            continue;
        }
        if (item == "-n") {
            options->noCommonModules = true;
            continue;
        }
        if (item == "-f") file = &options->argumentFile;
        else if (item == "-p") file = &options->plainScriptFile;
        else if (item == "-c") file = &options->cipherScriptFile;
        if (file != nullptr) {
            if (i + 1 >= items.size()) return false;
            *file = items[++i];
            continue;
        }
        options->argument = item;
        options->hasArgument = true;
        break;
    }
    return true;
}

}  // namespace kl

CKLArgParser::CKLArgParser()
    : script_(std::make_unique<LaunchScript>(this)), binding_(std::make_unique<KLPortalBinding>(this)) {}

CKLArgParser::~CKLArgParser() = default;

int CKLArgParser::ParseCommandLine(const char* text) {
    if (text == nullptr || *text == '\0') return kl::kErrEmptyCommandLine;
    std::vector<std::string> items;
    kl::TextTokenizer tokens(text, " \t\r\n");
    while (auto token = tokens.Next()) items.push_back(std::move(*token));
    return ParseCommandLine(items);
}

int CKLArgParser::Fail(int code, std::string why) {
    failure_ = std::move(why);
    return code;
}

int CKLArgParser::ParseCommandLine(const std::vector<std::string>& items) {
    failure_.clear();
    if (items.empty()) return Fail(kl::kErrEmptyCommandLine, "no launch argument was given");
    kl::LaunchOptions options;
    if (!kl::SplitLaunchItems(items, &options)) {
        return Fail(kl::kErrMissingKey, "the option " + items.back() + " needs a file name");
    }
    editorMode_ = options.editorMode;
    noCommonModules_ = options.noCommonModules;

    std::string argument;
    if (!options.argumentFile.empty()) {
        std::ifstream in(plat::CommandLinePath(options.argumentFile), std::ios::binary);
        if (!in) {
            kl::WriteLog("[ERROR] Fail to read the launch argument file %s", options.argumentFile.c_str());
            return Fail(kl::kErrMissingKey, ScriptFileFailure(options.argumentFile, "launch argument"));
        }
        argument.resize(kl::kGameStringMax + 1);
        in.read(argument.data(), static_cast<std::streamsize>(argument.size()));
        argument.resize(static_cast<size_t>(in.gcount()));
        if (argument.size() > kl::kGameStringMax) {
            return Fail(kl::kErrMissingKey, "the launch argument in " + options.argumentFile + " is longer than " +
                                                std::to_string(kl::kGameStringMax) + " characters");
        }
        while (!argument.empty() && (argument.back() == '\n' || argument.back() == '\r' || argument.back() == ' '))
            argument.pop_back();
    } else {
        if (!options.hasArgument) return Fail(kl::kErrEmptyCommandLine, "no launch argument was given");
        argument = options.argument;
    }
    if (argument.empty()) return Fail(kl::kErrEmptyCommandLine, "the launch argument is empty");

    int result = ParseArgument(argument);
    if (result != 0) return result;

    result = ReadScript(options);
    if (result != 0) return result;

    switch (serviceCode_ & 0xFF) {
    case 1: p2pServer_ = kl::kSite1P2PServer; break;
    case 2: p2pServer_ = kl::kSite2P2PServer; break;
    default: p2pServer_.clear(); break;
    }
    return 0;
}

std::string CKLArgParser::ScriptFileFailure(const std::string& path, const char* what) const {
    const std::filesystem::path local = plat::CommandLinePath(path);
    std::error_code ec;
    if (!std::filesystem::exists(local, ec)) return "the file " + local.string() + " does not exist";
    if (!std::filesystem::is_regular_file(local, ec)) return local.string() + " is not a file";
    return "cannot read the " + std::string(what) + " file " + local.string();
}

int CKLArgParser::ReadScript(const kl::LaunchOptions& options) {
    int read = 0;
    std::string plainUrl;
    if (!options.cipherScriptFile.empty()) {
        read = script_->LoadCipherFile(options.cipherScriptFile);
    } else if (!options.plainScriptFile.empty()) {
        read = script_->LoadFromFile(options.plainScriptFile);
    } else {
        kl::SetLastFetchFailure({});
        read = script_->DownloadLaunchScript();
        if (read == 0) {
            kl::SetLastFetchFailure({});
            read = script_->DownloadPlainScript();
        }
    }
    if (read != 0) return 0;
    // Why no script: the file or the fetch, else what was read is no script.
    const std::string& file = !options.cipherScriptFile.empty() ? options.cipherScriptFile : options.plainScriptFile;
    std::string why;
    if (!file.empty()) {
        const std::filesystem::path local = plat::CommandLinePath(file);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(local, ec)) {
            why = ScriptFileFailure(file, "launcher script");
        } else if (!options.cipherScriptFile.empty() && !kl::ScriptCipherKey()) {
            why = "no script key is set, so the cipher script " + local.string() + " cannot be read";
        } else {
            why = local.string() + " is not a launcher script (an XML document whose top element is \"drovan\")";
        }
    } else if (std::string cipherUrl;
               !kl::ScriptAddresses(scriptBase_, gameCode_, serviceCode_, &cipherUrl, &plainUrl)) {
        why = "the service code " + std::to_string(serviceCode_) +
              " (pub10e) names no environment (0x100, 0x200 or 0x300)";
    } else {
        why = kl::LastFetchFailure();
        if (why.empty()) {
            why = "the launcher script " + plainUrl +
                  " is not a launcher script (an XML document whose top element is \"drovan\")";
        } else if (why.rfind("cannot fetch ", 0) == 0) {
            why = "cannot fetch the script " + why.substr(13);
        } else if (why.rfind("the ", 0) != 0) {
            why = "cannot fetch the script: " + why;
        }
    }
    return Fail(kl::kErrNoScript, why);
}

int CKLArgParser::ParseArgument(std::string_view text) {
    if (text.size() > kl::kGameStringMax) {
        return Fail(kl::kErrMissingKey,
                    "the launch argument is longer than " + std::to_string(kl::kGameStringMax) + " characters");
    }
    if (kl::StartsWithNoCase(text, "P=&")) return ParsePartnerArgument(text);
    return ParseLaunchArgument(text);
}

int CKLArgParser::ParseLaunchArgument(std::string_view text) {
    std::string gameString;
    if (!kl::BuildGameString(text, &gameString)) {
        return Fail(kl::kErrMissingKey, "the launch argument has a key or value that is too long");
    }
    std::string code, member, base, service;
    const struct {
        const char* key;
        const char* meaning;
        std::string* value;
    } needed[] = {{"k22e", "the game code", &code},
                  {"k3e", "the member id", &member},
                  {"klii", "the launcher script's base address", &base},
                  {"pub10e", "the service code", &service}};
    for (const auto& item : needed) {
        if (!kl::FindGameStringValue(item.key, gameString, item.value)) {
            return Fail(kl::kErrMissingKey,
                        "the launch argument has no \"" + std::string(item.key) + "\" (" + item.meaning + ")");
        }
    }
    // The last item's value runs into the game string's closing line feed,
    // which is no part of a code, a member id or an address.
    for (std::string* value : {&code, &member, &base}) {
        if (!value->empty() && value->back() == '\n') value->pop_back();
    }
    int serviceCode = 0;
    if (!kl::ParseDecimal(service, &serviceCode)) {
        std::string shown = service;
        while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
        return Fail(kl::kErrMissingKey, "the service code \"" + shown + "\" (pub10e) is not a number");
    }
    gameString_ = std::move(gameString);
    gameCode_ = std::move(code);
    memberId_ = std::move(member);
    scriptBase_ = std::move(base);
    serviceCode_ = serviceCode;
    return 0;
}

int CKLArgParser::ParsePartnerArgument(std::string_view text) {
    std::string member, code, service, base;
    const struct {
        const char* key;
        std::string* value;
    } needed[] = {{"P0", &member}, {"P1", &code}, {"P2", &service}, {"P3", &base}};
    for (const auto& item : needed) {
        if (!kl::FindPartnerValue(item.key, text, item.value)) {
            return Fail(kl::kErrMissingKey, "the partner argument has no \"" + std::string(item.key) + "\"");
        }
    }
    int serviceCode = 0;
    if (!kl::ParseDecimal(service, &serviceCode)) {
        return Fail(kl::kErrMissingKey, "the service code \"" + service + "\" (P2) is not a number");
    }
    gameString_ = std::string(text);
    memberId_ = std::move(member);
    gameCode_ = std::move(code);
    serviceCode_ = serviceCode;
    scriptBase_ = std::move(base);
    return 0;
}

int CKLArgParser::PrepareTempFolder(bool storeLog) {
    std::string folder = plat::ExpandEnvironmentStrings("%temp%\\drovan");
    if (folder.empty() || folder.find('%') != std::string::npos) return -3;
    std::error_code ec;
    std::filesystem::path local = plat::ResolvePath(folder);
    std::filesystem::create_directories(local, ec);
    if (!std::filesystem::is_directory(local, ec)) return -4;
    tempFolder_ = folder;
    kl::OpenLog(folder, storeLog);
    return 7;
}

int CKLArgParser::Initialize() {
    Fire("CKLArgParser_initializeStart");
    int result = binding_->PrepareCommonModules();
    Fire("CKLArgParser_initializeEnd");
    return result;
}
