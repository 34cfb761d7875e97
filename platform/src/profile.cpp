#include "plat/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "plat/host.h"
#include "plat/paths.h"
#include "replacefile.h"

namespace plat::profile {

namespace {

std::string_view Trim(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
    size_t e = s.size();
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

// One line of the file as read; entries carry their parsed names.
struct Line {
    enum Kind { kOther, kSection, kEntry } kind = kOther;
    std::string text;   // the line as written, without its line break
    std::string name;   // section name or key
    std::string value;  // entry value, quotes kept
};

struct Document {
    std::vector<Line> lines;
    std::string eol = "\r\n";  // line break of new files; an existing file keeps its own
};

Line ParseLine(std::string text) {
    Line line;
    line.text = std::move(text);
    // Names and values end at a zero byte: the C interface cannot carry one.
    std::string_view t = Trim(std::string_view(line.text.c_str()));
    if (t.empty() || t[0] == ';' || t[0] == '#') return line;
    if (t[0] == '[') {
        size_t close = t.find(']');
        line.kind = Line::kSection;
        line.name = std::string(Trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1)));
        return line;
    }
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) return line;
    std::string_view key = Trim(t.substr(0, eq));
    if (key.empty()) return line;
    line.kind = Line::kEntry;
    line.name = std::string(key);
    line.value = std::string(Trim(t.substr(eq + 1)));
    return line;
}

Document Parse(const std::string& content) {
    Document doc;
    if (!content.empty() && content.find("\r\n") == std::string::npos) doc.eol = "\n";
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string text = content.substr(start, end - start);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        doc.lines.push_back(ParseLine(std::move(text)));
        start = end + 1;
    }
    return doc;
}

std::string Unquote(const std::string& v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        return v.substr(1, v.size() - 2);
    }
    return v;
}

std::string FilePath(const char* file) {
    std::string name(file);
    if (name.find_first_of("\\/") == std::string::npos) {
        Folder(SpecialFolder::kWindows);  // made on first use, as on a fresh machine
        return ResolvePath(WindowsFolderName(SpecialFolder::kWindows) + "\\" + name).string();
    }
    return ResolvePath(name).string();
}

// An open, flock'd file, unlocked and closed on scope exit. A write never
// changes the file in place: it renames a new file over the name, so a
// writer that waited for the lock of a file already replaced opens the name
// again (readers of the old one still see a whole file).
class LockedFile {
public:
    LockedFile(const char* file, bool write) {
        if (file == nullptr || *file == '\0') return;
        path_ = FilePath(file);
        if (path_.empty()) return;
        for (int tries = 0;; ++tries) {
            fd_ = ::open(path_.c_str(), write ? (O_RDWR | O_CREAT | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC), 0644);
            if (fd_ < 0) return;
            while (::flock(fd_, write ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
            struct stat held {}, named {};
            bool same = ::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
                        held.st_ino == named.st_ino && held.st_dev == named.st_dev;
            // A reader is content with the whole file it holds, old or new.
            if (same || !write || tries == 100) {
                mode_ = held.st_mode & 07777;
                return;
            }
            ::close(fd_);  // replaced while we waited: take the new one
        }
    }
    ~LockedFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    bool ok() const { return fd_ >= 0; }

    std::string ReadAll() {
        std::string out;
        char buf[8192];
        off_t at = 0;
        for (;;) {
            ssize_t n = ::pread(fd_, buf, sizeof(buf), at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }

    // Replaces the content as a whole, still under this lock: killed at any
    // point, the file holds the old content or the new.
    bool Rewrite(const std::string& content) { return ::plat::detail::ReplaceFileContent(path_, content, mode_); }

private:
    std::string path_;
    int fd_ = -1;
    mode_t mode_ = 0644;
};

Document Load(const char* file) {
    LockedFile f(file, false);
    return f.ok() ? Parse(f.ReadAll()) : Document();
}

// Index of the first section line with that name, or npos.
size_t FindSection(const Document& doc, const std::string& section) {
    for (size_t i = 0; i < doc.lines.size(); ++i) {
        if (doc.lines[i].kind == Line::kSection && EqualsNoCase(doc.lines[i].name, section)) return i;
    }
    return std::string::npos;
}

// Calls f(line index) for each entry of the section starting at `at`.
template <typename F>
void ForEachEntry(const Document& doc, size_t at, F&& f) {
    if (at == std::string::npos) return;
    for (size_t i = at + 1; i < doc.lines.size() && doc.lines[i].kind != Line::kSection; ++i) {
        if (doc.lines[i].kind == Line::kEntry) f(i);
    }
}

std::optional<std::string> FindValue(const Document& doc, const std::string& section, const std::string& key) {
    std::optional<std::string> out;
    ForEachEntry(doc, FindSection(doc, section), [&](size_t i) {
        if (!out && EqualsNoCase(doc.lines[i].name, key)) out = Unquote(doc.lines[i].value);
    });
    return out;
}

// Copies a zero-separated list (each item already followed by its zero) with
// the cutting rules of the enumerations.
uint32_t CopyList(const std::string& list, char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return 0;
    if (list.size() + 1 <= size) {
        std::memcpy(buffer, list.data(), list.size());
        buffer[list.size()] = '\0';
        return static_cast<uint32_t>(list.size());
    }
    if (size < 2) {
        buffer[0] = '\0';
        return 0;
    }
    std::memcpy(buffer, list.data(), size - 2);
    buffer[size - 2] = '\0';
    buffer[size - 1] = '\0';
    return size - 2;
}

uint32_t CopyText(std::string_view text, char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return 0;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<uint32_t>(n);
}

bool HasLineBreak(const char* s) { return s != nullptr && std::strpbrk(s, "\r\n") != nullptr; }

std::string JoinLines(const Document& doc) {
    std::string out;
    for (const auto& line : doc.lines) {
        out += line.text;
        out += doc.eol;
    }
    return out;
}

Line MakeEntry(const std::string& key, const std::string& value) {
    return ParseLine(key + "=" + value);
}

}  // namespace

uint32_t GetString(const char* section, const char* key, const char* def, char* buffer, uint32_t size,
                   const char* file) {
    if (file == nullptr) {
        SetLastError(err::kInvalidParameter);
        return CopyText("", buffer, size);
    }
    Document doc = Load(file);
    if (section == nullptr) {
        std::string list;
        for (const auto& line : doc.lines) {
            if (line.kind == Line::kSection) list += line.name + '\0';
        }
        return CopyList(list, buffer, size);
    }
    if (key == nullptr) {
        std::string list;
        ForEachEntry(doc, FindSection(doc, section), [&](size_t i) { list += doc.lines[i].name + '\0'; });
        return CopyList(list, buffer, size);
    }
    if (auto value = FindValue(doc, section, key)) return CopyText(*value, buffer, size);
    std::string_view d = def != nullptr ? def : "";
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    SetLastError(err::kFileNotFound);
    return CopyText(d, buffer, size);
}

IntReading ReadInt(std::string_view v) {
    IntReading reading;
    bool negative = false;
    size_t i = 0;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) negative = v[i++] == '-';
    int64_t n = 0;
    bool clamped = false;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        reading.digits = true;
        n = n * 10 + (v[i] - '0');
        if (n > static_cast<int64_t>(UINT32_MAX)) {
            n = UINT32_MAX;  // clamp, keep going
            clamped = true;
        }
    }
    // Wraps like the 32-bit conversion on Windows reads.
    reading.value = static_cast<int32_t>(static_cast<uint32_t>(negative ? -n : n));
    reading.exact = reading.digits && !clamped && (negative ? -n : n) == reading.value;
    return reading;
}

int32_t GetInt(const char* section, const char* key, int32_t def, const char* file) {
    if (section == nullptr || key == nullptr || file == nullptr) return def;
    auto value = FindValue(Load(file), section, key);
    if (!value) return def;
    return ReadInt(*value).value;
}

uint32_t GetSection(const char* section, char* buffer, uint32_t size, const char* file) {
    if (section == nullptr || file == nullptr) return CopyList("", buffer, size);
    Document doc = Load(file);
    std::string list;
    ForEachEntry(doc, FindSection(doc, section),
                 [&](size_t i) { list += doc.lines[i].name + "=" + doc.lines[i].value + '\0'; });
    return CopyList(list, buffer, size);
}

bool WriteString(const char* section, const char* key, const char* value, const char* file) {
    // All three null: "flush the cache"; every write already went to the file.
    if (section == nullptr && key == nullptr && value == nullptr && file != nullptr) return true;
    if (section == nullptr || file == nullptr || HasLineBreak(section) || HasLineBreak(key) ||
        HasLineBreak(value) || std::strchr(section, ']') != nullptr || (key != nullptr && std::strchr(key, '=')) ||
        Trim(section).empty() || (key != nullptr && Trim(key).empty())) {
        SetLastError(err::kInvalidParameter);
        return false;
    }
    LockedFile f(file, true);
    if (!f.ok()) {
        SetLastError(errno == ENOENT ? err::kPathNotFound : err::kAccessDenied);
        return false;
    }
    Document doc = Parse(f.ReadAll());
    std::string sectionName(Trim(section));
    size_t at = FindSection(doc, sectionName);

    if (key == nullptr) {  // delete the section
        if (at == std::string::npos) return true;
        size_t end = at + 1;
        while (end < doc.lines.size() && doc.lines[end].kind != Line::kSection) ++end;
        doc.lines.erase(doc.lines.begin() + static_cast<ptrdiff_t>(at), doc.lines.begin() + static_cast<ptrdiff_t>(end));
    } else {
        std::string keyName(Trim(key));
        size_t found = std::string::npos;
        size_t last = at;
        ForEachEntry(doc, at, [&](size_t i) {
            if (found == std::string::npos && EqualsNoCase(doc.lines[i].name, keyName)) found = i;
            last = i;
        });
        if (value == nullptr) {
            if (found == std::string::npos) return true;
            doc.lines.erase(doc.lines.begin() + static_cast<ptrdiff_t>(found));
        } else if (found != std::string::npos) {
            doc.lines[found] = MakeEntry(doc.lines[found].name, value);
        } else if (at != std::string::npos) {
            doc.lines.insert(doc.lines.begin() + static_cast<ptrdiff_t>(last + 1), MakeEntry(keyName, value));
        } else {
            doc.lines.push_back(ParseLine("[" + sectionName + "]"));
            doc.lines.push_back(MakeEntry(keyName, value));
        }
    }
    if (!f.Rewrite(JoinLines(doc))) {
        SetLastError(err::kAccessDenied);
        return false;
    }
    return true;
}

std::string ReadString(const std::string& file, const std::string& section, const std::string& key,
                       const std::string& def) {
    auto value = FindValue(Load(file.c_str()), section, key);
    return value ? *value : def;
}

std::vector<std::string> SectionNames(const std::string& file) {
    std::vector<std::string> out;
    for (const auto& line : Load(file.c_str()).lines) {
        if (line.kind == Line::kSection) out.push_back(line.name);
    }
    return out;
}

std::vector<std::string> KeyNames(const std::string& file, const std::string& section) {
    Document doc = Load(file.c_str());
    std::vector<std::string> out;
    ForEachEntry(doc, FindSection(doc, section), [&](size_t i) { out.push_back(doc.lines[i].name); });
    return out;
}

std::vector<std::pair<std::string, std::string>> SectionEntries(const std::string& file, const std::string& section) {
    Document doc = Load(file.c_str());
    std::vector<std::pair<std::string, std::string>> out;
    ForEachEntry(doc, FindSection(doc, section),
                 [&](size_t i) { out.emplace_back(doc.lines[i].name, Unquote(doc.lines[i].value)); });
    return out;
}

}  // namespace plat::profile
