// TPAK package: many small files kept in one file.
//
//   0   "TPAK"
//   4   format version (written: 18)           all numbers u32 little-endian
//   8   number of entries
//   12  table offset (after the data area)
//   16  data offset (36 when written here)
//   20  16-byte package key, only when the version is above 17
//   ... entry data, one entry after another
//   table: per entry a 28-byte record (data offset, stored size, original
//   size, flags, write time as a Windows file time low word first, name
//   length) and the name (no terminator; '\' separates folders). The table
//   runs to the end of the file.
// Flags: 0x100 enciphered with TEA (32 rounds, 8-byte blocks, a shorter tail
// stays plain), 0x1000 compressed with zlib when the content has 256 bytes or
// more. Writing enciphers then compresses; reading the reverse.
//
// Every operation returns 0 or a negative code (table in TpkCode) and leaves
// the code in TpkLastError(). Reading never trusts a size from the file: a
// record's sizes are checked against the file before anything is allocated.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "klpatch/QivList.h"
#include "plat/file.h"

namespace klpatch {

using TpkKey = std::array<uint8_t, 16>;

// The built-in key. Packages of version 17 and older are enciphered with it,
// and every program reading the same packages must share it, so it is fixed
// here. It is obfuscation of the content, not protection: anyone holding a
// client binary holds the key.
extern const TpkKey TpkDefaultKey;

enum TpkCode : int {
    kTpkOk = 0, kTpkNotFound = -1, kTpkCannotOpen = -2, kTpkWriteFailed = -3, kTpkShortRead = -4,
    kTpkAccessDenied = -5, kTpkCannotCreate = -6, kTpkNoWriteTime = -7, kTpkBadName = -8, kTpkNotPackage = -9,
    kTpkNoEntry = -10, kTpkNoSaveName = -12, kTpkNotOpened = -13, kTpkEmptyFile = -14, kTpkExists = -15,
    kTpkCannotSetTime = -17, kTpkAlreadyOpen = -25, kTpkClosed = -26, kTpkNoBuffer = -28, kTpkEmptyBuffer = -29,
    kTpkBadData = -30, kTpkBufferTaken = -31, kTpkWriteThrough = -32, kTpkNoMemory = -100, kTpkDiskFull = -101,
    kTpkCancelled = -200,
};
int TpkLastError();
void SetTpkLastError(int code);

inline constexpr uint32_t kTpkEnciphered = 0x100;
inline constexpr uint32_t kTpkCompressed = 0x1000;
inline constexpr uint32_t kTpkFormatVersion = 18;
inline constexpr size_t kTpkMaxName = 512;

void TeaEncipherBlock(uint32_t v[2], const TpkKey& key);
void TeaDecipherBlock(uint32_t v[2], const TpkKey& key);
void TeaEncipherBuffer(uint8_t* data, size_t size, const TpkKey& key);
void TeaDecipherBuffer(uint8_t* data, size_t size, const TpkKey& key);

// (direction 0 read / 1 write, what, entry name or null, done, total) ->
// non-zero to go on. what: 1 record, 2 data, 3 header/key, 4 saving, 5/6 moving.
using TpkProgressFn = std::function<int(int direction, int what, const char* name, uint64_t done, uint64_t total)>;

class TpkArchive;

class TpkEntry {
public:
    TpkArchive* archive = nullptr;
    TpkEntryRecord record;
    uint64_t recordOffset = 0;
    std::string name;
    std::string sourcePath;  // set for an added file until its data is in the package
    uint32_t pendingFlags = 0;

    // The plain content (or, raw, the stored bytes) into *out. offset -1:
    // the entry's own data offset. A null key means the default key.
    int ReadData(const plat::File& file, std::vector<uint8_t>* out, int64_t offset, const TpkKey* key, bool raw);
    // Writes `data` (plain content, or raw stored bytes) at `offset`; the
    // stored size becomes the bytes written.
    int WriteData(const plat::File& file, const std::vector<uint8_t>& data, int64_t offset, const TpkKey* key,
                  bool raw);
    // The stored form of plain bytes under `flags`. A compressed form that
    // does not fit the content plus 256 bytes is stored plain and
    // *flagsOut loses 0x1000.
    static std::vector<uint8_t> Encode(const std::vector<uint8_t>& plain, uint32_t flags, const TpkKey& key,
                                       uint32_t* flagsOut);
    int ReadSourceFile(std::vector<uint8_t>* out);
};

class TpkArchive {
public:
    TpkArchive();
    ~TpkArchive();
    TpkArchive(const TpkArchive&) = delete;
    TpkArchive& operator=(const TpkArchive&) = delete;

    int Open(const std::string& path, bool writeThrough);
    TpkEntry* FindEntry(const std::string& name);
    int AddFile(const std::string& path, const char* name, uint32_t flags);
    int RemoveEntry(TpkEntry* entry);
    void SetKey(const TpkKey& key);
    // newName null or empty: in place through "<name>_", renamed over the
    // package only once it is complete.
    int Save(const char* newName, int createMode);
    void Close();

    void SetProgress(TpkProgressFn fn) { progress_ = std::move(fn); }
    void SetChunkSize(uint32_t size) { chunkSize_ = size ? size : 1; }
    uint32_t chunkSize() const { return chunkSize_; }

    const std::string& fileName() const { return fileName_; }
    uint32_t formatVersion() const { return version_; }
    uint32_t entryCount() const { return count_; }
    uint32_t tableOffset() const { return tableOffset_; }
    uint32_t dataOffset() const { return dataOffset_; }
    const TpkKey& packageKey() const { return packageKey_; }
    const TpkKey& workingKey() const { return workingKey_; }
    bool keyChanged() const { return keyChanged_; }
    bool modified() const { return modified_; }
    const std::vector<std::unique_ptr<TpkEntry>>& entries() const { return entries_; }
    TpkEntry* current() const { return current_; }
    const plat::File& file() const { return file_; }

    // Chunked transfers with the progress callback (internal to the package
    // code, public for the entries).
    int ReadPieces(const plat::File& f, uint64_t offset, uint8_t* data, size_t size, int what, const char* name);
    int WritePieces(const plat::File& f, uint64_t offset, const uint8_t* data, size_t size, int what,
                    const char* name);

private:
    int Fail(int code);
    int WriteHeader(const plat::File& f);
    int WriteRecord(const plat::File& f, uint64_t offset, const TpkEntry& e);
    int CopyEntryData(TpkEntry& e, const plat::File& out, uint64_t offset);
    int WriteThroughAdd(TpkEntry& e);
    int WriteThroughRemove(TpkEntry& e);
    int MoveBlock(uint64_t from, uint64_t to, uint64_t size, int what);

    char magic_[4] = {'T', 'P', 'A', 'K'};
    uint32_t version_ = 0, count_ = 0, tableOffset_ = 0, dataOffset_ = 0;
    TpkKey packageKey_, workingKey_;
    bool keyChanged_ = false;
    std::string fileName_;
    plat::File file_;
    bool modified_ = false;
    bool writeThrough_ = false;
    std::vector<uint8_t> moveBuffer_;
    TpkProgressFn progress_;
    uint32_t chunkSize_ = 10;
    std::vector<std::unique_ptr<TpkEntry>> entries_;
    // Entries by lower-cased name: packages hold tens of thousands.
    std::unordered_map<std::string, TpkEntry*> byName_;
    TpkEntry* current_ = nullptr;
};

}  // namespace klpatch
