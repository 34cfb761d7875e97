// file: open files with positioned reads and writes, sizes, preallocation,
// mapped views, times, free space, flushing and atomic replacement.
//
// Failures return false (or an empty object) and set plat::SetLastError to a
// Windows code: a full disk, a quota or the process's file-size limit is
// err::kDiskFull; a missing file err::kFileNotFound; a missing folder
// err::kPathNotFound. Every descriptor is close-on-exec. The process ignores
// SIGXFSZ once a File has been opened, so passing the file-size limit is an
// error here, never a signal.
//
// Names given here are trusted local paths. A name from outside (an archive
// member, an update list, a metainfo file) goes through plat::confined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plat/rawfile.h"

namespace plat {

// Times as nanoseconds since 1970-01-01 UTC.
using FileTimeNs = int64_t;

// Windows FILETIME (100 ns units since 1601-01-01 UTC) and back.
uint64_t ToWindowsFileTime(FileTimeNs t);
FileTimeNs FromWindowsFileTime(uint64_t filetime);

struct FileTimes {
    FileTimeNs access = 0;
    FileTimeNs write = 0;     // last modification
    FileTimeNs change = 0;    // last status change (read only)
    FileTimeNs creation = 0;  // birth time where the file system keeps one, else the write time (read only)
};

// Bytes of the file system that holds a path.
struct DiskSpace {
    uint64_t total = 0;
    uint64_t free = 0;       // free blocks of the whole file system
    uint64_t available = 0;  // what this user may still write
};
std::optional<DiskSpace> GetDiskSpace(const std::filesystem::path& path);

// An open file; owns its descriptor, move-only. Not synchronised: one thread
// at a time, except ReadAt/WriteAt, which never move a shared offset.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}  // takes ownership
    ~File();
    File(File&& other) noexcept : fd_(other.Release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens `path` with rawfile's access bits and dispositions; new files get
    // `mode` (less the umask). Empty File on failure.
    static File Open(const std::filesystem::path& path, uint32_t access, uint32_t disposition,
                     uint32_t mode = 0644);

    bool IsOpen() const { return fd_ >= 0; }
    explicit operator bool() const { return IsOpen(); }
    int fd() const { return fd_; }
    int Release();  // gives the descriptor up to the caller
    bool Close();   // false when the close reported an error (data may be lost)

    // Reads up to `size` bytes at `offset`, retrying short reads; *got < size
    // only at the end of the file.
    bool ReadAt(uint64_t offset, void* buffer, size_t size, size_t* got) const;
    // Writes all bytes at `offset` (the file grows as needed).
    bool WriteAt(uint64_t offset, const void* data, size_t size) const;
    // Reads and writes at the descriptor's offset.
    bool Read(void* buffer, size_t size, size_t* got) const;
    bool Write(const void* data, size_t size) const;
    bool Seek(uint64_t offset) const;

    int64_t Size() const;  // -1 on error
    // Cuts or extends (with a hole) to `size`.
    bool SetSize(uint64_t size) const;
    // Reserves the blocks of [0, size) so later writes inside cannot fail for
    // space; extends the file to `size` when shorter. Fails at once with
    // err::kDiskFull when the disk cannot hold it (nothing half reserved is
    // kept as a larger size).
    bool Preallocate(uint64_t size) const;

    // Data and metadata to the disk.
    bool Flush() const;
    // The data (and only the metadata needed to read it back) to the disk:
    // what a writer needs before it records that the data is there.
    bool FlushData() const;
    // Starts writing the changed pages of [offset, offset + size) to the disk
    // and returns without waiting for them: a writer that does this as it
    // goes leaves little for its FlushData to wait for at the end.
    bool StartWriteBack(uint64_t offset, uint64_t size) const;
    // A second descriptor of the same open file (offset and flags shared,
    // closed on its own): for a thread that must not share this object.
    File Duplicate() const;

    bool GetTimes(FileTimes* times) const;
    // Sets access and write times; a null pointer keeps that time.
    bool SetTimes(const FileTimeNs* access, const FileTimeNs* write) const;

private:
    int fd_ = -1;
};

// A mapped window of a file. Writable views reserve their blocks first (as
// File::Preallocate), so storing into the view on a full disk can no longer
// raise SIGBUS: the lack of space is reported by Map instead.
class MappedView {
public:
    enum Access { kReadOnly, kReadWrite };

    MappedView() = default;
    ~MappedView();
    MappedView(MappedView&& other) noexcept;
    MappedView& operator=(MappedView&& other) noexcept;
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;

    // Maps [offset, offset + length) of `file`; a writable view extends the
    // file to offset + length when shorter. length 0 maps to the end of the
    // file (fails on an empty file). `offset` may be any value; the view
    // starts exactly there.
    static MappedView Map(const File& file, uint64_t offset, size_t length, Access access);

    bool IsMapped() const { return data_ != nullptr; }
    explicit operator bool() const { return IsMapped(); }
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    // Writes dirty pages back and waits for them.
    bool Flush() const;
    void Unmap();

    // The granularity of mapping offsets (the page size).
    static size_t Granularity();

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    void* base_ = nullptr;  // page-aligned start of the mapping
    size_t baseSize_ = 0;
};

// Replaces a file atomically: the new content is written to a temporary file
// beside the target (same folder, so the rename cannot cross file systems);
// Commit flushes it, renames it over the target and flushes the folder, so
// after a crash at any point the target holds either its old or its new
// content, never a mix or nothing. A replacement that is neither committed
// nor kept removes its temporary file when destroyed. A process killed
// before Commit leaves a stale temporary ".<name>.~tmp<8 hex>" behind; the
// first replacement a process begins in a folder removes those of that
// folder (RemoveStaleReplacements), so the next run clears what a killed one
// left. The temporary file is locked (flock) while its replacement lives;
// where the folder gives no locks (a network file system without a lock
// manager) the replacement works without one, under a name whose hex
// digits end in "0000" (a locked one's never do), so that a sweep whose own
// locks work does not take a lock it gets on that file for proof that the
// writer is gone.
class AtomicReplace {
public:
    AtomicReplace() = default;
    ~AtomicReplace();
    AtomicReplace(AtomicReplace&& other) noexcept;
    AtomicReplace& operator=(AtomicReplace&& other) noexcept;
    AtomicReplace(const AtomicReplace&) = delete;
    AtomicReplace& operator=(const AtomicReplace&) = delete;

    // Starts replacing `target` (which need not exist). The temporary file
    // takes the target's permission bits when it exists, else `mode`.
    static AtomicReplace Begin(const std::filesystem::path& target, uint32_t mode = 0644);
    // The same inside an open folder (a descriptor the caller keeps open until
    // Commit): `name` is one plain component of that folder. The descriptor is
    // duplicated. Used by plat::confined.
    static AtomicReplace BeginAt(int folderFd, const std::string& name, uint32_t mode = 0644);

    bool IsOpen() const { return file_.IsOpen(); }
    explicit operator bool() const { return IsOpen(); }
    // The temporary file, open for reading and writing.
    const File& file() const { return file_; }

    // Flushes and renames over the target. `durable` false skips both
    // flushes: the swap is still all or nothing for readers, but a power cut
    // may leave the old content (use it for bulk writes such as extraction).
    // The target folder refusing a rename (the target is a folder) fails and
    // leaves the target as it was.
    bool Commit(bool durable = true);
    // Drops the temporary file; the target is left untouched.
    void Abort();

private:
    File file_;
    int folderFd_ = -1;
    std::string name_;
    std::string tempName_;
};

// True for a name of AtomicReplace's own pattern ".<name>.~tmp<8 hex>".
bool IsReplaceWorkingName(std::string_view name);
// Removes the regular files of that pattern in a folder whose writer is
// provably gone: last changed before this process started and not locked
// (their process ended before Commit); where the folder gives no locks, or
// the file's writer went on without one (a name ending in "0000"), last
// changed a day before this process started. Files changed since, links, folders and
// other names stay. Returns how many went.
size_t RemoveStaleReplacements(int folderFd);

// Tests: every lock a replacement takes or a sweep asks fails with `error`
// (an errno value such as ENOLCK) as on a file system without locks; 0
// gives the real call back.
void FailFileLocksForTests(int error);

// What tells one file at a path from another, and a change to it: its
// device and inode numbers and its last status change (a link is not
// followed). Two stamps of a path, taken before and after a step, differ
// when the step wrote or replaced the file there. nullopt when nothing is
// there.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    FileTimeNs change = 0;
    bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> StampOf(const std::filesystem::path& path);

// Whole-file helpers over the classes above.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::filesystem::path& path);
// WriteFileAtomically: AtomicReplace of `target` with `data`, committed durably.
bool WriteFileAtomically(const std::filesystem::path& target, std::span<const uint8_t> data,
                         uint32_t mode = 0644);

}  // namespace plat
