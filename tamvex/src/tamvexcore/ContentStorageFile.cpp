#include "tamvexcore/ContentStorageFile.h"

#include <cstring>

#include "plat/errors.h"
#include "plat/host.h"
#include "plat/rawfile.h"

namespace tamvex {

namespace {

// Views are keyed by an id that no other open ever reuses (a descriptor
// number would be reused by the next open).
std::atomic<uint64_t> g_nextFileId{1};
std::atomic<DurableStepObserver> g_durableObserver{nullptr};

constexpr const char kPartSuffix[] = ".part";
constexpr size_t kPartSuffixLength = sizeof(kPartSuffix) - 1;

}  // namespace

// ---- MappedViewCache ----

MappedViewCache::~MappedViewCache() { FlushFile(kAllFiles); }

std::shared_ptr<CachedView> MappedViewCache::Find(uint64_t fileId, uint64_t offset) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (size_t i = 0; i < m_slots.size(); ++i) {
        if (m_slots[i]->fileId == fileId && m_slots[i]->offset == offset) {
            std::shared_ptr<CachedView> hit = m_slots[i];
            if (i != 0) {
                m_slots.erase(m_slots.begin() + static_cast<std::ptrdiff_t>(i));
                m_slots.insert(m_slots.begin(), hit);
            }
            return hit;
        }
    }
    return nullptr;
}

void MappedViewCache::Add(std::shared_ptr<CachedView> view) {
    std::shared_ptr<CachedView> retired;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_slots.insert(m_slots.begin(), std::move(view));
        if (m_slots.size() > kSlotCount) {
            retired = std::move(m_slots.back());
            m_slots.pop_back();
        }
    }
    // The unmapping of the retired view happens here, outside the lock (or
    // later, with the last copier still holding it).
}

void MappedViewCache::FlushFile(uint64_t fileId) {
    std::vector<std::shared_ptr<CachedView>> retired;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_slots.begin(); it != m_slots.end();) {
            if (fileId == kAllFiles || (*it)->fileId == fileId) {
                retired.push_back(std::move(*it));
                it = m_slots.erase(it);
            } else {
                ++it;
            }
        }
    }
}

size_t MappedViewCache::GetViewCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_slots.size();
}

// ---- ContentStorageFile ----

ContentStorageFile::ContentStorageFile() = default;

ContentStorageFile::~ContentStorageFile() {
    Close();
    m_ownCache.reset();
}

MappedViewCache* ContentStorageFile::SetViewCache(MappedViewCache* cache) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (cache == nullptr) {
        if (!m_ownCache) m_ownCache = std::make_unique<MappedViewCache>();
        m_cache = m_ownCache.get();
    } else {
        m_cache = cache;
    }
    return m_cache;
}

bool ContentStorageFile::Create(const FolderRef& folder, const std::string& name, uint64_t size) {
    std::lock_guard<std::mutex> guard(m_lock);
    CloseLocked();
    if (!m_cache) {
        if (!m_ownCache) m_ownCache = std::make_unique<MappedViewCache>();
        m_cache = m_ownCache.get();
    }
    const uint32_t access = m_readOnly ? plat::rawfile::kRead : (plat::rawfile::kRead | plat::rawfile::kWrite);
    if (!folder) return false;
    plat::File file = folder->OpenFile(name, access, plat::rawfile::kCreateAlways, plat::confined::kCreateParents);
    if (!file) return false;
    // Reserve every block now: a full disk fails here, never as a fault on a
    // mapped page in the middle of the download.
    if (size > 0 && !file.Preallocate(size)) return false;
    m_file = std::move(file);
    m_folder = folder;
    m_fileName = name;
    m_fileSize = size;
    m_fileId = g_nextFileId.fetch_add(1);
    return true;
}

bool ContentStorageFile::Open(const FolderRef& folder, const std::string& name) {
    std::lock_guard<std::mutex> guard(m_lock);
    return OpenLocked(folder, name);
}

bool ContentStorageFile::OpenLocked(const FolderRef& folder, const std::string& name) {
    CloseLocked();
    if (!m_cache) {
        if (!m_ownCache) m_ownCache = std::make_unique<MappedViewCache>();
        m_cache = m_ownCache.get();
    }
    const uint32_t access = m_readOnly ? plat::rawfile::kRead : (plat::rawfile::kRead | plat::rawfile::kWrite);
    if (!folder) return false;
    plat::File file = folder->OpenFile(name, access, plat::rawfile::kOpenExisting);
    m_folder = folder;
    m_fileName = name;  // kept even on failure: Remove and Finish use it
    if (!file) return false;
    const int64_t size = file.Size();
    if (size < 0) return false;
    m_file = std::move(file);
    m_fileSize = static_cast<uint64_t>(size);
    m_fileId = g_nextFileId.fetch_add(1);
    return true;
}

std::shared_ptr<CachedView> ContentStorageFile::ViewAt(uint64_t offset) {
    if (std::shared_ptr<CachedView> hit = m_cache->Find(m_fileId, offset)) return hit;
    const uint64_t length = std::min<uint64_t>(kViewSize, m_fileSize - offset);
    auto view = std::make_shared<CachedView>();
    view->view = plat::MappedView::Map(m_file, offset, static_cast<size_t>(length),
                                       m_readOnly ? plat::MappedView::kReadOnly : plat::MappedView::kReadWrite);
    if (!view->view) return nullptr;
    view->fileId = m_fileId;
    view->offset = offset;
    m_cache->Add(view);
    return view;
}

bool ContentStorageFile::Read(void* buffer, uint64_t position, uint32_t count) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto* out = static_cast<uint8_t*>(buffer);
    return Walk(position, count,
                [&](uint8_t* bytes, uint64_t done, size_t take) { std::memcpy(out + done, bytes, take); });
}

bool ContentStorageFile::ReadDirect(void* buffer, uint64_t position, uint32_t count) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_file.IsOpen()) return false;
    if (position > m_fileSize || count > m_fileSize - position) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    return ForEachStretch(position, count, [&](uint8_t* mapped, uint64_t at, uint64_t done, size_t take) {
        if (mapped != nullptr) {
            std::memcpy(out + done, mapped, take);
            return true;
        }
        size_t got = 0;
        return m_file.ReadAt(at, out + done, take, &got) && got == take;
    });
}

bool ContentStorageFile::Write(const void* data, uint64_t position, uint32_t count) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_readOnly && m_file.IsOpen()) return true;  // a finished file keeps its bytes
    const auto* in = static_cast<const uint8_t*>(data);
    if (!m_file.IsOpen()) return false;
    if (position > m_fileSize || count > m_fileSize - position) return false;
    // A range whose views are mapped goes through them; the rest goes to the
    // file directly. Slices arrive in any order, and mapping a 4 MiB view to
    // store 32 KiB into it costs far more than the copy (the page cache is
    // shared, so views and direct writes see the same bytes). The blocks
    // were reserved at Create, so a direct write fails only for real I/O
    // errors, and it reports them.
    return ForEachStretch(position, count, [&](uint8_t* mapped, uint64_t at, uint64_t done, size_t take) {
        if (mapped != nullptr) {
            std::memcpy(mapped, in + done, take);
            return true;
        }
        return m_file.WriteAt(at, in + done, take);
    });
}

uint64_t ContentStorageFile::GetFileSize() const {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_file.IsOpen()) return 0;
    const int64_t size = m_file.Size();
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

std::string ContentStorageFile::GetFileName() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_fileName;
}

bool ContentStorageFile::IsOpen() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_file.IsOpen();
}

void SetDurableStepObserver(DurableStepObserver observer) { g_durableObserver.store(observer); }

void NoteDurableStep(DurableStep step, const std::string& name) {
    if (DurableStepObserver observer = g_durableObserver.load()) observer(step, name);
}

bool ContentStorageFile::FlushData() {
    std::shared_ptr<const plat::File> handle;
    std::string name;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_file.IsOpen() || m_readOnly) return true;
        name = m_fileName;
        handle = WriteBackHandleLocked();
        if (!handle) {
            // No second descriptor to be had: flushed under the lock.
            if (!m_file.FlushData()) return false;
            NoteDurableStep(DurableStep::kDataFlushed, name);
            return true;
        }
    }
    // Waited for without the storage's lock: the writes of the download go
    // on meanwhile (they land after what this flush covers, and the record
    // claims only what was written before it).
    if (!handle->FlushData()) return false;
    NoteDurableStep(DurableStep::kDataFlushed, name);
    return true;
}

std::shared_ptr<const plat::File> ContentStorageFile::WriteBackHandle() {
    std::lock_guard<std::mutex> guard(m_lock);
    return WriteBackHandleLocked();
}

std::shared_ptr<const plat::File> ContentStorageFile::WriteBackHandleLocked() {
    if (!m_file.IsOpen() || m_readOnly) return nullptr;
    if (!m_writeBackHandle) {
        plat::File copy = m_file.Duplicate();
        if (copy) m_writeBackHandle = std::make_shared<const plat::File>(std::move(copy));
    }
    return m_writeBackHandle;
}

void ContentStorageFile::Close() {
    std::lock_guard<std::mutex> guard(m_lock);
    CloseLocked();
}

void ContentStorageFile::CloseLocked() {
    m_writeBackHandle.reset();
    if (m_file.IsOpen()) {
        if (m_cache) m_cache->FlushFile(m_fileId);
        m_file.Close();
    }
    m_fileSize = 0;
}

bool ContentStorageFile::Finish() {
    std::lock_guard<std::mutex> guard(m_lock);
    CloseLocked();
    m_readOnly = true;
    if (m_folder == nullptr || m_fileName.empty()) return false;
    std::string name = m_fileName;
    bool renamed = true;
    if (name.size() > kPartSuffixLength &&
        name.compare(name.size() - kPartSuffixLength, kPartSuffixLength, kPartSuffix) == 0) {
        const std::string finalName = name.substr(0, name.size() - kPartSuffixLength);
        renamed = m_folder->Rename(name, finalName);
        // A failed rename leaves the ".part" file; the reopen under the new
        // name then fails and the storage stays closed.
        name = finalName;
    }
    return OpenLocked(m_folder, name) && renamed;
}

bool ContentStorageFile::Remove() {
    std::lock_guard<std::mutex> guard(m_lock);
    CloseLocked();
    if (m_folder == nullptr || m_fileName.empty()) return false;
    return m_folder->Remove(m_fileName);
}

}  // namespace tamvex
