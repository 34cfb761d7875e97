#include "plat/shortcut.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "plat/file.h"
#include "plat/paths.h"
#include "plat/process.h"

namespace plat::shortcut {

namespace fs = std::filesystem;

namespace {

constexpr char kGroup[] = "[Desktop Entry]";
// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

fs::path EnvDir(const char* var, const fs::path& fallbackBelowHome) {
    if (const char* v = std::getenv(var); v != nullptr && *v == '/') return v;
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr && *home != '\0' ? home : "/tmp") / fallbackBelowHome;
}

bool PrivateRoot() {
    const char* r = std::getenv("PELMORA_ROOT");
    return r != nullptr && *r != '\0';
}

fs::path Made(fs::path dir) {
    RequireOwnFolder(dir, "the shortcut folder");
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && EqualsNoCase(s.substr(s.size() - suffix.size()), suffix);
}

std::string Stem(const fs::path& file) {
    std::string name = file.filename().string();
    for (const char* ending : {".lnk", ".url", ".desktop"}) {
        if (EndsWithNoCase(name, ending)) return name.substr(0, name.size() - std::string_view(ending).size());
    }
    return name;
}

// `p` relative to `base` when it lies beneath it.
std::optional<fs::path> Beneath(const fs::path& p, const fs::path& base) {
    fs::path rel = p.lexically_relative(base);
    if (rel.empty() || rel.native().rfind("..", 0) == 0) return std::nullopt;
    return rel;
}

// String escapes of desktop-entry values.
std::string EscapeValue(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    if (!out.empty() && out[0] == ' ') out = "\\s" + out.substr(1);
    return out;
}

std::string UnescapeValue(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char n = s[++i];
        switch (n) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default:
                out += '\\';
                out += n;
        }
    }
    return out;
}

std::string QuoteOne(const std::string& arg) {
    std::string body;
    for (char c : arg) {
        if (c == '%') {
            body += "%%";
            continue;
        }
        body += c;
    }
    bool needsQuotes = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
    if (!needsQuotes) return body;
    std::string out = "\"";
    for (char c : body) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool WriteText(const fs::path& file, const std::string& text, bool executable) {
    AtomicReplace replace = AtomicReplace::Begin(file, executable ? 0755 : 0644);
    if (!replace) return false;
    if (!replace.file().Write(text.data(), text.size()) || !replace.Commit()) return false;
    ::chmod(file.c_str(), executable ? 0755 : 0644);
    return true;
}

}  // namespace

fs::path DesktopDir() {
    if (PrivateRoot()) return Made(StateRoot() / "xdg" / "Desktop");
    return Made(EnvDir("XDG_DESKTOP_DIR", "Desktop"));
}

fs::path ApplicationsDir() {
    if (PrivateRoot()) return Made(StateRoot() / "xdg" / "applications");
    if (const char* d = std::getenv("XDG_DATA_HOME"); d != nullptr && *d == '/') return Made(fs::path(d) / "applications");
    const char* home = std::getenv("HOME");
    return Made(fs::path(home != nullptr && *home != '\0' ? home : "/tmp") / ".local/share/applications");
}

fs::path LocalFile(std::string_view shortcutPath) {
    fs::path p = ResolvePath(shortcutPath);
    if (p.empty() || p.filename().empty()) return {};
    std::string file = Stem(p) + ".desktop";
    fs::path parent = p.parent_path();
    for (SpecialFolder desktop : {SpecialFolder::kDesktop, SpecialFolder::kCommonDesktop}) {
        if (parent == Folder(desktop)) return DesktopDir() / file;
    }
    for (SpecialFolder programs : {SpecialFolder::kPrograms, SpecialFolder::kCommonPrograms}) {
        if (auto rel = Beneath(parent, Folder(programs))) {
            std::string prefix;
            for (const auto& part : *rel) {
                if (part != ".") prefix += part.string() + "-";
            }
            return ApplicationsDir() / (prefix + file);
        }
    }
    return parent / file;
}

std::string QuoteExec(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& arg : argv) {
        if (!out.empty()) out += ' ';
        out += QuoteOne(arg);
    }
    return out;
}

std::optional<std::vector<std::string>> SplitExec(std::string_view exec) {
    std::vector<std::string> args;
    std::string current;
    bool inArg = false, quoted = false, fieldCode = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        if (quoted) {
            if (c == '\\' && i + 1 < exec.size()) {
                current += exec[++i];
            } else if (c == '"') {
                quoted = false;
            } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
                current += '%';
                ++i;
            } else {
                current += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inArg && !(fieldCode && current.empty())) args.push_back(current);
            current.clear();
            inArg = fieldCode = false;
            continue;
        }
        inArg = true;
        if (c == '"') {
            quoted = true;
        } else if (c == '%' && i + 1 < exec.size()) {
            if (exec[i + 1] == '%') {
                current += '%';
            } else {
                fieldCode = true;  // %f, %u, %i...: filled in by a launcher, not ours
            }
            ++i;
        } else {
            current += c;
        }
    }
    if (quoted) return std::nullopt;
    if (inArg && !(fieldCode && current.empty())) args.push_back(current);
    return args;
}

std::string FormatDesktopEntry(const Entry& e) {
    std::string out = std::string(kGroup) + "\n";
    out += "Version=1.0\n";
    out += e.type == Entry::Type::kLink ? "Type=Link\n" : "Type=Application\n";
    out += "Name=" + EscapeValue(e.name) + "\n";
    if (!e.comment.empty()) out += "Comment=" + EscapeValue(e.comment) + "\n";
    if (e.type == Entry::Type::kApplication) out += "Exec=" + EscapeValue(QuoteExec(e.argv)) + "\n";
    if (!e.url.empty()) out += "URL=" + EscapeValue(e.url) + "\n";
    if (!e.workingDir.empty()) out += "Path=" + EscapeValue(e.workingDir) + "\n";
    if (!e.icon.empty()) out += "Icon=" + EscapeValue(e.icon) + "\n";
    return out;
}

std::optional<Entry> ParseDesktopEntry(std::string_view text) {
    Entry e;
    bool inGroup = false, sawGroup = false, sawType = false;
    std::optional<std::string> exec;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inGroup = line == kGroup;
            sawGroup = sawGroup || inGroup;
            continue;
        }
        if (!inGroup) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
        std::string_view raw = line.substr(eq + 1);
        while (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
        std::string value = UnescapeValue(raw);
        if (key == "Type") {
            if (value == "Link") {
                e.type = Entry::Type::kLink;
            } else if (value == "Application") {
                e.type = Entry::Type::kApplication;
            } else {
                return std::nullopt;
            }
            sawType = true;
        } else if (key == "Name") {
            e.name = value;
        } else if (key == "Comment") {
            e.comment = value;
        } else if (key == "Exec") {
            exec = value;
        } else if (key == "Path") {
            e.workingDir = value;
        } else if (key == "Icon") {
            e.icon = value;
        } else if (key == "URL") {
            e.url = value;
        }
    }
    if (!sawGroup || !sawType) return std::nullopt;
    if (e.type == Entry::Type::kApplication) {
        if (!exec) return std::nullopt;
        auto argv = SplitExec(*exec);
        if (!argv || argv->empty()) return std::nullopt;
        e.argv = std::move(*argv);
    } else if (e.url.empty()) {
        return std::nullopt;
    }
    return e;
}

bool Save(std::string_view shortcutPath, const Entry& entry) {
    fs::path file = LocalFile(shortcutPath);
    if (file.empty()) return false;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    return WriteText(file, FormatDesktopEntry(entry), true);
}

bool SaveShellLinkArgv(std::string_view shortcutPath, std::string_view target,
                       const std::vector<std::string>& arguments, std::string_view workingDir,
                       std::string_view icon, std::string_view comment) {
    Entry e;
    e.name = Stem(ResolvePath(shortcutPath));
    // A target may come quoted ("\"C:\\Program Files\\x.exe\""), as Windows accepts.
    std::string program(target);
    if (program.size() >= 2 && program.front() == '"' && program.back() == '"') program = program.substr(1, program.size() - 2);
    fs::path local = ResolvePath(program);
    if (local.empty()) return false;
    e.argv.push_back(local.string());
    e.argv.insert(e.argv.end(), arguments.begin(), arguments.end());
    if (!workingDir.empty()) e.workingDir = ResolvePath(workingDir).string();
    if (!icon.empty()) e.icon = ResolvePath(icon).string();
    e.comment = std::string(comment);
    return Save(shortcutPath, e);
}

bool SaveShellLink(std::string_view shortcutPath, std::string_view target, std::string_view arguments,
                   std::string_view workingDir, std::string_view icon, std::string_view comment) {
    std::vector<std::string> items;
    if (!arguments.empty()) {
        // The tail of a command line: split after a stand-in program name.
        auto args = SplitCommandLine("x " + std::string(arguments));
        items.assign(args.begin() + 1, args.end());
    }
    return SaveShellLinkArgv(shortcutPath, target, items, workingDir, icon, comment);
}

bool SaveInternetShortcut(std::string_view shortcutPath, std::string_view url, std::string_view icon,
                          std::string_view comment) {
    Entry e;
    e.type = Entry::Type::kLink;
    e.name = Stem(ResolvePath(shortcutPath));
    e.url = std::string(url);
    if (!icon.empty()) e.icon = ResolvePath(icon).string();
    e.comment = std::string(comment);
    return Save(shortcutPath, e);
}

std::optional<Entry> Read(std::string_view shortcutPath) {
    fs::path file = LocalFile(shortcutPath);
    if (file.empty()) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ParseDesktopEntry(ss.str());
}

bool Exists(std::string_view shortcutPath) {
    fs::path file = LocalFile(shortcutPath);
    std::error_code ec;
    return !file.empty() && fs::is_regular_file(file, ec);
}

bool Delete(std::string_view shortcutPath) {
    fs::path file = LocalFile(shortcutPath);
    std::error_code ec;
    return !file.empty() && fs::remove(file, ec);
}

}  // namespace plat::shortcut
