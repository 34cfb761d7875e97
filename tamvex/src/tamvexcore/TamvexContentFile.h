// TamvexContentFile: the byte store of one download job. It lays the job's
// metainfo out as files beneath the job's save folder, decides at Open
// whether an interrupted download can go on (the resume code), maps a piece
// range (index, offset in the piece, length) onto the file or files holding
// those bytes, checks pieces against their SHA-1 digests and gives the
// finished file its final name.
//
// A single file is written as "<name>.part" with the resume record
// "<name>.bfi" beside it; a package writes each file under its final name
// and keeps no record. Every name from the metainfo (save path, name,
// package paths) is confined beneath the save folder: an absolute path, a
// drive, ".." or an empty component makes Open fail, and nothing outside the
// folder is ever made or deleted.
//
// No lock of its own: each file's storage serialises its I/O.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "VuqBase/Vuq_SHA1.h"

#include "tamvexcore/ContentStorageFile.h"
#include "tamvexcore/StateRecord.h"
#include "tamvexcore/TamvexMetaFile.h"

namespace tamvex {

// Resume codes set by Open for a single file.
enum ResumeCode : int {
    kResumeFresh = 0,          // nothing usable: the ".part" file made afresh
    kResumePartNewRecord = 10, // ".part" kept, new record written
    kResumePartLoaded = 11,    // ".part" kept, record loaded
    kResumeFinalNewRecord = 20,
    kResumeFinalLoaded = 21,
};

// A new name for a writer's run of writes of a piece (see
// WritePieceChained): never 0, never given twice in the process, so runs of
// CDN and peer sessions never pass for one another.
uint64_t NewHashRun();

class ITamvexContentFile {
public:
    virtual bool WritePiece(int32_t piece, int32_t offset, int32_t length, const void* data) = 0;  // 0
    virtual bool ReadPiece(int32_t piece, int32_t offset, int32_t length, void* buffer) = 0;       // 1
    virtual void ClearPieceFlag(int32_t piece) = 0;                                                // 2
    virtual bool FlushPiece(int32_t piece) = 0;                                                    // 3
    virtual bool VerifyPiece(int32_t piece) = 0;                                                   // 4
    virtual uint64_t GetSizeOnDisk() = 0;                                                          // 5
    virtual bool IsNewFile() = 0;                                                                  // 6
    // WritePiece for a writer that hashes its own bytes in order: `chain`
    // names its run of writes of the piece (from the piece's first byte),
    // `after` is the SHA-1 state over the piece's bytes up to the end of
    // this write. A store without streamed checks just writes.
    virtual bool WritePieceChained(int32_t piece, int32_t offset, int32_t length, const void* data, uint64_t chain,
                                   const Vuq_SHA1::Context* after) {
        (void)chain;
        (void)after;
        return WritePiece(piece, offset, length, data);
    }
    // A downloaded piece passed its check: its bytes are final, so their
    // disk write may start (a store that writes through does nothing).
    virtual void StartPieceWriteBack(int32_t piece) { (void)piece; }

protected:
    ~ITamvexContentFile() = default;
};

// Starts the disk write of verified pieces on a thread of its own, so that
// the flush the resume record waits for (and the last one, at the end of
// the download) finds little left to write. Starting a write-back can block
// on a busy disk: it never runs on a thread that receives data.
//
// Starting a write-back alone does not make the disk keep pace: pages that
// are still in flight (and, on ext4, the conversion of preallocated blocks)
// are left for the next flush. So after every kSyncBytes of one file the
// thread also waits for them with a data flush of its own; the flush at the
// end of the download then covers only the last stretch instead of most of
// the file. These flushes claim nothing: the resume record is still written
// only after a flush that it waited for itself.
class WriteBehind {
public:
    static constexpr uint64_t kSyncBytes = 64ull << 20;

    WriteBehind() = default;
    ~WriteBehind() { Stop(); }
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    void Add(std::shared_ptr<const plat::File> file, uint64_t offset, uint64_t length);
    // Drops what is queued and ends the thread; later ranges are ignored
    // until Restart.
    void Stop();
    void Restart();
    // For the tests: waits until everything queued was started, and the
    // bytes whose write-back was started so far.
    void WaitIdle();
    uint64_t GetStartedBytes() const { return m_startedBytes.load(); }
    // For the tests: the data flushes this thread made, and a smaller step
    // between them.
    uint64_t GetSyncCount() const { return m_syncs.load(); }
    void SetSyncBytes(uint64_t bytes) { m_syncBytes.store(bytes); }
    // Called on this thread after each of its own data flushes (the owner
    // may then write a resume record that claims the flushed data).
    void SetOnSync(std::function<void()> callback);

private:
    struct Range {
        std::shared_ptr<const plat::File> file;
        uint64_t offset = 0;
        uint64_t length = 0;
    };
    void Run();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Range> m_ranges;
    bool m_busy = false;
    bool m_stop = false;
    std::thread m_thread;
    std::atomic<uint64_t> m_startedBytes{0};
    std::atomic<uint64_t> m_syncs{0};
    std::atomic<uint64_t> m_syncBytes{kSyncBytes};
    std::function<void()> m_onSync;  // under m_lock
    // Bytes of m_unsynced's file started since its last flush (one file at
    // a time: a package writes its files one after another). Compared only,
    // never used: the queued ranges hold their files.
    const plat::File* m_unsynced = nullptr;
    uint64_t m_unsyncedBytes = 0;
};

// What Open needs of its job: the resume record (bound to the metainfo and
// the piece bits) and where to put the resume code.
struct ContentJob {
    StateRecord* record = nullptr;
    int* resumeCode = nullptr;
};

class TamvexContentFile : public ITamvexContentFile {
public:
    static constexpr char kPartSuffix[] = ".part";
    static constexpr char kStateSuffix[] = ".bfi";

    TamvexContentFile();
    virtual ~TamvexContentFile();
    TamvexContentFile(const TamvexContentFile&) = delete;
    TamvexContentFile& operator=(const TamvexContentFile&) = delete;

    // The view cache shared by the engine's jobs; without one the content
    // file uses a cache of its own. Takes effect at the next Open.
    void SetViewCache(MappedViewCache* cache) { m_sharedCache = cache; }

    // Lays out the entries and creates or reopens the files beneath
    // `folder` (a local or Windows-style path, made when missing). False
    // (with the platform's last error) when a name is refused or a file
    // with bytes cannot be opened or created, a full disk included.
    bool Open(const ContentJob& job, const TamvexMetaFile* metainfo, const std::u16string& folder);
    void Close();
    // Renames a ".part" file to its final name and reopens every file
    // read-only; false when one of them failed.
    bool Finish();
    // Writes the data of every file to the disk and waits for it; false
    // when a flush failed. The resume record may then claim what was written.
    bool FlushData();
    // The 20-byte digest of the piece's bytes (padded to 20 bytes when the
    // piece is shorter); empty when they cannot be read.
    std::string ComputePieceHash(int32_t piece);

    bool WritePiece(int32_t piece, int32_t offset, int32_t length, const void* data) override;
    bool WritePieceChained(int32_t piece, int32_t offset, int32_t length, const void* data, uint64_t chain,
                           const Vuq_SHA1::Context* after) override;
    bool ReadPiece(int32_t piece, int32_t offset, int32_t length, void* buffer) override;
    // ReadPiece for bytes read once and sent on (uploads): maps no views.
    bool ReadPieceDirect(int32_t piece, int32_t offset, int32_t length, void* buffer);
    void ClearPieceFlag(int32_t piece) override;
    bool FlushPiece(int32_t piece) override;
    bool VerifyPiece(int32_t piece) override;
    void StartPieceWriteBack(int32_t piece) override;
    uint64_t GetSizeOnDisk() override;
    bool IsNewFile() override { return m_newFile; }
    // The piece's written flag (set by WritePiece, cleared by FlushPiece,
    // ClearPieceFlag and Close).
    bool IsPieceWritten(int32_t piece) const;
    // For the tests: the bytes of verified pieces whose disk write was
    // started, once what is queued has been started.
    uint64_t WaitForWriteBacks() {
        m_writeBehind.WaitIdle();
        return m_writeBehind.GetStartedBytes();
    }
    WriteBehind& GetWriteBehind() { return m_writeBehind; }

    // For the job and the tests: the names beneath the save folder.
    size_t GetEntryCount() const { return m_entries.size(); }
    std::string GetEntryPath(size_t index) const;
    std::string GetEntryPartPath(size_t index) const;
    std::string GetEntryStatePath(size_t index) const;
    const ContentStorageFile::FolderRef& GetFolder() const { return m_folder; }

private:
    struct Entry {
        uint64_t offset = 0;
        uint64_t length = 0;
        std::string path;      // beneath the save folder, UTF-8
        std::string partPath;  // single file: path + ".part"
        std::string statePath; // single file: path + ".bfi"
        ContentStorageFile storage;
    };

    bool OpenSingle(const ContentJob& job, const std::string& basePath);
    bool OpenPackage(const std::string& basePath);
    // Settles the record for a kept file by the continue-check mode.
    void SettleRecord(const ContentJob& job, const std::string& statePath, int mode, int loadedCode,
                      int writtenCode);
    // Size of a regular file beneath the folder, or -1 when there is none.
    int64_t FileSize(const std::string& name) const;
    // Removes `name` beneath the folder when it is a plain file.
    void RemoveIfFile(const std::string& name);
    // Runs op(entry, position in the entry, chunk, bytes done) over the
    // content range; false when an op fails or the entries run out.
    template <class Op>
    bool ForRange(uint64_t position, uint64_t length, Op&& op);
    // ReadPiece through the views (`direct` false) or without mapping any.
    bool ReadPieceRange(int32_t piece, int32_t offset, int32_t length, void* buffer, bool direct);
    Entry* NewEntry();

    // A piece written from its first byte on, in order, is hashed as its
    // bytes are written, so its check needs no second read of the piece.
    struct PieceStream {
        Vuq_SHA1::Context context;
        uint32_t hashed = 0;  // bytes of the piece hashed so far
        uint64_t chain = 0;   // the writer's run that started it (0: hashed here)
    };
    static constexpr size_t kStreamStripes = 16;
    struct StreamStripe {
        std::mutex lock;  // also orders the writes of its pieces
        std::unordered_map<int32_t, std::unique_ptr<PieceStream>> streams;
    };
    StreamStripe& StripeOf(int32_t piece) { return m_stripes[static_cast<size_t>(piece) % kStreamStripes]; }
    // Writes the bytes and carries the piece's stream along; with the
    // stripe's lock held.
    bool WriteStreamed(StreamStripe& stripe, int32_t piece, int32_t offset, int32_t length, const void* data,
                       uint64_t chain, const Vuq_SHA1::Context* after);
    // The piece's digest from its stream when the stream covers the whole
    // piece; the stream is dropped either way.
    bool TakeStreamDigest(int32_t piece, int32_t size, unsigned char digest[20]);
    void DropStreams();

    const TamvexMetaFile* m_metainfo = nullptr;
    bool m_newFile = true;
    // Set by Finish: writes no longer reach the files, so nothing written
    // may stand for their bytes.
    std::atomic<bool> m_finished{false};
    // Written flags, one per piece: set and cleared from several threads at
    // once (CDN and peer events, the hash check), so each is its own atomic.
    std::unique_ptr<std::atomic<bool>[]> m_written;
    size_t m_writtenCount = 0;
    std::array<StreamStripe, kStreamStripes> m_stripes;
    std::vector<std::unique_ptr<Entry>> m_entries;
    WriteBehind m_writeBehind;
    ContentStorageFile::FolderRef m_folder;
    MappedViewCache* m_sharedCache = nullptr;
    std::unique_ptr<MappedViewCache> m_ownCache;
};

}  // namespace tamvex
