#include "plat/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "plat/host.h"
#include "plat/paths.h"
#include "plat/random.h"

namespace plat::zip {

namespace fs = std::filesystem;

namespace {

// Copy buffer of member data: large enough that inflate and the file writes
// run in long strides, small enough to stay in the cache.
constexpr size_t kBlock = 256 * 1024;
// Longest stored name a member may have (the field is 16 bits).
constexpr size_t kMaxStoredName = 65535;

unzFile Unz(void* p) { return static_cast<unzFile>(p); }
zipFile Zip(void* p) { return static_cast<zipFile>(p); }

std::string Normalized(std::string_view name) {
    std::string s(name);
    for (char& c : s) {
        if (c == '\\') c = '/';
    }
    return s;
}

std::string_view BareName(std::string_view name) {
    size_t cut = name.find_last_of("\\/");
    return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

Error FromMinizip(int rc) {
    switch (rc) {
    case UNZ_CRCERROR: return Error::kCrc;
    case UNZ_INTERNALERROR: return Error::kNoMemory;
    case UNZ_BADZIPFILE:
    case UNZ_PARAMERROR:
    default: return Error::kData;
    }
}

// Confined refusals that mean "this member's name is not acceptable here"
// rather than a failing disk.
bool IsRefusal(uint32_t code) {
    return code == err::kInvalidName || code == err::kFilenameExcedRange || code == err::kCantResolveFilename ||
           code == err::kPathNotFound || code == err::kDirectory || code == err::kAccessDenied;
}

// The traditional zip encryption. Debian's minizip carries it, but indexes
// zlib's 32-bit CRC table as 64-bit entries on 64-bit machines, so neither
// its encryption nor its decryption works there; the cipher is done here on
// the raw member data instead, with zlib's own table.
class ZipCrypto {
public:
    explicit ZipCrypto(const std::string& password) : table_(get_crc_table()) {
        for (unsigned char c : password) Update(c);
    }
    uint8_t Decrypt(uint8_t c) {
        const uint8_t plain = static_cast<uint8_t>(c ^ KeyByte());
        Update(plain);
        return plain;
    }
    uint8_t Encrypt(uint8_t plain) {
        const uint8_t c = static_cast<uint8_t>(plain ^ KeyByte());
        Update(plain);
        return c;
    }

private:
    uint32_t Crc(uint32_t c, uint8_t b) const { return static_cast<uint32_t>(table_[(c ^ b) & 0xFF]) ^ (c >> 8); }
    uint8_t KeyByte() const {
        const uint32_t t = (keys_[2] | 2) & 0xFFFF;
        return static_cast<uint8_t>((t * (t ^ 1)) >> 8);
    }
    void Update(uint8_t b) {
        keys_[0] = Crc(keys_[0], b);
        keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1;
        keys_[2] = Crc(keys_[2], static_cast<uint8_t>(keys_[1] >> 24));
    }
    const z_crc_t* table_;
    uint32_t keys_[3] = {0x12345678u, 0x23456789u, 0x34567890u};
};

// Size of the encryption header in front of an encrypted member's data.
constexpr size_t kCryptHeader = 12;

// The archive as minizip reads it: positioned reads (no seek calls) through
// two windows, one that follows the central directory and one that follows
// the member data. minizip's stdio reader seeks between the two for every
// member and refills its buffer each time.
class ArchiveFile {
public:
    static constexpr size_t kWindow = 64 * 1024;

    explicit ArchiveFile(int fd) : fd_(fd) {}
    ~ArchiveFile() { ::close(fd_); }

    uLong Read(void* buffer, uLong size) {
        auto* out = static_cast<uint8_t*>(buffer);
        uLong done = 0;
        while (done < size) {
            const size_t got = Fill(pos_, out + done, size - done);
            if (got == 0) break;
            pos_ += got;
            done += static_cast<uLong>(got);
        }
        return done;
    }
    ZPOS64_T Tell() const { return pos_; }
    long Seek(ZPOS64_T offset, int origin) {
        uint64_t base = 0;
        if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = pos_;
        else if (origin == ZLIB_FILEFUNC_SEEK_END) {
            struct stat st;
            if (::fstat(fd_, &st) != 0) return -1;
            base = static_cast<uint64_t>(st.st_size);
        }
        pos_ = base + offset;
        return 0;
    }
    int Error() const { return error_ ? 1 : 0; }

private:
    struct Window {
        uint64_t start = 0;
        size_t length = 0;
        uint64_t used = 0;
        std::unique_ptr<uint8_t[]> data;
    };
    // Copies what one window holds at `at` (refilling one when neither does).
    size_t Fill(uint64_t at, uint8_t* out, size_t want) {
        Window* w = nullptr;
        for (Window& candidate : windows_) {
            if (candidate.data && at >= candidate.start && at < candidate.start + candidate.length) w = &candidate;
        }
        if (w == nullptr) {
            // Large reads go straight to the caller.
            if (want >= kWindow) return Pread(at, out, want);
            w = windows_[0].used <= windows_[1].used ? &windows_[0] : &windows_[1];
            if (!w->data) w->data.reset(new (std::nothrow) uint8_t[kWindow]);
            if (!w->data) return Pread(at, out, want);
            w->start = at;
            w->length = Pread(at, w->data.get(), kWindow);
            if (w->length == 0) return 0;
        }
        w->used = ++clock_;
        const size_t n = std::min<uint64_t>(want, w->start + w->length - at);
        std::memcpy(out, w->data.get() + (at - w->start), n);
        return n;
    }
    size_t Pread(uint64_t at, uint8_t* out, size_t want) {
        for (;;) {
            const ssize_t n = ::pread(fd_, out, want, static_cast<off_t>(at));
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) {
                error_ = true;
                return 0;
            }
        }
    }

    int fd_;
    uint64_t pos_ = 0;
    uint64_t clock_ = 0;
    bool error_ = false;
    Window windows_[2];
};

voidpf ZCALLBACK ArchiveOpen(voidpf, const void* filename, int mode) {
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
    const int fd = ::open(static_cast<const char*>(filename), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto* file = new (std::nothrow) ArchiveFile(fd);
    if (file == nullptr) ::close(fd);
    return file;
}
uLong ZCALLBACK ArchiveRead(voidpf, voidpf stream, void* buf, uLong size) {
    return static_cast<ArchiveFile*>(stream)->Read(buf, size);
}
uLong ZCALLBACK ArchiveWrite(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T ZCALLBACK ArchiveTell(voidpf, voidpf stream) { return static_cast<ArchiveFile*>(stream)->Tell(); }
long ZCALLBACK ArchiveSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    return static_cast<ArchiveFile*>(stream)->Seek(offset, origin);
}
int ZCALLBACK ArchiveClose(voidpf, voidpf stream) {
    delete static_cast<ArchiveFile*>(stream);
    return 0;
}
int ZCALLBACK ArchiveError(voidpf, voidpf stream) { return static_cast<ArchiveFile*>(stream)->Error(); }

}  // namespace

const char* ErrorName(Error e) {
    switch (e) {
    case Error::kNone: return "none";
    case Error::kOpen: return "cannot open archive";
    case Error::kGlobalInfo: return "cannot read central directory";
    case Error::kEntryInfo: return "cannot read member header";
    case Error::kNext: return "cannot reach next member";
    case Error::kWrite: return "cannot write output";
    case Error::kNoMemory: return "out of memory";
    case Error::kCancelled: return "cancelled";
    case Error::kNotFound: return "member not found";
    case Error::kRefused: return "member refused";
    case Error::kData: return "damaged data or wrong password";
    case Error::kCrc: return "CRC mismatch";
    case Error::kPassword: return "password needed";
    }
    return "unknown";
}

FileTimeNs DosDateTimeToFileTime(uint32_t dos) {
    struct tm tm;
    std::memset(&tm, 0, sizeof(tm));
    const uint32_t date = dos >> 16, time = dos & 0xFFFF;
    tm.tm_mday = static_cast<int>(date & 31);
    tm.tm_mon = static_cast<int>((date >> 5) & 15) - 1;
    tm.tm_year = static_cast<int>((date >> 9) & 127) + 80;
    tm.tm_sec = static_cast<int>(time & 31) * 2;
    tm.tm_min = static_cast<int>((time >> 5) & 63);
    tm.tm_hour = static_cast<int>(time >> 11);
    tm.tm_isdst = -1;  // the system decides daylight saving
    const time_t t = std::mktime(&tm);
    if (t == static_cast<time_t>(-1)) return 0;
    return static_cast<FileTimeNs>(t) * 1000000000LL;
}

uint32_t FileTimeToDosDateTime(FileTimeNs ns) {
    const time_t t = static_cast<time_t>(ns / 1000000000LL);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) return (1u << 5 | 1u) << 16;  // 1980-01-01
    if (tm.tm_year > 207) tm.tm_year = 207;
    const uint32_t date = static_cast<uint32_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    const uint32_t time = static_cast<uint32_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    return date << 16 | time;
}

// ---- Reader ----------------------------------------------------------------

Reader::~Reader() {
    if (unz_ != nullptr) unzClose(Unz(unz_));
    if (inflater_ != nullptr) {
        inflateEnd(static_cast<z_stream*>(inflater_));
        delete static_cast<z_stream*>(inflater_);
    }
}

uint8_t* Reader::Buffer(std::unique_ptr<uint8_t[]>* slot) {
    if (!*slot) slot->reset(new (std::nothrow) uint8_t[kBlock]);
    return slot->get();
}

void* Reader::InflaterState() {
    if (inflater_ == nullptr) {
        auto* z = new (std::nothrow) z_stream;
        if (z == nullptr) return nullptr;
        std::memset(z, 0, sizeof(*z));
        if (inflateInit2(z, -MAX_WBITS) != Z_OK) {
            delete z;
            return nullptr;
        }
        inflater_ = z;
    } else if (inflateReset(static_cast<z_stream*>(inflater_)) != Z_OK) {
        return nullptr;
    }
    return inflater_;
}

std::unique_ptr<Reader> Reader::Open(const fs::path& archive, Error* error) {
    auto set = [&](Error e) {
        if (error) *error = e;
        return nullptr;
    };
    std::unique_ptr<Reader> r(new Reader());
    zlib_filefunc64_def files;
    files.zopen64_file = ArchiveOpen;
    files.zread_file = ArchiveRead;
    files.zwrite_file = ArchiveWrite;
    files.ztell64_file = ArchiveTell;
    files.zseek64_file = ArchiveSeek;
    files.zclose_file = ArchiveClose;
    files.zerror_file = ArchiveError;
    files.opaque = nullptr;
    r->unz_ = unzOpen2_64(archive.c_str(), &files);
    if (r->unz_ == nullptr) return set(Error::kOpen);
    unz_global_info64 global;
    if (unzGetGlobalInfo64(Unz(r->unz_), &global) != UNZ_OK) return set(Error::kGlobalInfo);
    int rc = unzGoToFirstFile(Unz(r->unz_));
    std::vector<char> name(kMaxStoredName + 1);
    while (rc == UNZ_OK) {
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(Unz(r->unz_), &info, name.data(), static_cast<uLong>(name.size()), nullptr,
                                    0, nullptr, 0) != UNZ_OK) {
            return set(Error::kEntryInfo);
        }
        unz64_file_pos pos;
        if (unzGetFilePos64(Unz(r->unz_), &pos) != UNZ_OK) return set(Error::kEntryInfo);
        Entry e;
        e.index = r->entries_.size();
        // The stored length, not strlen: a NUL inside the name is kept, so
        // the confined check sees it and refuses the member.
        e.name.assign(name.data(), std::min<size_t>(info.size_filename, kMaxStoredName));
        e.compressedSize = info.compressed_size;
        e.size = info.uncompressed_size;
        e.crc = static_cast<uint32_t>(info.crc);
        e.method = static_cast<uint16_t>(info.compression_method);
        e.dosDateTime = static_cast<uint32_t>(info.dosDate);
        e.writeTime = DosDateTimeToFileTime(e.dosDateTime);
        e.encrypted = (info.flag & 1) != 0;
        e.flags = static_cast<uint16_t>(info.flag);
        e.isFolder = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
        const bool madeOnUnix = ((info.version >> 8) & 0xFF) == 3;
        if (madeOnUnix) {
            const uint32_t mode = static_cast<uint32_t>(info.external_fa >> 16);
            e.isSymlink = (mode & S_IFMT) == S_IFLNK;
            e.unixMode = mode & 07777;
            if ((mode & S_IFMT) == S_IFDIR) e.isFolder = true;
        }
        if (info.external_fa & 0x10) e.isFolder = true;  // MS-DOS folder attribute
        r->entries_.push_back(std::move(e));
        r->positions_.emplace_back(pos.pos_in_zip_directory, pos.num_of_file);
        rc = unzGoToNextFile(Unz(r->unz_));
    }
    if (rc != UNZ_END_OF_LIST_OF_FILE) return set(Error::kNext);
    if (error) *error = Error::kNone;
    return r;
}

const Entry* Reader::Find(std::string_view name) const {
    for (const auto& e : entries_) {
        if (e.name == name) return &e;
    }
    const std::string wanted = Normalized(name);
    for (const auto& e : entries_) {
        if (EqualsNoCase(Normalized(e.name), wanted)) return &e;
    }
    return nullptr;
}

Error Reader::Read(const Entry& entry, const std::function<bool(const uint8_t*, size_t)>& sink,
                   const std::string& password) {
    if (entry.index >= positions_.size()) return Error::kNotFound;
    if (entry.encrypted && password.empty()) return Error::kPassword;
    unz64_file_pos pos;
    pos.pos_in_zip_directory = positions_[entry.index].first;
    pos.num_of_file = positions_[entry.index].second;
    if (unzGoToFilePos64(Unz(unz_), &pos) != UNZ_OK) return Error::kEntryInfo;
    if (entry.encrypted) return ReadEncrypted(entry, sink, password);
    int rc = unzOpenCurrentFile(Unz(unz_));
    if (rc != UNZ_OK) return FromMinizip(rc);
    uint8_t* const buffer = Buffer(&in_);
    if (!buffer) {
        unzCloseCurrentFile(Unz(unz_));
        return Error::kNoMemory;
    }
    uint64_t produced = 0;
    for (;;) {
        int n = unzReadCurrentFile(Unz(unz_), buffer, static_cast<unsigned>(kBlock));
        if (n < 0) {
            unzCloseCurrentFile(Unz(unz_));
            return FromMinizip(n);
        }
        if (n == 0) break;
        produced += static_cast<uint64_t>(n);
        if (!sink(buffer, static_cast<size_t>(n))) {
            unzCloseCurrentFile(Unz(unz_));
            return Error::kWrite;
        }
    }
    // minizip checks the CRC only when the declared size was reached; data
    // that ends early (a stored member whose compressed size is shorter than
    // its declared size) would otherwise pass as complete.
    rc = unzCloseCurrentFile(Unz(unz_));
    if (rc != UNZ_OK) return FromMinizip(rc);
    return produced == entry.size ? Error::kNone : Error::kData;
}

Error Reader::ReadEncrypted(const Entry& entry, const std::function<bool(const uint8_t*, size_t)>& sink,
                            const std::string& password) {
    if (entry.method != 0 && entry.method != Z_DEFLATED) return Error::kData;
    int method = 0, level = 0;
    int rc = unzOpenCurrentFile3(Unz(unz_), &method, &level, 1, nullptr);  // raw: still encrypted
    if (rc != UNZ_OK) return FromMinizip(rc);
    struct Closer {
        unzFile f;
        ~Closer() { unzCloseCurrentFile(f); }
    } closer{Unz(unz_)};
    uint8_t* const in = Buffer(&in_);
    uint8_t* const out = Buffer(&out_);
    if (!in || !out) return Error::kNoMemory;
    ZipCrypto crypto(password);
    const bool deflated = entry.method == Z_DEFLATED;
    z_stream* const zs = deflated ? static_cast<z_stream*>(InflaterState()) : nullptr;
    if (deflated && zs == nullptr) return Error::kNoMemory;
    z_stream dummy{};  // stored members inflate nothing
    z_stream& z = deflated ? *zs : dummy;
    size_t header = 0;
    uint8_t lastHeaderByte = 0;
    uint64_t produced = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    bool streamEnd = false;
    auto emit = [&](const uint8_t* p, size_t n) {
        if (produced + n > entry.size) return false;  // never more than declared
        produced += n;
        crc = crc32(crc, p, static_cast<uInt>(n));
        return sink(p, n);
    };
    for (;;) {
        int n = unzReadCurrentFile(Unz(unz_), in, static_cast<unsigned>(kBlock));
        if (n < 0) return FromMinizip(n);
        if (n == 0) break;
        uint8_t* p = in;
        size_t len = static_cast<size_t>(n);
        for (size_t i = 0; i < len; ++i) p[i] = crypto.Decrypt(p[i]);
        while (header < kCryptHeader && len > 0) {
            lastHeaderByte = *p++;
            --len;
            if (++header == kCryptHeader) {
                // The header's last byte repeats the CRC's high byte: a wrong
                // password shows here before any data is written.
                // (with a data descriptor, the time's high byte instead).
                const uint8_t check = (entry.flags & 8) ? static_cast<uint8_t>(entry.dosDateTime >> 8)
                                                        : static_cast<uint8_t>(entry.crc >> 24);
                if (lastHeaderByte != check) return Error::kData;
            }
        }
        if (len == 0) continue;
        if (!deflated) {
            if (!emit(p, len)) return produced > entry.size ? Error::kData : Error::kWrite;
            continue;
        }
        z.next_in = p;
        z.avail_in = static_cast<uInt>(len);
        while (z.avail_in > 0 && !streamEnd) {
            z.next_out = out;
            z.avail_out = static_cast<uInt>(kBlock);
            int zr = inflate(&z, Z_NO_FLUSH);
            if (zr != Z_OK && zr != Z_STREAM_END && zr != Z_BUF_ERROR) return Error::kData;
            const size_t got = kBlock - z.avail_out;
            if (got > 0 && !emit(out, got)) return produced + got > entry.size ? Error::kData : Error::kWrite;
            if (zr == Z_STREAM_END) streamEnd = true;
            if (zr == Z_BUF_ERROR && got == 0) break;
        }
    }
    if (header < kCryptHeader || (deflated && !streamEnd)) return Error::kData;
    if (produced != entry.size || static_cast<uint32_t>(crc) != entry.crc) return Error::kCrc;
    return Error::kNone;
}

Error Reader::ReadAll(const Entry& entry, std::vector<uint8_t>* out, const std::string& password,
                      uint64_t limit) {
    out->clear();
    if (entry.size > limit) return Error::kNoMemory;
    out->reserve(static_cast<size_t>(entry.size));
    Error e = Read(
        entry,
        [&](const uint8_t* p, size_t n) {
            if (out->size() + n > limit) return false;
            out->insert(out->end(), p, p + n);
            return true;
        },
        password);
    if (e != Error::kNone) out->clear();
    return e;
}

Error Reader::Extract(const Entry& entry, const confined::Folder& folder, const ExtractOptions& options) {
    Progress progress;
    progress.total = entry.size;
    ExtractResult result;
    return ExtractOne(entry, folder, options, &progress, &result);
}

ExtractResult Reader::ExtractAll(const confined::Folder& folder, const ExtractOptions& options) {
    ExtractResult result;
    Progress progress;
    for (const auto& e : entries_) progress.total += e.size;
    for (const auto& e : entries_) {
        Error err = ExtractOne(e, folder, options, &progress, &result);
        if (err == Error::kRefused) continue;  // listed in result.refused
        if (err != Error::kNone) {
            result.error = err;
            break;
        }
    }
    return result;
}

Error Reader::ExtractOne(const Entry& entry, const confined::Folder& folder, const ExtractOptions& options,
                         Progress* progress, ExtractResult* result) {
    auto refuse = [&] {
        result->refused.push_back(entry.name);
        return Error::kRefused;
    };
    // A link member could point anywhere; later members written "through" it
    // would land outside. Links are never made.
    if (entry.isSymlink) return refuse();
    const std::string_view name = options.withPaths ? std::string_view(entry.name) : BareName(entry.name);
    if (entry.isFolder) {
        if (!options.withPaths) return Error::kNone;
        std::vector<std::string> parts;
        if (confined::SplitName(name, &parts) != confined::NameError::kNone) return refuse();
        if (!folder.MakeFolders(name)) return IsRefusal(GetLastError()) ? refuse() : Error::kWrite;
        ++result->extracted;
        return Error::kNone;
    }
    std::vector<std::string> parts;
    bool trailing = false;
    if (confined::SplitName(name, &parts, &trailing) != confined::NameError::kNone || trailing) return refuse();
    // Only a member that must not overwrite looks first; otherwise a folder in
    // its place fails the commit below, and one walk of the name is spared.
    if (!options.overwrite) {
        if (auto existing = folder.Stat(name)) {
            if (existing->isFolder) return refuse();  // a file never replaces a folder
            result->skipped.push_back(entry.name);
            return Error::kNone;
        }
    }
    if (entry.encrypted && options.password.empty()) return Error::kPassword;
    if (options.onFile) options.onFile(entry);

    const uint32_t mode = entry.unixMode != 0 ? ((entry.unixMode & 0777) | 0600) : 0644;
    AtomicReplace out = folder.BeginReplace(name, confined::kCreateParents, mode);
    if (!out) return IsRefusal(GetLastError()) ? refuse() : Error::kWrite;
    progress->entry = &entry;
    progress->entryDone = 0;
    bool cancelled = false;
    Error err = Read(
        entry,
        [&](const uint8_t* p, size_t n) {
            if (!out.file().Write(p, n)) return false;
            progress->entryDone += n;
            progress->totalDone += n;
            if (options.progress && !options.progress(*progress)) {
                cancelled = true;
                return false;
            }
            return true;
        },
        options.password);
    if (cancelled) return Error::kCancelled;  // `out` drops the temporary; the old file stays
    if (err != Error::kNone) return err;
    if (options.setTimes) {
        const FileTimeNs t = entry.writeTime;
        out.file().SetTimes(nullptr, &t);
    }
    if (!out.Commit(options.durable)) return GetLastError() == err::kDirectory ? refuse() : Error::kWrite;
    ++result->extracted;
    if (options.progress && entry.size == 0 && !options.progress(*progress)) return Error::kCancelled;
    return Error::kNone;
}

// ---- Writer ----------------------------------------------------------------

Writer::~Writer() {
    if (zip_ != nullptr) zipClose(Zip(zip_), nullptr);
}

std::unique_ptr<Writer> Writer::Create(const fs::path& archive) {
    std::unique_ptr<Writer> w(new Writer());
    w->zip_ = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
    if (w->zip_ == nullptr) {
        SetLastError(err::kAccessDenied);
        return nullptr;
    }
    return w;
}

namespace {

bool OpenMember(zipFile zip, std::string_view name, const Writer::MemberOptions& o, uint32_t crc,
                uint32_t extraAttributes, bool rawEncrypted = false) {
    if (name.find('\0') != std::string_view::npos) return false;  // the writer takes C strings
    zip_fileinfo zi;
    std::memset(&zi, 0, sizeof(zi));
    zi.dosDate = o.dosDateTime != 0 ? o.dosDateTime
                                    : FileTimeToDosDateTime(static_cast<FileTimeNs>(std::time(nullptr)) * 1000000000LL);
    zi.external_fa = (static_cast<uLong>(o.unixMode) << 16) | extraAttributes;
    const uLong madeBy = o.unixMode != 0 ? (3u << 8 | 20u) : 20u;
    const std::string n(name);
    const int level = o.level < 0 ? 0 : (o.level > 9 ? 9 : o.level);
    // Encrypted members are written raw (compressed and encrypted here) with
    // the encryption flag set; minizip's own cipher is not usable.
    return zipOpenNewFileInZip4_64(zip, n.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, level == 0 ? 0 : Z_DEFLATED,
                                   level, rawEncrypted ? 1 : 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, crc,
                                   madeBy, rawEncrypted ? 1 : 0, o.zip64 ? 1 : 0) == ZIP_OK;
}

}  // namespace

bool Writer::Add(std::string_view name, std::span<const uint8_t> data, const MemberOptions& options) {
    if (zip_ == nullptr) return false;
    // The traditional encryption header checks against the CRC, so it is
    // needed before the data.
    uLong full = crc32(0L, Z_NULL, 0);
    for (size_t off = 0; off < data.size();) {
        const size_t n = std::min<size_t>(data.size() - off, 1u << 30);
        full = crc32(full, data.data() + off, static_cast<uInt>(n));
        off += n;
    }
    if (!options.password.empty()) return AddEncrypted(name, data, options, static_cast<uint32_t>(full));
    if (!OpenMember(Zip(zip_), name, options, static_cast<uint32_t>(full), 0)) return false;
    bool ok = true;
    for (size_t off = 0; ok && off < data.size();) {
        const size_t n = std::min<size_t>(data.size() - off, 1u << 30);
        ok = zipWriteInFileInZip(Zip(zip_), data.data() + off, static_cast<unsigned>(n)) == ZIP_OK;
        off += n;
    }
    return zipCloseFileInZip(Zip(zip_)) == ZIP_OK && ok;
}

bool Writer::AddEncrypted(std::string_view name, std::span<const uint8_t> data, const MemberOptions& options,
                          uint32_t crc) {
    const int level = options.level < 0 ? 0 : (options.level > 9 ? 9 : options.level);
    std::vector<uint8_t> body;
    if (level == 0) {
        body.assign(data.begin(), data.end());
    } else {
        z_stream z;
        std::memset(&z, 0, sizeof(z));
        if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
        body.resize(deflateBound(&z, static_cast<uLong>(data.size())));
        z.next_in = const_cast<uint8_t*>(data.data());
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = body.data();
        z.avail_out = static_cast<uInt>(body.size());
        const int rc = deflate(&z, Z_FINISH);
        body.resize(z.total_out);
        deflateEnd(&z);
        if (rc != Z_STREAM_END) return false;
    }
    std::vector<uint8_t> out(kCryptHeader + body.size());
    uint8_t header[kCryptHeader];
    if (!RandomBytes(header, sizeof(header))) return false;
    header[kCryptHeader - 1] = static_cast<uint8_t>(crc >> 24);  // the password check byte
    ZipCrypto crypto(options.password);
    for (size_t i = 0; i < kCryptHeader; ++i) out[i] = crypto.Encrypt(header[i]);
    for (size_t i = 0; i < body.size(); ++i) out[kCryptHeader + i] = crypto.Encrypt(body[i]);
    if (!OpenMember(Zip(zip_), name, options, crc, 0, true)) return false;
    const bool ok = zipWriteInFileInZip(Zip(zip_), out.data(), static_cast<unsigned>(out.size())) == ZIP_OK;
    return zipCloseFileInZipRaw64(Zip(zip_), data.size(), crc) == ZIP_OK && ok;
}

bool Writer::AddStream(std::string_view name, const std::function<size_t(uint8_t*, size_t)>& source,
                       const MemberOptions& options) {
    if (zip_ == nullptr || !options.password.empty()) return false;  // encryption needs the CRC first
    if (!OpenMember(Zip(zip_), name, options, 0, 0)) return false;
    std::vector<uint8_t> buffer(kBlock);
    bool ok = true;
    for (;;) {
        const size_t n = source(buffer.data(), buffer.size());
        if (n == 0) break;
        if (zipWriteInFileInZip(Zip(zip_), buffer.data(), static_cast<unsigned>(n)) != ZIP_OK) {
            ok = false;
            break;
        }
    }
    return zipCloseFileInZip(Zip(zip_)) == ZIP_OK && ok;
}

bool Writer::AddFolder(std::string_view name) {
    if (zip_ == nullptr) return false;
    std::string n(name);
    if (n.empty() || (n.back() != '/' && n.back() != '\\')) n += '/';
    MemberOptions o;
    o.level = 0;
    if (!OpenMember(Zip(zip_), n, o, 0, 0x10)) return false;
    return zipCloseFileInZip(Zip(zip_)) == ZIP_OK;
}

bool Writer::Close(std::string_view comment) {
    if (zip_ == nullptr) return false;
    const std::string c(comment);
    const bool ok = zipClose(Zip(zip_), c.empty() ? nullptr : c.c_str()) == ZIP_OK;
    zip_ = nullptr;
    return ok;
}

}  // namespace plat::zip
