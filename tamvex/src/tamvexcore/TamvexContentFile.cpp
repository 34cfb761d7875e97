#include "tamvexcore/TamvexContentFile.h"

#include <cstring>
#include <filesystem>

#include "VuqBase/Vuq_SHA1.h"
#include "VuqBase/Vuq_Utf.h"
#include "plat/errors.h"
#include "plat/host.h"
#include "plat/paths.h"
#include "tamvexcore/TamvexSettings.h"

namespace tamvex {

namespace {

constexpr int kDigestSize = 20;

// A name from the metainfo, refused unless it stays beneath the folder.
bool IsConfinedName(const std::string& name) {
    std::vector<std::string> parts;
    if (name.empty() || plat::confined::SplitName(name, &parts) != plat::confined::NameError::kNone) {
        plat::SetLastError(plat::err::kInvalidName);
        return false;
    }
    return true;
}

}  // namespace

TamvexContentFile::TamvexContentFile() = default;

void WriteBehind::Add(std::shared_ptr<const plat::File> file, uint64_t offset, uint64_t length) {
    if (!file || length == 0) return;
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_stop) return;
    if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
    // Adjacent ranges of one file (pieces verified in order) go as one.
    if (!m_ranges.empty() && m_ranges.back().file == file &&
        m_ranges.back().offset + m_ranges.back().length == offset) {
        m_ranges.back().length += length;
    } else {
        m_ranges.push_back(Range{std::move(file), offset, length});
    }
    m_wake.notify_one();
}

void WriteBehind::Stop() {
    std::thread ending;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
        m_ranges.clear();
        ending = std::move(m_thread);
        m_wake.notify_one();
        m_idle.notify_all();
    }
    if (ending.joinable()) ending.join();
}

void WriteBehind::Restart() {
    Stop();
    std::lock_guard<std::mutex> hold(m_lock);
    m_stop = false;
}

void WriteBehind::SetOnSync(std::function<void()> callback) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_onSync = std::move(callback);
}

void WriteBehind::WaitIdle() {
    std::unique_lock<std::mutex> hold(m_lock);
    m_idle.wait(hold, [this] { return m_ranges.empty() && !m_busy; });
}

void WriteBehind::Run() {
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        m_wake.wait(hold, [this] { return m_stop || !m_ranges.empty(); });
        if (m_stop) {
            m_unsynced = nullptr;
            return;
        }
        Range range = std::move(m_ranges.front());
        m_ranges.pop_front();
        m_busy = true;
        hold.unlock();
        // Only a head start: a failure here shows up (and counts) at the flush.
        range.file->StartWriteBack(range.offset, range.length);
        m_startedBytes.fetch_add(range.length);
        if (m_unsynced != range.file.get()) {
            m_unsynced = range.file.get();
            m_unsyncedBytes = 0;
        }
        m_unsyncedBytes += range.length;
        if (m_unsyncedBytes >= m_syncBytes.load()) {
            m_unsyncedBytes = 0;
            const bool flushed = range.file->FlushData();
            m_syncs.fetch_add(1);
            if (flushed) {
                std::function<void()> onSync;
                {
                    std::lock_guard<std::mutex> copy(m_lock);
                    onSync = m_onSync;
                }
                if (onSync) onSync();
            }
        }
        range.file.reset();
        hold.lock();
        m_busy = false;
        if (m_ranges.empty()) m_idle.notify_all();
    }
}

uint64_t NewHashRun() {
    static std::atomic<uint64_t> runs{0};
    return runs.fetch_add(1, std::memory_order_relaxed) + 1;
}

TamvexContentFile::~TamvexContentFile() { Close(); }

TamvexContentFile::Entry* TamvexContentFile::NewEntry() {
    auto entry = std::make_unique<Entry>();
    if (m_sharedCache == nullptr && !m_ownCache) m_ownCache = std::make_unique<MappedViewCache>();
    entry->storage.SetViewCache(m_sharedCache != nullptr ? m_sharedCache : m_ownCache.get());
    m_entries.push_back(std::move(entry));
    return m_entries.back().get();
}

int64_t TamvexContentFile::FileSize(const std::string& name) const {
    const std::optional<plat::confined::EntryInfo> info = m_folder->Stat(name);
    if (!info || !info->isFile) return -1;
    return static_cast<int64_t>(info->size);
}

bool TamvexContentFile::Open(const ContentJob& job, const TamvexMetaFile* metainfo, const std::u16string& folder) {
    Close();
    m_writeBehind.Restart();
    m_finished.store(false);
    m_metainfo = metainfo;
    if (metainfo == nullptr) {
        plat::SetLastError(plat::err::kInvalidParameter);
        return false;
    }
    const int32_t pieceCount = metainfo->GetPieceCount();
    m_writtenCount = pieceCount > 0 ? static_cast<size_t>(pieceCount) : 0;
    m_written = std::make_unique<std::atomic<bool>[]>(m_writtenCount);
    for (size_t i = 0; i < m_writtenCount; ++i) m_written[i].store(false);

    // The save folder is the host's: a local path it resolved is used as it
    // is (the folder its check judged), a Windows form resolves. An empty
    // one names no folder to stay beneath.
    const std::string folderText = Vuq::WideToUtf8(folder.c_str());
    const std::filesystem::path local = folderText.empty() ? std::filesystem::path() : plat::ResolvedPath(folderText);
    if (local.empty()) {
        plat::SetLastError(plat::err::kPathNotFound);
        return false;
    }
    auto opened = std::make_shared<plat::confined::Folder>(plat::confined::Folder::Open(local, true));
    if (!opened->IsOpen()) return false;
    m_folder = std::move(opened);

    // Everything below comes from the fetched metainfo.
    std::u16string relative = metainfo->GetName();
    if (!metainfo->GetSavePath().empty()) relative = metainfo->GetSavePath() + u"\\" + metainfo->GetName();
    const std::string basePath = Vuq::WideToUtf8(relative.c_str());
    if (metainfo->IsPackage()) return OpenPackage(basePath);
    return OpenSingle(job, basePath);
}

void TamvexContentFile::SettleRecord(const ContentJob& job, const std::string& statePath, int mode, int loadedCode,
                                     int writtenCode) {
    StateRecord* record = job.record;
    if (record == nullptr) return;
    int code = writtenCode;
    if (mode == 0 || mode == 2) {
        if (record->IsValid(m_folder, statePath)) {
            if (record->Load(m_folder, statePath)) {
                code = loadedCode;
            } else {
                // A record that validated but cannot be loaded restores
                // nothing: start a new one rather than claim a resume.
                record->Delete();
                record->Create(m_folder, statePath);
            }
        } else {
            record->Create(m_folder, statePath);
        }
    } else if (mode == 1) {
        if (record->IsValid(m_folder, statePath)) record->Delete();
        record->Create(m_folder, statePath);
    } else {
        return;  // the record is left alone and the code not set
    }
    if (job.resumeCode != nullptr) *job.resumeCode = code;
}

bool TamvexContentFile::OpenSingle(const ContentJob& job, const std::string& basePath) {
    if (!IsConfinedName(basePath)) return false;
    Entry* entry = NewEntry();
    entry->offset = 0;
    entry->length = static_cast<uint64_t>(std::max<int64_t>(m_metainfo->GetTotalLength(), 0));
    entry->path = basePath;
    entry->partPath = basePath + kPartSuffix;
    entry->statePath = basePath + kStateSuffix;

    const int64_t wanted = static_cast<int64_t>(entry->length);
    const int64_t partSize = FileSize(entry->partPath);
    bool partUsable = partSize == wanted;
    if (partSize >= 0 && !partUsable) m_folder->Remove(entry->partPath);
    const int64_t finalSize = FileSize(entry->path);
    bool finalUsable = finalSize == wanted;
    if (finalSize >= 0 && !finalUsable) m_folder->Remove(entry->path);

    if (partUsable) {
        if (finalUsable) m_folder->Remove(entry->path);  // the ".part" file wins
        SettleRecord(job, entry->statePath, settings::GetPartFileCheckMode(), kResumePartLoaded,
                     kResumePartNewRecord);
        if (!entry->storage.Open(m_folder, entry->partPath) && entry->length != 0) return false;
        m_newFile = false;
        return true;
    }
    if (finalUsable) {
        SettleRecord(job, entry->statePath, settings::GetFinalFileCheckMode(), kResumeFinalLoaded,
                     kResumeFinalNewRecord);
        if (!entry->storage.Open(m_folder, entry->path) && entry->length != 0) return false;
        m_newFile = false;
        return true;
    }
    if (job.record != nullptr) {
        if (job.record->IsValid(m_folder, entry->statePath)) job.record->Delete();
        job.record->Create(m_folder, entry->statePath);
    }
    if (!entry->storage.Create(m_folder, entry->partPath, entry->length) && entry->length != 0) {
        // Neither a ".part" nor a record was left from before (both were
        // settled above), so whatever stands under these names is this run's:
        // a download that could not start leaves nothing behind.
        const uint32_t error = plat::GetLastError();
        if (job.record != nullptr) job.record->Close();
        RemoveIfFile(entry->partPath);
        if (job.record != nullptr) RemoveIfFile(entry->statePath);
        plat::SetLastError(error);
        return false;
    }
    m_newFile = true;
    if (job.resumeCode != nullptr) *job.resumeCode = kResumeFresh;
    return true;
}

void TamvexContentFile::RemoveIfFile(const std::string& name) {
    const std::optional<plat::confined::EntryInfo> info = m_folder->Stat(name);
    if (info && info->isFile) m_folder->Remove(name);
}

bool TamvexContentFile::OpenPackage(const std::string& basePath) {
    // Files this run makes; removed again when a later one cannot be made,
    // while files kept from an earlier run stay.
    std::vector<std::string> created;
    auto fail = [&] {
        const uint32_t error = plat::GetLastError();
        for (auto& entry : m_entries) entry->storage.Close();
        for (const std::string& name : created) RemoveIfFile(name);
        plat::SetLastError(error);
        return false;
    };
    uint64_t offset = 0;
    for (const TamvexMetaFile::FileEntry& file : m_metainfo->GetFileList()) {
        const std::string path = basePath + Vuq::WideToUtf8(file.path.c_str());
        if (!IsConfinedName(path)) return fail();
        Entry* entry = NewEntry();
        entry->offset = offset;
        entry->length = static_cast<uint64_t>(std::max<int64_t>(file.length, 0));
        entry->path = path;
        offset += entry->length;
        const int64_t size = FileSize(path);
        if (size >= 0 && size == file.length) {
            if (!entry->storage.Open(m_folder, path) && entry->length != 0) return fail();
            m_newFile = false;
        } else {
            if (size >= 0) m_folder->Remove(path);
            created.push_back(path);
            if (!entry->storage.Create(m_folder, path, entry->length) && entry->length != 0) return fail();
            m_newFile = true;
        }
    }
    return true;
}

void TamvexContentFile::Close() {
    m_writeBehind.Stop();
    for (size_t piece = 0; piece < m_writtenCount; ++piece) FlushPiece(static_cast<int32_t>(piece));
    DropStreams();
    for (auto& entry : m_entries) entry->storage.Close();
    m_entries.clear();
    m_metainfo = nullptr;
}

bool TamvexContentFile::FlushData() {
    bool ok = true;
    for (auto& entry : m_entries) {
        if (!entry->storage.FlushData()) ok = false;
    }
    return ok;
}

bool TamvexContentFile::Finish() {
    m_finished.store(true);
    m_writeBehind.Stop();
    DropStreams();
    bool ok = true;
    for (auto& entry : m_entries) {
        if (!entry->storage.Finish()) ok = false;
    }
    return ok;
}

template <class Op>
bool TamvexContentFile::ForRange(uint64_t position, uint64_t length, Op&& op) {
    uint64_t done = 0;
    for (auto& entry : m_entries) {
        if (done >= length) break;
        const uint64_t at = position + done;
        if (at >= entry->offset + entry->length) continue;
        const uint64_t rel = at - entry->offset;
        const uint64_t chunk = std::min<uint64_t>(length - done, entry->length - rel);
        if (!op(*entry, rel, chunk, done)) return false;
        done += chunk;
    }
    return done >= length;
}

bool TamvexContentFile::WritePiece(int32_t piece, int32_t offset, int32_t length, const void* data) {
    if (m_metainfo == nullptr || piece < 0 || offset < 0 || length < 0) return false;
    if (static_cast<size_t>(piece) < m_writtenCount) m_written[static_cast<size_t>(piece)].store(true);
    StreamStripe& stripe = StripeOf(piece);
    std::lock_guard<std::mutex> hold(stripe.lock);
    return WriteStreamed(stripe, piece, offset, length, data, 0, nullptr);
}

bool TamvexContentFile::WritePieceChained(int32_t piece, int32_t offset, int32_t length, const void* data,
                                          uint64_t chain, const Vuq_SHA1::Context* after) {
    if (m_metainfo == nullptr || piece < 0 || offset < 0 || length < 0) return false;
    if (static_cast<size_t>(piece) < m_writtenCount) m_written[static_cast<size_t>(piece)].store(true);
    StreamStripe& stripe = StripeOf(piece);
    std::lock_guard<std::mutex> hold(stripe.lock);
    return WriteStreamed(stripe, piece, offset, length, data, after != nullptr ? chain : 0, after);
}

bool TamvexContentFile::WriteStreamed(StreamStripe& stripe, int32_t piece, int32_t offset, int32_t length,
                                      const void* data, uint64_t chain, const Vuq_SHA1::Context* after) {
    const uint64_t position = static_cast<uint64_t>(piece) * static_cast<uint32_t>(m_metainfo->GetPieceLength()) +
                              static_cast<uint32_t>(offset);
    const auto* in = static_cast<const uint8_t*>(data);
    const bool written = ForRange(position, static_cast<uint32_t>(length), [&](Entry& entry, uint64_t rel,
                                                                               uint64_t chunk, uint64_t done) {
        return entry.storage.Write(in + done, rel, static_cast<uint32_t>(chunk));
    });
    auto it = stripe.streams.find(piece);
    if (!written || length == 0 || m_finished.load()) {
        if (it != stripe.streams.end() && length != 0) stripe.streams.erase(it);
        return written;
    }
    if (offset == 0) {
        // The piece starts (again) at its first byte: a new stream.
        if (it == stripe.streams.end()) it = stripe.streams.emplace(piece, std::make_unique<PieceStream>()).first;
        Vuq_SHA1::Begin(&it->second->context);
        it->second->hashed = 0;
        it->second->chain = chain;
    } else if (it == stripe.streams.end()) {
        return true;
    } else if (static_cast<uint32_t>(offset) != it->second->hashed ||
               (after != nullptr && it->second->chain != chain)) {
        // Out of order, bytes already hashed written again, or a writer's
        // state for bytes another writer wrote: the stream no longer
        // matches the file, the check reads the piece.
        stripe.streams.erase(it);
        return true;
    }
    if (after != nullptr) {
        // The writer hashed exactly the bytes of its run, these included:
        // its state is the stream's.
        it->second->context = *after;
    } else {
        Vuq_SHA1::Update(in, static_cast<unsigned>(length), &it->second->context);
        it->second->chain = 0;
    }
    it->second->hashed += static_cast<uint32_t>(length);
    return true;
}

bool TamvexContentFile::TakeStreamDigest(int32_t piece, int32_t size, unsigned char digest[20]) {
    StreamStripe& stripe = StripeOf(piece);
    std::lock_guard<std::mutex> hold(stripe.lock);
    auto it = stripe.streams.find(piece);
    if (it == stripe.streams.end()) return false;
    const bool whole = it->second->hashed == static_cast<uint32_t>(size);
    if (whole) Vuq_SHA1::End(digest, &it->second->context);
    stripe.streams.erase(it);
    return whole;
}

void TamvexContentFile::DropStreams() {
    for (StreamStripe& stripe : m_stripes) {
        std::lock_guard<std::mutex> hold(stripe.lock);
        stripe.streams.clear();
    }
}

bool TamvexContentFile::IsPieceWritten(int32_t piece) const {
    return piece >= 0 && static_cast<size_t>(piece) < m_writtenCount && m_written[static_cast<size_t>(piece)].load();
}

bool TamvexContentFile::ReadPiece(int32_t piece, int32_t offset, int32_t length, void* buffer) {
    return ReadPieceRange(piece, offset, length, buffer, false);
}

bool TamvexContentFile::ReadPieceDirect(int32_t piece, int32_t offset, int32_t length, void* buffer) {
    return ReadPieceRange(piece, offset, length, buffer, true);
}

bool TamvexContentFile::ReadPieceRange(int32_t piece, int32_t offset, int32_t length, void* buffer, bool direct) {
    if (m_metainfo == nullptr || piece < 0 || offset < 0 || length < 0) return false;
    const uint64_t position = static_cast<uint64_t>(piece) * static_cast<uint32_t>(m_metainfo->GetPieceLength()) +
                              static_cast<uint32_t>(offset);
    auto* out = static_cast<uint8_t*>(buffer);
    return ForRange(position, static_cast<uint32_t>(length), [&](Entry& entry, uint64_t rel, uint64_t chunk,
                                                                 uint64_t done) {
        return direct ? entry.storage.ReadDirect(out + done, rel, static_cast<uint32_t>(chunk))
                      : entry.storage.Read(out + done, rel, static_cast<uint32_t>(chunk));
    });
}

void TamvexContentFile::ClearPieceFlag(int32_t piece) {
    if (piece >= 0 && static_cast<size_t>(piece) < m_writtenCount) m_written[static_cast<size_t>(piece)].store(false);
}

bool TamvexContentFile::FlushPiece(int32_t piece) {
    ClearPieceFlag(piece);
    return true;
}

std::string TamvexContentFile::ComputePieceHash(int32_t piece) {
    FlushPiece(piece);
    if (m_metainfo == nullptr || piece < 0) return std::string();
    const int32_t n = m_metainfo->GetPieceSize(piece);
    if (n <= 0) return std::string();
    unsigned char digest[kDigestSize];
    if (n < kDigestSize) {
        // Short pieces hash as their bytes followed by zero bytes up to 20.
        unsigned char padded[kDigestSize] = {};
        if (!ReadPiece(piece, 0, n, padded)) return std::string();
        Vuq::Sha1HashPadded20(padded, n, digest);
    } else if (!TakeStreamDigest(piece, n, digest)) {
        // Hashed straight from the mapped views: no copy of the piece.
        const uint64_t position =
            static_cast<uint64_t>(piece) * static_cast<uint32_t>(m_metainfo->GetPieceLength());
        Vuq_SHA1::Context context;
        Vuq_SHA1::Begin(&context);
        const bool read = ForRange(position, static_cast<uint32_t>(n), [&](Entry& entry, uint64_t rel,
                                                                           uint64_t chunk, uint64_t) {
            return entry.storage.Visit(rel, chunk, [&](const uint8_t* bytes, size_t take) {
                Vuq_SHA1::Update(bytes, static_cast<unsigned>(take), &context);
            });
        });
        Vuq_SHA1::End(digest, &context);
        if (!read) return std::string();
    }
    return std::string(reinterpret_cast<const char*>(digest), kDigestSize);
}

bool TamvexContentFile::VerifyPiece(int32_t piece) {
    const std::string computed = ComputePieceHash(piece);
    if (computed.size() != kDigestSize) return false;
    const std::string expected = m_metainfo != nullptr ? m_metainfo->GetPieceHash(piece) : std::string();
    return expected.size() == kDigestSize && computed == expected;
}

void TamvexContentFile::StartPieceWriteBack(int32_t piece) {
    if (m_metainfo == nullptr || piece < 0 || m_finished.load()) return;
    const int32_t size = m_metainfo->GetPieceSize(piece);
    if (size <= 0) return;
    const uint64_t position = static_cast<uint64_t>(piece) * static_cast<uint32_t>(m_metainfo->GetPieceLength());
    ForRange(position, static_cast<uint32_t>(size), [&](Entry& entry, uint64_t rel, uint64_t chunk, uint64_t) {
        m_writeBehind.Add(entry.storage.WriteBackHandle(), rel, chunk);
        return true;
    });
}

uint64_t TamvexContentFile::GetSizeOnDisk() {
    for (size_t i = m_entries.size(); i-- > 0;) {
        const uint64_t size = m_entries[i]->storage.GetFileSize();
        if (size != 0) return m_entries[i]->offset + size;
    }
    return 0;
}

std::string TamvexContentFile::GetEntryPath(size_t index) const {
    return index < m_entries.size() ? m_entries[index]->path : std::string();
}
std::string TamvexContentFile::GetEntryPartPath(size_t index) const {
    return index < m_entries.size() ? m_entries[index]->partPath : std::string();
}
std::string TamvexContentFile::GetEntryStatePath(size_t index) const {
    return index < m_entries.size() ? m_entries[index]->statePath : std::string();
}

}  // namespace tamvex
