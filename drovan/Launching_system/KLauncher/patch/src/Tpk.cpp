#include "klpatch/Tpk.h"

#include <zlib.h>

#include <cstring>
#include <filesystem>

#include "klpatch/PatchCommon.h"
#include "plat/errors.h"
#include "plat/host.h"
#include "plat/rawfile.h"

namespace klpatch {

const TpkKey TpkDefaultKey = {0x5c, 0x1e, 0x93, 0xa7, 0x28, 0xd4, 0x6b, 0xf0,
                              0x3a, 0x87, 0xe1, 0x14, 0xb9, 0x52, 0x0d, 0xc6};

namespace {
thread_local int gLastError = 0;
constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr size_t kMoveBuffer = 1u << 20;
constexpr uint64_t kMaxExpansion = 1032;  // zlib's best ratio: bound for trusting an original size

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
void KeyWords(const TpkKey& key, uint32_t k[4]) {
    for (int i = 0; i < 4; ++i) k[i] = Le32(key.data() + 4 * i);
}

int ReadFailure() {
    uint32_t e = plat::GetLastError();
    return e == plat::err::kAccessDenied ? kTpkAccessDenied : kTpkShortRead;
}
int WriteFailure() {
    uint32_t e = plat::GetLastError();
    if (e == plat::err::kAccessDenied) return kTpkAccessDenied;
    if (e == plat::err::kDiskFull || e == plat::err::kHandleDiskFull) return kTpkDiskFull;
    return kTpkWriteFailed;
}
}  // namespace

int TpkLastError() { return gLastError; }
void SetTpkLastError(int code) { gLastError = code; }

void TeaEncipherBlock(uint32_t v[2], const TpkKey& key) {
    uint32_t k[4];
    KeyWords(key, k);
    uint32_t v0 = v[0], v1 = v[1], sum = 0;
    for (int i = 0; i < 32; ++i) {
        sum += kDelta;
        v0 += ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
        v1 += ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
    }
    v[0] = v0;
    v[1] = v1;
}

void TeaDecipherBlock(uint32_t v[2], const TpkKey& key) {
    uint32_t k[4];
    KeyWords(key, k);
    uint32_t v0 = v[0], v1 = v[1], sum = kDelta * 32;
    for (int i = 0; i < 32; ++i) {
        v1 -= ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
        v0 -= ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
        sum -= kDelta;
    }
    v[0] = v0;
    v[1] = v1;
}

static void TeaBuffer(uint8_t* data, size_t size, const TpkKey& key, bool encipher) {
    for (size_t at = 0; at + 8 <= size; at += 8) {
        uint32_t v[2] = {Le32(data + at), Le32(data + at + 4)};
        if (encipher) TeaEncipherBlock(v, key);
        else TeaDecipherBlock(v, key);
        Put32(data + at, v[0]);
        Put32(data + at + 4, v[1]);
    }
}
void TeaEncipherBuffer(uint8_t* data, size_t size, const TpkKey& key) { TeaBuffer(data, size, key, true); }
void TeaDecipherBuffer(uint8_t* data, size_t size, const TpkKey& key) { TeaBuffer(data, size, key, false); }

// ---- entries ---------------------------------------------------------------

int TpkEntry::ReadData(const plat::File& file, std::vector<uint8_t>* out, int64_t offset, const TpkKey* key,
                       bool raw) {
    if (!out) return kTpkNoBuffer;
    if (!file) return kTpkCannotOpen;
    uint64_t at = offset < 0 ? record.dataOffset : static_cast<uint64_t>(offset);
    int64_t fileSize = file.Size();
    uint32_t stored = record.storedSize, original = record.originalSize;
    if (fileSize < 0 || at + stored > static_cast<uint64_t>(fileSize)) return kTpkShortRead;
    bool compressed = !raw && (record.flags & kTpkCompressed) && original >= 256;
    if (!raw && !compressed && stored < original) return kTpkShortRead;
    if (compressed && original > kMaxExpansion * stored + 256) return kTpkBadData;

    std::vector<uint8_t> storedBytes(stored);
    int rc = archive ? archive->ReadPieces(file, at, storedBytes.data(), stored, 2, name.c_str())
                     : 0;
    if (!archive) {
        size_t got = 0;
        if (!file.ReadAt(at, storedBytes.data(), stored, &got) || got != stored) rc = ReadFailure();
    }
    if (rc) return rc;
    if (raw) {
        *out = std::move(storedBytes);
        return 0;
    }
    if (compressed) {
        out->assign(original, 0);
        uLongf len = original;
        if (uncompress(out->data(), &len, storedBytes.data(), stored) != Z_OK || len != original) return kTpkBadData;
    } else {
        storedBytes.resize(original);
        *out = std::move(storedBytes);
    }
    if (record.flags & kTpkEnciphered) TeaDecipherBuffer(out->data(), original, key ? *key : TpkDefaultKey);
    return 0;
}

std::vector<uint8_t> TpkEntry::Encode(const std::vector<uint8_t>& plain, uint32_t flags, const TpkKey& key,
                                      uint32_t* flagsOut) {
    *flagsOut = flags;
    std::vector<uint8_t> data = plain;
    if (flags & kTpkEnciphered) TeaEncipherBuffer(data.data(), data.size(), key);
    if ((flags & kTpkCompressed) && data.size() >= 256) {
        std::vector<uint8_t> packed(data.size() + 256);
        uLongf len = packed.size();
        if (compress2(packed.data(), &len, data.data(), data.size(), Z_DEFAULT_COMPRESSION) == Z_OK) {
            packed.resize(len);
            return packed;
        }
        // Incompressible content that needs more room: kept plain, and the
        // flag says so, so readers do not try to inflate it.
        *flagsOut = flags & ~kTpkCompressed;
    }
    return data;
}

int TpkEntry::WriteData(const plat::File& file, const std::vector<uint8_t>& data, int64_t offset, const TpkKey* key,
                        bool raw) {
    if (!file) return kTpkCannotOpen;
    uint64_t at = offset < 0 ? record.dataOffset : static_cast<uint64_t>(offset);
    std::vector<uint8_t> encoded;
    if (!raw) {
        std::vector<uint8_t> plain(data.begin(), data.begin() + std::min<size_t>(data.size(), record.originalSize));
        uint32_t flags = record.flags;
        encoded = Encode(plain, record.flags, key ? *key : TpkDefaultKey, &flags);
        record.flags = flags;
        pendingFlags = flags;
    }
    // Raw bytes go out as they are, without a copy.
    const std::vector<uint8_t>& stored = raw ? data : encoded;
    if (stored.empty()) return kTpkWriteFailed;
    int rc = archive ? archive->WritePieces(file, at, stored.data(), stored.size(), 2, name.c_str()) : 0;
    if (!archive && !file.WriteAt(at, stored.data(), stored.size())) rc = WriteFailure();
    if (rc) return rc;
    record.storedSize = static_cast<uint32_t>(stored.size());
    return 0;
}

int TpkEntry::ReadSourceFile(std::vector<uint8_t>* out) {
    plat::File f = plat::File::Open(ToLocalPath(sourcePath), plat::rawfile::kRead, plat::rawfile::kOpenExisting);
    if (!f) return plat::GetLastError() == plat::err::kFileNotFound ? kTpkNotFound : kTpkCannotOpen;
    int64_t size = f.Size();
    if (size <= 0 || size > 0xFFFFFFFFLL) return kTpkEmptyFile;
    out->resize(static_cast<size_t>(size));
    size_t got = 0;
    if (!f.ReadAt(0, out->data(), out->size(), &got) || got != out->size()) return ReadFailure();
    plat::FileTimes t;
    if (!f.GetTimes(&t)) return kTpkNoWriteTime;
    record.writeTime = plat::ToWindowsFileTime(t.write);
    record.originalSize = record.storedSize = static_cast<uint32_t>(size);
    return 0;
}

// ---- archive ---------------------------------------------------------------

TpkArchive::TpkArchive() : packageKey_(TpkDefaultKey), workingKey_(TpkDefaultKey) {}
TpkArchive::~TpkArchive() { Close(); }

void TpkArchive::Close() {
    entries_.clear();
    byName_.clear();
    current_ = nullptr;
    file_ = plat::File();
    moveBuffer_.clear();
    moveBuffer_.shrink_to_fit();
    fileName_.clear();
}

int TpkArchive::Fail(int code) {
    SetTpkLastError(code);
    return code;
}

int TpkArchive::ReadPieces(const plat::File& f, uint64_t offset, uint8_t* data, size_t size, int what,
                           const char* name) {
    if (!f) return kTpkCannotOpen;
    if (!progress_) {
        size_t got = 0;
        if (!f.ReadAt(offset, data, size, &got) || got != size) return ReadFailure();
        return 0;
    }
    size_t done = 0;
    do {
        if (!progress_(0, what, name, done, size)) return kTpkCancelled;
        size_t n = std::min<size_t>(chunkSize_, size - done);
        size_t got = 0;
        if (n && (!f.ReadAt(offset + done, data + done, n, &got) || got != n)) return ReadFailure();
        done += n;
    } while (done < size);
    if (!progress_(0, what, name, done, size)) return kTpkCancelled;
    return 0;
}

int TpkArchive::WritePieces(const plat::File& f, uint64_t offset, const uint8_t* data, size_t size, int what,
                            const char* name) {
    if (!f) return kTpkCannotOpen;
    if (!progress_) return f.WriteAt(offset, data, size) ? 0 : WriteFailure();
    size_t done = 0;
    do {
        if (!progress_(1, what, name, done, size)) return kTpkCancelled;
        size_t n = std::min<size_t>(chunkSize_, size - done);
        if (n && !f.WriteAt(offset + done, data + done, n)) return WriteFailure();
        done += n;
    } while (done < size);
    if (!progress_(1, what, name, done, size)) return kTpkCancelled;
    return 0;
}

int TpkArchive::Open(const std::string& path, bool writeThrough) {
    if (file_) return Fail(kTpkAlreadyOpen);
    if (path.empty() || path.size() > kTpkMaxName) return Fail(kTpkBadName);
    file_ = plat::File::Open(ToLocalPath(path), plat::rawfile::kRead | plat::rawfile::kWrite,
                             plat::rawfile::kOpenExisting);
    if (!file_) return Fail(plat::GetLastError() == plat::err::kFileNotFound ? kTpkNotFound : kTpkCannotOpen);
    fileName_ = path;
    writeThrough_ = writeThrough;

    uint8_t header[20];
    if (int rc = ReadPieces(file_, 0, header, sizeof header, 3, nullptr)) return Fail(rc);
    if (std::memcmp(header, "TPAK", 4) != 0) return Fail(kTpkNotPackage);
    std::memcpy(magic_, header, 4);
    version_ = Le32(header + 4);
    uint32_t listed = Le32(header + 8);
    tableOffset_ = Le32(header + 12);
    dataOffset_ = Le32(header + 16);
    if (version_ > 17) {
        if (int rc = ReadPieces(file_, 20, packageKey_.data(), 16, 3, nullptr)) return Fail(rc);
    } else {
        packageKey_ = TpkDefaultKey;
    }
    workingKey_ = packageKey_;

    count_ = 0;
    uint64_t size = static_cast<uint64_t>(file_.Size());
    uint64_t at = tableOffset_;
    while (at < size) {
        auto e = std::make_unique<TpkEntry>();
        e->archive = this;
        e->recordOffset = at;
        uint8_t rec[28];
        if (int rc = ReadPieces(file_, at, rec, sizeof rec, 1, nullptr)) return Fail(rc);
        e->record.dataOffset = Le32(rec);
        e->record.storedSize = Le32(rec + 4);
        e->record.originalSize = Le32(rec + 8);
        e->record.flags = Le32(rec + 12);
        e->record.writeTime = Le32(rec + 16) | (static_cast<uint64_t>(Le32(rec + 20)) << 32);
        e->record.nameLength = Le32(rec + 24);
        e->pendingFlags = e->record.flags;
        at += sizeof rec;
        // A nameless entry could never be found or named again.
        if (e->record.nameLength == 0 || e->record.nameLength > kTpkMaxName) return Fail(kTpkNotPackage);
        e->name.resize(e->record.nameLength);
        size_t got = 0;
        if (!file_.ReadAt(at, e->name.data(), e->name.size(), &got) || got != e->name.size())
            return Fail(kTpkShortRead);
        at += e->record.nameLength;
        if (!byName_.emplace(ToLower(e->name), e.get()).second) continue;  // a duplicate name
        entries_.push_back(std::move(e));
        ++count_;
    }
    if (count_ != listed) return Fail(kTpkNotPackage);
    modified_ = keyChanged_ = false;
    current_ = entries_.empty() ? nullptr : entries_.front().get();
    return 0;
}

TpkEntry* TpkArchive::FindEntry(const std::string& name) {
    auto it = byName_.find(ToLower(name));
    if (it == byName_.end()) return nullptr;
    current_ = it->second;
    return current_;
}

int TpkArchive::AddFile(const std::string& path, const char* name, uint32_t flags) {
    if (path.empty() || path.size() > kTpkMaxName) return Fail(kTpkBadName);
    std::string entryName;
    if (name && *name) {
        entryName = name;
    } else {
        size_t cut = path.find_last_of("\\/");
        entryName = cut == std::string::npos ? path : path.substr(cut + 1);
    }
    if (entryName.empty() || entryName.size() > kTpkMaxName) return Fail(kTpkBadName);
    if (FindEntry(entryName)) return Fail(kTpkExists);
    plat::File f = plat::File::Open(ToLocalPath(path), plat::rawfile::kRead, plat::rawfile::kOpenExisting);
    if (!f) return Fail(plat::GetLastError() == plat::err::kFileNotFound ? kTpkNotFound : kTpkCannotOpen);
    int64_t size = f.Size();
    f.Close();
    if (size <= 0) return Fail(kTpkEmptyFile);
    if (size > 0xFFFFFFFFLL) return Fail(kTpkBadData);
    auto e = std::make_unique<TpkEntry>();
    e->archive = this;
    e->name = entryName;
    e->record.flags = e->pendingFlags = flags;
    e->record.originalSize = static_cast<uint32_t>(size);
    e->record.nameLength = static_cast<uint32_t>(entryName.size());
    e->sourcePath = path;
    TpkEntry& ref = *e;
    entries_.push_back(std::move(e));
    if (writeThrough_) {
        if (int rc = WriteThroughAdd(ref)) {
            entries_.pop_back();
            return Fail(rc);
        }
    }
    byName_[ToLower(entryName)] = &ref;
    modified_ = true;
    ++count_;
    return 0;
}

int TpkArchive::RemoveEntry(TpkEntry* entry) {
    if (!entry) return Fail(kTpkNoEntry);
    if (writeThrough_) {
        if (int rc = WriteThroughRemove(*entry)) return Fail(rc);
    }
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->get() != entry) continue;
        if (current_ == entry) current_ = nullptr;
        byName_.erase(ToLower(entry->name));
        entries_.erase(it);
        break;
    }
    modified_ = true;
    --count_;
    if (writeThrough_) {
        if (int rc = WriteHeader(file_)) return Fail(rc);
    }
    return 0;
}

void TpkArchive::SetKey(const TpkKey& key) {
    if (writeThrough_) return;
    workingKey_ = key;
    keyChanged_ = true;
}

int TpkArchive::WriteHeader(const plat::File& f) {
    uint8_t h[36];
    std::memcpy(h, magic_, 4);
    Put32(h + 4, version_);
    Put32(h + 8, count_);
    Put32(h + 12, tableOffset_);
    Put32(h + 16, dataOffset_);
    std::memcpy(h + 20, packageKey_.data(), 16);
    size_t n = version_ > 17 ? 36 : 20;
    return WritePieces(f, 0, h, n, 3, nullptr);
}

int TpkArchive::WriteRecord(const plat::File& f, uint64_t offset, const TpkEntry& e) {
    std::vector<uint8_t> rec(28 + e.name.size());
    Put32(rec.data(), e.record.dataOffset);
    Put32(rec.data() + 4, e.record.storedSize);
    Put32(rec.data() + 8, e.record.originalSize);
    Put32(rec.data() + 12, e.record.flags);
    Put32(rec.data() + 16, static_cast<uint32_t>(e.record.writeTime));
    Put32(rec.data() + 20, static_cast<uint32_t>(e.record.writeTime >> 32));
    Put32(rec.data() + 24, static_cast<uint32_t>(e.name.size()));
    std::memcpy(rec.data() + 28, e.name.data(), e.name.size());
    return f.WriteAt(offset, rec.data(), rec.size()) ? 0 : WriteFailure();
}

int TpkArchive::CopyEntryData(TpkEntry& e, const plat::File& out, uint64_t offset) {
    bool raw = e.sourcePath.empty() && e.pendingFlags == e.record.flags && !keyChanged_;
    std::vector<uint8_t> data;
    if (!e.sourcePath.empty()) {
        if (int rc = e.ReadSourceFile(&data)) return rc;
    } else {
        if (int rc = e.ReadData(file_, &data, e.record.dataOffset, &packageKey_, raw)) return rc;
    }
    e.record.flags = e.pendingFlags;
    if (int rc = e.WriteData(out, data, static_cast<int64_t>(offset), &workingKey_, raw)) return rc;
    e.record.dataOffset = static_cast<uint32_t>(offset);
    e.sourcePath.clear();
    return 0;
}

int TpkArchive::Save(const char* newName, int createMode) {
    if (writeThrough_) return Fail(kTpkWriteThrough);
    std::string target = newName ? newName : "";
    if (!target.empty() && EqualsNoCase(target, fileName_)) target.clear();
    if (fileName_.empty() && target.empty()) return Fail(kTpkNoSaveName);
    if (version_ == 0) return Fail(kTpkNotOpened);
    bool inPlace = target.empty();
    std::string outName = inPlace ? fileName_ + "_" : target;
    std::string outLocal = ToLocalPath(outName);

    plat::File out = plat::File::Open(outLocal, plat::rawfile::kRead | plat::rawfile::kWrite,
                                      createMode == 0 ? plat::rawfile::kCreateAlways : plat::rawfile::kCreateAlways);
    if (!out) return Fail(plat::GetLastError() == plat::err::kAccessDenied ? kTpkCannotCreate : kTpkCannotOpen);
    auto abandon = [&](int rc) {
        out.Close();
        std::error_code ec;
        if (inPlace) std::filesystem::remove(outLocal, ec);
        return Fail(rc);
    };

    // The records change only once everything is written: a failed save
    // leaves this object describing the old file.
    std::vector<TpkEntryRecord> before;
    std::vector<std::string> sources;
    for (auto& e : entries_) {
        before.push_back(e->record);
        sources.push_back(e->sourcePath);
    }
    auto restore = [&](int rc) {
        for (size_t i = 0; i < entries_.size(); ++i) {
            entries_[i]->record = before[i];
            entries_[i]->sourcePath = sources[i];
        }
        return abandon(rc);
    };

    uint64_t at = 36;
    uint32_t total = static_cast<uint32_t>(entries_.size());
    for (uint32_t i = 0; i < total; ++i) {
        TpkEntry& e = *entries_[i];
        if (progress_ && !progress_(1, 4, e.name.c_str(), i, total)) return restore(kTpkCancelled);
        // A copy that fails ends the save: its old offset would be wrong in
        // the new table.
        if (int rc = CopyEntryData(e, out, at)) return restore(rc);
        at += e.record.storedSize;
        if (at > 0xFFFFFFFFull) return restore(kTpkWriteFailed);
        if (progress_ && !progress_(1, 4, e.name.c_str(), i + 1, total)) return restore(kTpkCancelled);
    }
    uint64_t table = at;
    for (auto& e : entries_) {
        e->recordOffset = at;
        e->record.nameLength = static_cast<uint32_t>(e->name.size());
        if (int rc = WriteRecord(out, at, *e)) return restore(rc);
        at += 28 + e->name.size();
    }
    uint32_t oldVersion = version_, oldTable = tableOffset_, oldData = dataOffset_;
    TpkKey oldKey = packageKey_;
    dataOffset_ = 36;
    tableOffset_ = static_cast<uint32_t>(table);
    version_ = kTpkFormatVersion;
    packageKey_ = workingKey_;
    std::memcpy(magic_, "TPAK", 4);
    count_ = total;
    auto undoHeader = [&](int rc) {
        version_ = oldVersion;
        tableOffset_ = oldTable;
        dataOffset_ = oldData;
        packageKey_ = oldKey;
        return restore(rc);
    };
    if (int rc = WriteHeader(out)) return undoHeader(rc);
    if (!out.Flush()) return undoHeader(kTpkWriteFailed);

    if (inPlace) {
        out.Close();
        // Renaming over the old package replaces it in one step: it is never
        // missing, whatever fails.
        std::error_code ec;
        std::filesystem::rename(outLocal, ToLocalPath(fileName_), ec);
        if (ec) return undoHeader(kTpkWriteFailed);
        file_ = plat::File::Open(ToLocalPath(fileName_), plat::rawfile::kRead | plat::rawfile::kWrite,
                                 plat::rawfile::kOpenExisting);
        if (!file_) return Fail(kTpkCannotOpen);
    } else {
        file_ = std::move(out);
        fileName_ = target;
    }
    keyChanged_ = false;
    modified_ = false;
    return 0;
}

int TpkArchive::MoveBlock(uint64_t from, uint64_t to, uint64_t size, int what) {
    if (moveBuffer_.empty()) moveBuffer_.resize(kMoveBuffer);
    uint64_t blocks = (size + kMoveBuffer - 1) / kMoveBuffer;
    for (uint64_t b = 0; b < blocks; ++b) {
        // Moving up (towards the end) starts with the last block so nothing
        // is overwritten before it was read; moving down with the first.
        uint64_t index = to > from ? blocks - 1 - b : b;
        uint64_t off = index * kMoveBuffer;
        size_t n = static_cast<size_t>(std::min<uint64_t>(kMoveBuffer, size - off));
        if (progress_ && !progress_(1, what, nullptr, b, blocks)) return kTpkCancelled;
        size_t got = 0;
        if (!file_.ReadAt(from + off, moveBuffer_.data(), n, &got) || got != n) return ReadFailure();
        if (!file_.WriteAt(to + off, moveBuffer_.data(), n)) return WriteFailure();
    }
    return 0;
}

int TpkArchive::WriteThroughAdd(TpkEntry& e) {
    std::vector<uint8_t> plain;
    if (int rc = e.ReadSourceFile(&plain)) return rc;
    uint32_t flags = e.record.flags;
    std::vector<uint8_t> stored = TpkEntry::Encode(plain, e.record.flags, packageKey_, &flags);
    e.record.flags = e.pendingFlags = flags;
    e.record.storedSize = static_cast<uint32_t>(stored.size());
    uint64_t end = static_cast<uint64_t>(file_.Size());
    uint64_t oldTable = tableOffset_;
    if (end < oldTable) return kTpkNotPackage;
    if (int rc = MoveBlock(oldTable, oldTable + stored.size(), end - oldTable, 6)) return rc;
    if (!file_.WriteAt(oldTable, stored.data(), stored.size())) return WriteFailure();
    e.record.dataOffset = static_cast<uint32_t>(oldTable);
    tableOffset_ = static_cast<uint32_t>(oldTable + stored.size());
    for (auto& o : entries_)
        if (o.get() != &e) o->recordOffset += stored.size();
    e.recordOffset = end + stored.size();
    if (int rc = WriteRecord(file_, e.recordOffset, e)) return rc;
    e.sourcePath.clear();
    ++count_;
    int rc = WriteHeader(file_);
    --count_;  // the caller counts the entry
    return rc;
}

int TpkArchive::WriteThroughRemove(TpkEntry& e) {
    uint64_t start = e.record.dataOffset, size = e.record.storedSize;
    if (start + size > tableOffset_) return kTpkNotPackage;
    if (int rc = MoveBlock(start + size, start, tableOffset_ - start - size, 5)) return rc;
    tableOffset_ -= static_cast<uint32_t>(size);
    uint64_t at = tableOffset_;
    for (auto& o : entries_) {
        if (o.get() == &e) continue;
        if (o->record.dataOffset > start) o->record.dataOffset -= static_cast<uint32_t>(size);
        o->recordOffset = at;
        if (int rc = WriteRecord(file_, at, *o)) return rc;
        at += 28 + o->name.size();
    }
    if (!file_.SetSize(at)) return kTpkWriteFailed;
    return 0;
}

}  // namespace klpatch
