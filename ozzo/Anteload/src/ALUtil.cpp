#include "ALUtil.h"

#include <openssl/evp.h>
#include <pugixml.hpp>
#include <zlib.h>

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

// ---- files ------------------------------------------------------------------

uint32_t FileCrc32(const std::string& path, bool* ok) {
    *ok = false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    unsigned char block[4096];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) crc = crc32(crc, block, static_cast<uInt>(n));
    *ok = !std::ferror(f);
    std::fclose(f);
    return static_cast<uint32_t>(crc);
}

// ---- file-hash cache --------------------------------------------------------

bool FileHashCache::Set(std::string_view folder, std::string_view name, uint32_t digest) {
    auto& list = folders_[LowerAscii(folder.substr(0, 260))];
    const std::string lower = LowerAscii(name.substr(0, 260));
    for (auto& record : list) {
        if (record.first == lower) {
            record.second = digest;
            return true;
        }
    }
    list.emplace_back(lower, digest);
    return true;
}

bool FileHashCache::Lookup(std::string_view folder, std::string_view name, uint32_t* digest) const {
    auto it = folders_.find(LowerAscii(folder.substr(0, 260)));
    if (it == folders_.end()) return false;
    const std::string lower = LowerAscii(name.substr(0, 260));
    for (const auto& record : it->second) {
        if (record.first == lower) {
            *digest = record.second;
            return true;
        }
    }
    return false;
}

bool FileHashCache::Load(const std::string& gameId, const std::string& cacheFolder) {
    const std::string path = cacheFolder + "/" + LowerAscii(gameId) + ".xml";
    pugi::xml_document doc;
    if (!std::filesystem::exists(path) || !doc.load_file(path.c_str())) return false;
    pugi::xml_node list = doc.child("cache").child("filelist");
    if (!list) return false;
    for (pugi::xml_node folder : list.children("filepath")) {
        const pugi::xml_attribute value = folder.attribute("value");
        for (pugi::xml_node file : folder.children("file")) {
            const pugi::xml_attribute name = file.attribute("name");
            const pugi::xml_node text = file.first_child();
            if (!value || !name || text.type() != pugi::node_pcdata) continue;
            const char* p = text.value();
            const bool negative = *p == '-';
            if (negative) ++p;
            uint32_t n = 0;
            for (; *p >= '0' && *p <= '9'; ++p) n = n * 10 + static_cast<uint32_t>(*p - '0');
            Set(value.value(), name.value(), negative ? 0u - n : n);
        }
    }
    return true;
}

bool FileHashCache::Save(const std::string& gameId, const std::string& cacheFolder) const {
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    auto cache = doc.append_child("cache");
    cache.append_child(pugi::node_comment).set_value("Cache for file hash");
    auto list = cache.append_child("filelist");
    for (const auto& [key, records] : folders_) {
        auto folder = list.append_child("filepath");
        folder.append_attribute("value") = key.c_str();
        for (const auto& [name, digest] : records) {
            auto file = folder.append_child("file");
            file.append_attribute("name") = name.c_str();
            file.text().set(std::to_string(digest).c_str());
        }
    }
    const std::string path = cacheFolder + "/" + LowerAscii(gameId) + ".xml";
    const std::string temporary = path + ".tmp";
    plat::SetFileAttributes(path, plat::kAttrNormal);
    if (!doc.save_file(temporary.c_str(), "    ")) return false;
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        return false;
    }
    plat::SetFileAttributes(path, plat::kAttrHidden);
    return true;
}

}  // namespace anteload
