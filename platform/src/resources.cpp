#include "plat/resources.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "plat/module.h"

namespace plat::res {

namespace fs = std::filesystem;

namespace {

struct Registered {
    const Entry* entries;
    size_t count;
    fs::path module;
};

std::mutex& Mutex() {
    static std::mutex mu;
    return mu;
}

std::vector<Registered>& Modules() {
    static auto* modules = new std::vector<Registered>;  // never destroyed: unregistering runs at exit
    return *modules;
}

// The module holding `address` (the caller of our public functions).
fs::path ModuleOf(const void* address) { return ModulePathFromAddress(address); }

std::string Language(std::string_view language) {
    std::string lang(language.empty() ? UserLanguage() : std::string(language));
    size_t cut = lang.find_first_of("_.@-");
    if (cut != std::string::npos) lang.erase(cut);
    for (char& c : lang) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lang;
}

std::string Unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[++i];
            out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
        } else {
            out += s[i];
        }
    }
    return out;
}

// String `id` of one table's text.
std::optional<std::string> FindInTable(std::string_view table, uint32_t id) {
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        if (end == std::string_view::npos) end = table.size();
        std::string_view line = table.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        size_t digits = 0;
        uint64_t number = 0;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9' && digits < 10) {
            number = number * 10 + static_cast<uint64_t>(line[digits] - '0');
            ++digits;
        }
        if (digits == 0 || number != id) continue;
        std::string_view text = line.substr(digits);
        if (!text.empty() && (text[0] == ' ' || text[0] == '\t')) text.remove_prefix(1);
        return Unescape(text);
    }
    return std::nullopt;
}

std::optional<std::string> StringIn(const fs::path& module, uint32_t id, const std::string& language) {
    std::lock_guard<std::mutex> lock(Mutex());
    for (const auto& m : Modules()) {
        if (m.module != module) continue;
        for (size_t i = 0; i < m.count; ++i) {
            const Entry& e = m.entries[i];
            if (e.language == nullptr || language != e.language) continue;
            if (auto s = FindInTable(std::string_view(reinterpret_cast<const char*>(e.data), e.size), id)) return s;
        }
    }
    return std::nullopt;
}

}  // namespace

Registration::Registration(const Entry* entries, size_t count) : entries_(entries) {
    fs::path module = ModuleOf(entries);
    std::lock_guard<std::mutex> lock(Mutex());
    Modules().push_back(Registered{entries, count, module});
}

Registration::~Registration() {
    std::lock_guard<std::mutex> lock(Mutex());
    auto& modules = Modules();
    for (auto it = modules.begin(); it != modules.end(); ++it) {
        if (it->entries == entries_) {
            modules.erase(it);
            break;
        }
    }
}

std::optional<std::span<const uint8_t>> Find(uint32_t id, const fs::path& module) {
    fs::path owner = module.empty() ? ModuleOf(__builtin_return_address(0)) : module;
    std::lock_guard<std::mutex> lock(Mutex());
    for (const auto& m : Modules()) {
        if (m.module != owner) continue;
        for (size_t i = 0; i < m.count; ++i) {
            const Entry& e = m.entries[i];
            if (e.language == nullptr && e.id == id) return std::span<const uint8_t>(e.data, e.size);
        }
    }
    return std::nullopt;
}

std::optional<std::string> LoadString(uint32_t id, std::string_view language, const fs::path& module) {
    fs::path owner = module.empty() ? ModuleOf(__builtin_return_address(0)) : module;
    std::string lang = Language(language);
    if (auto s = StringIn(owner, id, lang)) return s;
    if (lang != "en") return StringIn(owner, id, "en");
    return std::nullopt;
}

std::string UserLanguage() {
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (v == nullptr || *v == '\0') continue;
        std::string lang(v);
        size_t cut = lang.find_first_of(":_.@-");
        if (cut != std::string::npos) lang.erase(cut);
        if (lang == "C" || lang == "POSIX" || lang.empty()) return "en";
        for (char& c : lang) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return lang;
    }
    return "en";
}

}  // namespace plat::res
