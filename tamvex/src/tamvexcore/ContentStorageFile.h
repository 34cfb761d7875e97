// ContentStorageFile: one open file of the download engine (a content file
// of a job or a resume record), read and written at 64-bit positions through
// 4 MiB mapped views kept in a small most-recently-used cache
// (MappedViewCache) that all jobs of the engine share.
//
// Files live beneath a confined base folder: the names come from a fetched
// metainfo, so they are opened through plat::confined and can never reach
// outside the folder. A file gets its whole size reserved when it is
// created, so a full disk fails Create cleanly instead of faulting later on
// a mapped page; Read and Write report every range they could not copy.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plat/confined.h"
#include "plat/file.h"

namespace tamvex {

// One mapped window of a file: the key is (file id, offset).
struct CachedView {
    plat::MappedView view;
    uint64_t fileId = 0;
    uint64_t offset = 0;
};

class MappedViewCache {
public:
    static constexpr size_t kSlotCount = 10;

    MappedViewCache() = default;
    ~MappedViewCache();
    MappedViewCache(const MappedViewCache&) = delete;
    MappedViewCache& operator=(const MappedViewCache&) = delete;

    // The view of (fileId, offset), moved to the front; null when not held.
    // The caller copies through its own reference, so an eviction meanwhile
    // cannot unmap the bytes under it.
    std::shared_ptr<CachedView> Find(uint64_t fileId, uint64_t offset);
    // Puts a new view in front; the least recently used one leaves.
    void Add(std::shared_ptr<CachedView> view);
    // Drops every view of the file (every view for kAllFiles); the mapping
    // goes with the last reference.
    void FlushFile(uint64_t fileId);
    static constexpr uint64_t kAllFiles = 0;

    size_t GetViewCount();

private:
    std::mutex m_lock;
    std::vector<std::shared_ptr<CachedView>> m_slots;  // front = most recent
};

// Steps that make a download durable, in the order they happen: a file's
// data flushed to the disk, a resume record replaced. The observer (null by
// default; the tests set one) sees each step with the file's name.
enum class DurableStep { kDataFlushed, kRecordReplaced };
using DurableStepObserver = void (*)(DurableStep step, const std::string& name);
void SetDurableStepObserver(DurableStepObserver observer);
void NoteDurableStep(DurableStep step, const std::string& name);

class ContentStorageFile {
public:
    // 64 units of the 64 KiB allocation granularity on Windows.
    static constexpr uint32_t kViewSize = 64u * 64u * 1024u;

    ContentStorageFile();
    ~ContentStorageFile();
    ContentStorageFile(const ContentStorageFile&) = delete;
    ContentStorageFile& operator=(const ContentStorageFile&) = delete;

    // Binds the cache used for views; null makes (and owns) a private one.
    MappedViewCache* SetViewCache(MappedViewCache* cache);
    // Kept for the resume record; files on this system have no hidden
    // attribute, so it changes nothing on disk.
    void SetHidden(bool hidden) { m_hidden = hidden; }
    bool IsHidden() const { return m_hidden; }

    // Creates or truncates `name` beneath `folder` (making missing folders)
    // and reserves `size` bytes. False (with the platform's last error, a
    // full disk as err::kDiskFull) when the name is refused, the file cannot
    // be made or the space cannot be had. The storage keeps the folder for
    // Finish and Remove.
    using FolderRef = std::shared_ptr<const plat::confined::Folder>;
    bool Create(const FolderRef& folder, const std::string& name, uint64_t size);
    // Opens an existing file; false when it cannot be opened.
    bool Open(const FolderRef& folder, const std::string& name);

    // Copy count bytes at a file position. False when the file is not open
    // or a byte of the range lies past the end of the file or cannot be
    // mapped. Write on a finished (read-only) file changes nothing and is
    // true.
    bool Read(void* buffer, uint64_t position, uint32_t count);
    // Read for bytes that are read once and sent on (uploads): a run held by
    // a mapped view is copied from it, the rest is read from the file
    // straight into buffer, without mapping a view for it (faulting in and
    // later unmapping a view costs several times the copy). False as Read,
    // and when the file is shorter than it was.
    bool ReadDirect(void* buffer, uint64_t position, uint32_t count);
    bool Write(const void* data, uint64_t position, uint32_t count);
    // Calls sink(bytes, length) for successive runs of [position, position
    // + count), in order; false as Read. For streaming over a range once
    // (hashing): it does not map views of its own.
    template <class Sink>
    bool Visit(uint64_t position, uint64_t count, Sink&& sink);

    uint64_t GetFileSize() const;
    std::string GetFileName() const;
    bool IsOpen() const;
    bool IsReadOnly() const { return m_readOnly; }

    // Writes the file's data to the disk and waits for it (the mapped views
    // share the page cache, so their stores are included). True when the
    // file is not open.
    bool FlushData();
    // A second handle of the open file for starting its write-back from
    // another thread (it stays usable after Close); null when not open or
    // read-only.
    std::shared_ptr<const plat::File> WriteBackHandle();
    // Drops the file's views and closes it.
    void Close();
    // Removes a trailing ".part" from the name by renaming, then reopens the
    // file read-only. False when the rename or the reopen failed.
    bool Finish();
    // Closes the file and removes it; true when it was removed.
    bool Remove();

private:
    bool OpenLocked(const FolderRef& folder, const std::string& name);
    void CloseLocked();
    std::shared_ptr<const plat::File> WriteBackHandleLocked();
    // The view holding `offset` (a multiple of the view size), mapped when
    // the cache lacks it; null when it cannot be mapped.
    std::shared_ptr<CachedView> ViewAt(uint64_t offset);
    template <class Copy>
    bool Walk(uint64_t position, uint64_t count, Copy&& copy);
    // Runs step(bytes in a cached view or null, file position, bytes done,
    // length) over the range, one view-sized stretch at a time, mapping
    // nothing; false as soon as a step fails. Bounds are the caller's.
    template <class Step>
    bool ForEachStretch(uint64_t position, uint64_t count, Step&& step);

    mutable std::mutex m_lock;
    std::unique_ptr<MappedViewCache> m_ownCache;
    MappedViewCache* m_cache = nullptr;
    FolderRef m_folder;
    plat::File m_file;
    std::shared_ptr<const plat::File> m_writeBackHandle;
    uint64_t m_fileId = 0;
    uint64_t m_fileSize = 0;
    std::string m_fileName;
    bool m_readOnly = false;
    bool m_hidden = false;
    std::vector<uint8_t> m_streamBuffer;  // Visit's reads outside the mapped views
    static constexpr uint64_t kStreamChunk = 1u << 20;
};

template <class Copy>
bool ContentStorageFile::Walk(uint64_t position, uint64_t count, Copy&& copy) {
    if (!m_file.IsOpen()) return false;
    if (position > m_fileSize || count > m_fileSize - position) return false;
    uint64_t done = 0;
    while (done < count) {
        const uint64_t at = position + done;
        const uint64_t viewOffset = at - at % kViewSize;
        std::shared_ptr<CachedView> view = ViewAt(viewOffset);
        if (!view) return false;
        const uint64_t skip = at - viewOffset;
        const uint64_t take = std::min<uint64_t>(count - done, view->view.size() - skip);
        copy(view->view.data() + skip, done, static_cast<size_t>(take));
        done += take;
    }
    return true;
}

template <class Step>
bool ContentStorageFile::ForEachStretch(uint64_t position, uint64_t count, Step&& step) {
    uint64_t done = 0;
    while (done < count) {
        const uint64_t at = position + done;
        const uint64_t viewOffset = at - at % kViewSize;
        const uint64_t take = std::min<uint64_t>(count - done, viewOffset + kViewSize - at);
        std::shared_ptr<CachedView> view = m_cache->Find(m_fileId, viewOffset);
        if (!step(view ? view->view.data() + (at - viewOffset) : nullptr, at, done, static_cast<size_t>(take)))
            return false;
        done += take;
    }
    return true;
}

template <class Sink>
bool ContentStorageFile::Visit(uint64_t position, uint64_t count, Sink&& sink) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_file.IsOpen()) return false;
    if (position > m_fileSize || count > m_fileSize - position) return false;
    // Runs held by a mapped view are read from it; the rest is read into a
    // buffer rather than mapped: a hash touches each byte once, and faulting
    // a fresh 4 MiB view in page by page costs several times the hash.
    uint64_t done = 0;
    while (done < count) {
        const uint64_t at = position + done;
        const uint64_t viewOffset = at - at % kViewSize;
        uint64_t take = std::min<uint64_t>(count - done, viewOffset + kViewSize - at);
        if (std::shared_ptr<CachedView> view = m_cache->Find(m_fileId, viewOffset)) {
            sink(view->view.data() + (at - viewOffset), static_cast<size_t>(take));
        } else {
            take = std::min<uint64_t>(take, kStreamChunk);
            if (m_streamBuffer.size() < kStreamChunk) m_streamBuffer.resize(kStreamChunk);
            size_t got = 0;
            if (!m_file.ReadAt(at, m_streamBuffer.data(), static_cast<size_t>(take), &got) || got != take)
                return false;
            sink(m_streamBuffer.data(), static_cast<size_t>(take));
        }
        done += take;
    }
    return true;
}

}  // namespace tamvex
