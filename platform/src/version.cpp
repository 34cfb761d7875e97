#include "plat/version.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "plat/paths.h"

namespace plat {

namespace {

constexpr char kMagic[8] = {'P', 'L', 'V', 'E', 'R', 'S', '1', '\0'};
constexpr uint32_t kMaxSections = 4096;  // more than any real file; bounds the work on damaged ones

// Reads `len` bytes at `offset`; false when out of range.
using ReadAt = std::function<bool(uint64_t offset, void* out, size_t len)>;

std::optional<FileVersion> DecodeRecord(const uint8_t* rec) {
    if (std::memcmp(rec, kMagic, sizeof(kMagic)) != 0) return std::nullopt;
    FileVersion v;
    for (int i = 0; i < 4; ++i) v.parts[i] = static_cast<uint16_t>(rec[8 + 2 * i] | (rec[9 + 2 * i] << 8));
    const char* desc = reinterpret_cast<const char*>(rec + 16);
    v.description.assign(desc, strnlen(desc, 256));
    return v;
}

template <typename Ehdr, typename Shdr>
std::optional<FileVersion> FindStamp(const ReadAt& read, uint64_t fileSize) {
    Ehdr eh;
    if (!read(0, &eh, sizeof(eh))) return std::nullopt;
    if (eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0 || eh.e_shnum > kMaxSections ||
        eh.e_shstrndx >= eh.e_shnum) {
        return std::nullopt;
    }
    std::vector<Shdr> sections(eh.e_shnum);
    if (eh.e_shoff > fileSize || !read(eh.e_shoff, sections.data(), sizeof(Shdr) * sections.size())) {
        return std::nullopt;
    }
    const Shdr& names = sections[eh.e_shstrndx];
    for (const Shdr& sh : sections) {
        if (sh.sh_size < kVersionRecordSize || sh.sh_type == SHT_NOBITS) continue;
        char name[sizeof(kVersionSection)];
        if (sh.sh_name >= names.sh_size || names.sh_size - sh.sh_name < sizeof(name)) continue;
        if (!read(names.sh_offset + sh.sh_name, name, sizeof(name))) continue;
        if (std::memcmp(name, kVersionSection, sizeof(name)) != 0) continue;
        uint8_t rec[kVersionRecordSize];
        if (!read(sh.sh_offset, rec, sizeof(rec))) return std::nullopt;
        return DecodeRecord(rec);
    }
    return std::nullopt;
}

std::optional<FileVersion> Parse(const ReadAt& read, uint64_t fileSize) {
    unsigned char ident[EI_NIDENT];
    if (!read(0, ident, sizeof(ident)) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
    if (ident[EI_DATA] != ELFDATA2LSB) return std::nullopt;
    if (ident[EI_CLASS] == ELFCLASS64) return FindStamp<Elf64_Ehdr, Elf64_Shdr>(read, fileSize);
    if (ident[EI_CLASS] == ELFCLASS32) return FindStamp<Elf32_Ehdr, Elf32_Shdr>(read, fileSize);
    return std::nullopt;
}

}  // namespace

std::string FileVersion::ToString() const {
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
           std::to_string(parts[3]);
}

std::optional<FileVersion> ParseFileVersion(const uint8_t* data, size_t size) {
    ReadAt read = [&](uint64_t offset, void* out, size_t len) {
        if (offset > size || len > size - offset) return false;
        std::memcpy(out, data + offset, len);
        return true;
    };
    return Parse(read, size);
}

std::optional<FileVersion> ReadFileVersion(std::string_view path) {
    std::string local = ResolvedPath(path).string();
    if (local.empty()) return std::nullopt;
    int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    std::optional<FileVersion> result;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        uint64_t size = static_cast<uint64_t>(st.st_size);
        ReadAt read = [&](uint64_t offset, void* out, size_t len) {
            if (offset > size || len > size - offset) return false;
            ssize_t n;
            do {
                n = ::pread(fd, out, len, static_cast<off_t>(offset));
            } while (n < 0 && errno == EINTR);
            return n == static_cast<ssize_t>(len);
        };
        result = Parse(read, size);
    }
    ::close(fd);
    return result;
}

std::optional<FileVersion> ParseVersionText(std::string_view text) {
    FileVersion v;
    size_t part = 0;
    uint32_t value = 0;
    bool digits = false;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.' || text[i] == ',') {
            if (!digits || part >= 4) return std::nullopt;
            v.parts[part++] = static_cast<uint16_t>(value);
            value = 0;
            digits = false;
        } else if (text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<uint32_t>(text[i] - '0');
            if (value > 0xFFFF) return std::nullopt;
            digits = true;
        } else {
            return std::nullopt;
        }
    }
    return v;
}

}  // namespace plat
