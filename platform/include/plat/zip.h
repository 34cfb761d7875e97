// zip: read, extract and write zip archives (minizip over zlib).
//
// Archives come from outside. Reading never trusts a member's name, sizes or
// data: names go through plat::confined (no absolute names, drive letters,
// "..", links), symbolic-link members are refused, each file is written to a
// temporary beside its target and renamed into place only after its CRC
// matched, so a damaged member, a wrong password or a cancel never leaves a
// half-written file in place of the old one.
//
// Members are stored or deflated and may carry the traditional zip
// encryption (with a password); ZIP64 archives are read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plat/confined.h"
#include "plat/file.h"

namespace plat::zip {

enum class Error {
    kNone,
    kOpen,          // the archive cannot be opened or is no zip archive
    kGlobalInfo,    // its central directory cannot be read
    kEntryInfo,     // a member's header cannot be read
    kNext,          // the next member cannot be reached
    kWrite,         // an output file cannot be made or written (also a full disk)
    kNoMemory,
    kCancelled,     // the progress callback asked to stop
    kNotFound,      // no member of that name
    kRefused,       // the member's name or kind is refused (see Entry::refusal)
    kData,          // damaged compressed data, or a wrong password
    kCrc,           // the data does not match its CRC (also a wrong password)
    kPassword,      // the member is encrypted and no password was given
};
const char* ErrorName(Error e);

struct Entry {
    size_t index = 0;         // position in the central directory
    std::string name;         // as stored (may hold '\' , '/', any bytes)
    uint64_t compressedSize = 0;
    uint64_t size = 0;        // uncompressed, as declared
    uint32_t crc = 0;
    uint16_t method = 0;      // 0 stored, 8 deflated
    uint32_t dosDateTime = 0; // date in the high 16 bits, time in the low
    FileTimeNs writeTime = 0; // the DOS date and time read as local time
    bool isFolder = false;    // name ends with '/' or '\'
    bool isSymlink = false;   // made on Unix with a link mode
    bool encrypted = false;
    uint16_t flags = 0;       // general-purpose bits as stored
    uint32_t unixMode = 0;    // permission bits when made on Unix, else 0
};

// Progress of an extraction; return false from the callback to cancel.
struct Progress {
    const Entry* entry = nullptr;
    uint64_t entryDone = 0;   // bytes of this member written
    uint64_t totalDone = 0;   // bytes of this extraction written
    uint64_t total = 0;       // declared sizes of the members being extracted
};
using ProgressFn = std::function<bool(const Progress&)>;

struct ExtractOptions {
    bool withPaths = true;        // false: every file lands in the base folder under its bare name
    bool overwrite = true;        // false: an existing file is kept (counted as skipped)
    bool setTimes = true;         // give files the member's write time
    bool durable = false;         // flush each file before its rename
    std::string password;         // for encrypted members
    ProgressFn progress;          // called after every block and once per member
    std::function<void(const Entry&)> onFile;  // before each member is written
};

struct ExtractResult {
    Error error = Error::kNone;       // the first error that stopped the extraction
    size_t extracted = 0;             // files and folders written
    std::vector<std::string> refused; // members left out: refused names and kinds, folders in a file's place
    std::vector<std::string> skipped; // existing files kept (overwrite false)
};

// An open archive. Not thread-safe. Keep one reader for the members of one
// extraction: it reuses its buffers from member to member.
class Reader {
public:
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Opens and lists the archive; null with *error on failure.
    static std::unique_ptr<Reader> Open(const std::filesystem::path& archive, Error* error = nullptr);

    const std::vector<Entry>& entries() const { return entries_; }
    // A member by name: '\' and '/' are the same, case is ignored; an exact
    // match wins over other spellings.
    const Entry* Find(std::string_view name) const;

    // Streams one member's data to `sink` (false from it stops with kWrite),
    // checking the CRC at the end.
    Error Read(const Entry& entry, const std::function<bool(const uint8_t*, size_t)>& sink,
               const std::string& password = {});
    // The whole member in memory, at most `limit` bytes (a larger declared or
    // actual size fails with kNoMemory).
    Error ReadAll(const Entry& entry, std::vector<uint8_t>* out, const std::string& password = {},
                  uint64_t limit = 256u << 20);

    // Extracts one member (found with Find) into `folder`. Refused names give
    // kRefused; a folder member makes the folder.
    Error Extract(const Entry& entry, const confined::Folder& folder, const ExtractOptions& options);
    // Extracts every member in order. Refused members are listed and left
    // out; any other failure stops with its error.
    ExtractResult ExtractAll(const confined::Folder& folder, const ExtractOptions& options);

private:
    Reader() = default;
    Error ExtractOne(const Entry& entry, const confined::Folder& folder, const ExtractOptions& options,
                     Progress* progress, ExtractResult* result);
    Error ReadEncrypted(const Entry& entry, const std::function<bool(const uint8_t*, size_t)>& sink,
                        const std::string& password);
    // The copy buffers, made on first use and kept for the reader's life:
    // allocating them per member costs more than small members do.
    uint8_t* Buffer(std::unique_ptr<uint8_t[]>* slot);
    // The raw inflate state of encrypted members (a z_stream), made once and
    // reset for each member; null when it cannot be had.
    void* InflaterState();
    std::unique_ptr<uint8_t[]> in_;
    std::unique_ptr<uint8_t[]> out_;
    void* inflater_ = nullptr;
    void* unz_ = nullptr;
    std::vector<Entry> entries_;
    std::vector<std::pair<uint64_t, uint64_t>> positions_;  // minizip's position of each member
};

// Writes a new archive. Names are stored as given (the writer is also how
// tests make hostile archives).
class Writer {
public:
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    static std::unique_ptr<Writer> Create(const std::filesystem::path& archive);

    struct MemberOptions {
        int level = 6;               // 0 stores; 1..9 deflate
        std::string password;        // non-empty: traditional zip encryption
        uint32_t dosDateTime = 0;    // 0: now
        uint32_t unixMode = 0;       // non-zero: stored as made on Unix (0120777 for a link)
        bool zip64 = false;          // large members (over 4 GiB)
    };
    bool Add(std::string_view name, std::span<const uint8_t> data, const MemberOptions& options);
    bool Add(std::string_view name, std::string_view text, const MemberOptions& options) {
        return Add(name, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                   options);
    }
    // A member streamed from a callback that fills the buffer and returns the
    // bytes put there (0 at the end).
    bool AddStream(std::string_view name, const std::function<size_t(uint8_t*, size_t)>& source,
                   const MemberOptions& options);
    bool AddFolder(std::string_view name);  // stores "name/" as a folder member
    bool Close(std::string_view comment = {});

private:
    Writer() = default;
    bool AddEncrypted(std::string_view name, std::span<const uint8_t> data, const MemberOptions& options,
                      uint32_t crc);
    void* zip_ = nullptr;
};

// DOS date and time (local time) to and from file times.
FileTimeNs DosDateTimeToFileTime(uint32_t dosDateTime);
uint32_t FileTimeToDosDateTime(FileTimeNs t);

}  // namespace plat::zip
