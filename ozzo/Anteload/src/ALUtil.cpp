#include "ALUtil.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "plat/fileattr.h"
#include "plat/rawfile.h"
#include "plat/registry.h"

namespace anteload {

namespace {

std::mutex g_logLock;
std::string g_logPath;  // guarded by g_logLock

std::string SettingText(const char* name, const char* fallback) {
    auto v = plat::reg::GetString(plat::reg::kLocalMachine, kSettingsKey, name);
    return v && !v->empty() ? *v : std::string(fallback);
}

}  // namespace

// ---- log --------------------------------------------------------------------

void OpenLog(const std::string& path) {
    std::lock_guard<std::mutex> hold(g_logLock);
    g_logPath = path;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::binary | std::ios::trunc);
}

void WriteLog(const char* format, ...) {
    char message[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char line[4096];
    std::snprintf(line, sizeof line, "[%02d:%02d:%02d] %s\n", tm.tm_hour, tm.tm_min, tm.tm_sec, message);
    std::lock_guard<std::mutex> hold(g_logLock);
    if (g_logPath.empty()) return;
    if (FILE* f = std::fopen(g_logPath.c_str(), "ab")) {
        std::fputs(line, f);
        std::fclose(f);
    }
}

std::string LogPath() {
    std::lock_guard<std::mutex> hold(g_logLock);
    return g_logPath;
}

// ---- settings ---------------------------------------------------------------

std::string NetCheckerAddress() { return SettingText(kNetCheckerValue, kDefaultNetChecker); }

std::string ArchiveWord() {
    std::string w = SettingText(kArchiveWordValue, kDefaultArchiveWord);
    bool ok = w.size() == 5;
    for (char c : w) ok = ok && c >= 'a' && c <= 'z';
    return ok ? w : std::string(kDefaultArchiveWord);
}

std::string ArchiveKey() {
    std::string k = SettingText(kArchiveKeyValue, kDefaultArchiveKey);
    bool ok = k.size() == 16;
    for (char c : k) ok = ok && c > 0x20 && c < 0x7F;
    return ok ? k : std::string(kDefaultArchiveKey);
}

// ---- archive password -------------------------------------------------------

std::string ArchivePasswordTransform(std::string_view seed, std::string_view key) {
    if (key.size() != 16) return {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return {};
    std::vector<unsigned char> out(seed.size() + 32);
    int n1 = 0;
    int n2 = 0;
    const bool ok =
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 1) == 1 &&
        EVP_EncryptUpdate(ctx, out.data(), &n1, reinterpret_cast<const unsigned char*>(seed.data()),
                          static_cast<int>(seed.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return {};
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < n1 + n2; ++i) {
        hex += kHex[out[i] >> 4];
        hex += kHex[out[i] & 15];
    }
    return hex;
}

std::string BuildArchivePassword(std::string_view gameCode, uint32_t version, std::string_view word,
                                 std::string_view key) {
    const std::string seed =
        std::string(word) + "_" + LowerAscii(gameCode.substr(0, 1024)) + "_" + std::to_string(version);
    return ArchivePasswordTransform(seed, key);
}

// ---- parsers ----------------------------------------------------------------

int64_t LeadingInt(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value < INT64_MAX / 16) value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

int ParseCdnTraffic(std::string_view report) {
    if (report.find("error") != std::string_view::npos) return -1;
    size_t i = 0;
    while (i < report.size() && (report[i] == ' ' || report[i] == '\n')) ++i;
    if (i == report.size()) i = 0;
    int64_t sum = 0;
    bool nameNext = true;
    std::string word;
    for (; i < report.size(); ++i) {
        const char c = report[i];
        word += c;
        if (c != ' ' && c != '\n') continue;
        if (nameNext) {
            if (word.find("ozzo") == std::string::npos) return -1;
        } else {
            // A word's own number; the sum is kept in 64 bits, so a report
            // of large figures cannot wrap into a small traffic.
            int64_t v = LeadingInt(word);
            if (v > INT32_MAX) v = INT32_MAX;
            if (v < INT32_MIN) v = INT32_MIN;
            sum += v;
        }
        nameNext = !nameNext;
        word.clear();
    }
    if (sum >= INT32_MAX) return -1;
    const int64_t traffic = sum / 1024;
    return traffic >= 1 ? static_cast<int>(traffic) : -1;
}

uint32_t ParseVersionText(std::string_view text) {
    return static_cast<uint32_t>(static_cast<int32_t>(LeadingInt(text)));
}

bool TrimRightAtBackslash(std::string* path) {
    for (size_t i = path->size(); i-- > 1;) {
        if ((*path)[i] == '\\') {
            path->resize(i);
            return true;
        }
    }
    return false;
}

void SplitCacheName(std::string_view name, std::string* folder, std::string* file) {
    const size_t slash = name.rfind('/');
    if (slash == std::string_view::npos || slash == 0) {
        *folder = "/";
        *file = std::string(slash == 0 ? name.substr(1) : name);
        return;
    }
    *folder = std::string(name.substr(0, slash));
    if (folder->front() != '/') folder->insert(0, "/");
    *file = std::string(name.substr(slash + 1));
}

std::string LowerAscii(std::string_view text) {
    std::string s(text);
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

int UnzipRemainTime(uint64_t archiveSize, uint64_t compressedDone, uint64_t elapsedMs) {
    if (elapsedMs == 0) elapsedMs = 1;
    const uint64_t perMs = compressedDone / elapsedMs;
    const uint64_t rate = perMs > UINT64_MAX / 1024 ? UINT64_MAX / 1000 : perMs * 1024 / 1000;
    const uint64_t left = archiveSize > compressedDone ? archiveSize - compressedDone : 0;
    if (left == 0 || rate == 0) return 0;
    return static_cast<int>(std::min<uint64_t>(left / rate, INT32_MAX));
}

}  // namespace anteload
