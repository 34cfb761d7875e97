#include "plat/atom.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "plat/errors.h"
#include "plat/host.h"
#include "plat/paths.h"
#include "lineescape.h"

namespace plat::atom {

namespace fs = std::filesystem;

namespace {

struct Entry {
    uint32_t count = 0;
    std::string name;
};
using Table = std::map<Atom, Entry>;

constexpr unsigned kMaxIntegerAtom = kFirstStringAtom - 1;

bool SameName(std::string_view a, std::string_view b) { return EqualsNoCase(a, b); }

// "#N": the integer atom N; 0 when the text is not of that form, with
// `bad` set when it starts with '#' but N is not a usable number.
Atom IntegerAtom(std::string_view name, bool& bad) {
    bad = false;
    if (name.empty() || name[0] != '#') return 0;
    unsigned value = 0;
    if (name.size() < 2 || name.size() > 6) {
        bad = true;
        return 0;
    }
    for (char c : name.substr(1)) {
        if (c < '0' || c > '9') {
            bad = true;
            return 0;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > kMaxIntegerAtom) {
        bad = true;
        return 0;
    }
    return static_cast<Atom>(value);
}


// The table file and its lock, held for the life of the object.
class Locked {
public:
    Locked() {
        fs::path dir = RuntimeDir();
        if (dir.empty()) return;
        path_ = dir / "atoms";
        fd_ = ::open((dir / "atoms.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Locked() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Lines "ATOM COUNT NAME" (hex, decimal, escaped); damaged lines are skipped.
    Table Read() const {
        Table table;
        std::ifstream in(path_);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            unsigned atom = 0;
            uint32_t count = 0;
            if (!(fields >> std::hex >> atom >> std::dec >> count) || fields.get() != ' ') continue;
            std::string name;
            std::getline(fields, name);
            if (atom < kFirstStringAtom || atom > 0xFFFF || count == 0) continue;
            table[static_cast<Atom>(atom)] = Entry{count, detail::UnescapeLine(name)};
        }
        return table;
    }

    bool Write(const Table& table) const {
        fs::path temp = path_;
        temp += ".new";
        {
            std::ofstream out(temp, std::ios::trunc);
            for (const auto& [atom, e] : table) {
                char head[32];
                std::snprintf(head, sizeof(head), "%04X %u ", atom, e.count);
                out << head << detail::EscapeLine(e.name) << '\n';
            }
            if (!out.flush()) return false;
        }
        std::error_code ec;
        fs::rename(temp, path_, ec);
        return !ec;
    }

private:
    int fd_ = -1;
    fs::path path_;
};

bool ValidName(std::string_view name) { return !name.empty() && name.size() <= kMaxAtomName; }

}  // namespace

Atom GlobalAddAtom(std::string_view name) {
    bool bad = false;
    if (Atom a = IntegerAtom(name, bad); a != 0 || bad) {
        if (bad) SetLastError(err::kInvalidParameter);
        return a;
    }
    if (!ValidName(name)) {
        SetLastError(err::kInvalidParameter);
        return 0;
    }
    Locked lock;
    if (!lock.ok()) {
        SetLastError(err::kAccessDenied);
        return 0;
    }
    Table table = lock.Read();
    Atom atom = 0;
    for (auto& [a, e] : table) {
        if (SameName(e.name, name)) {
            ++e.count;
            atom = a;
            break;
        }
    }
    if (atom == 0) {
        // The lowest free number, so numbers stay small as on Windows.
        for (unsigned a = kFirstStringAtom; a <= 0xFFFF; ++a) {
            if (table.count(static_cast<Atom>(a)) == 0) {
                atom = static_cast<Atom>(a);
                break;
            }
        }
        if (atom == 0) {
            SetLastError(err::kNotEnoughMemory);
            return 0;
        }
        table[atom] = Entry{1, std::string(name)};
    }
    if (!lock.Write(table)) {
        SetLastError(err::kAccessDenied);
        return 0;
    }
    return atom;
}

Atom GlobalFindAtom(std::string_view name) {
    bool bad = false;
    if (Atom a = IntegerAtom(name, bad); a != 0 || bad) {
        if (bad) SetLastError(err::kInvalidParameter);
        return a;
    }
    if (ValidName(name)) {
        Locked lock;
        for (const auto& [a, e] : lock.Read()) {
            if (SameName(e.name, name)) return a;
        }
    }
    SetLastError(err::kFileNotFound);
    return 0;
}

std::optional<std::string> GlobalGetAtomName(Atom atom) {
    if (atom != 0 && atom < kFirstStringAtom) return "#" + std::to_string(atom);
    if (atom != 0) {
        Locked lock;
        Table table = lock.Read();
        if (auto it = table.find(atom); it != table.end()) return it->second.name;
    }
    SetLastError(err::kInvalidHandle);
    return std::nullopt;
}

Atom GlobalDeleteAtom(Atom atom) {
    if (atom != 0 && atom < kFirstStringAtom) return 0;
    Locked lock;
    Table table = lock.Read();
    auto it = table.find(atom);
    if (!lock.ok() || it == table.end()) {
        SetLastError(err::kInvalidHandle);
        return atom;
    }
    if (--it->second.count == 0) table.erase(it);
    if (!lock.Write(table)) {
        SetLastError(err::kAccessDenied);
        return atom;
    }
    return 0;
}

uint32_t ReferenceCount(Atom atom) {
    Locked lock;
    Table table = lock.Read();
    auto it = table.find(atom);
    return it == table.end() ? 0 : it->second.count;
}

}  // namespace plat::atom
