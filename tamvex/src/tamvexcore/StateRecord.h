// StateRecord: the ".bfi" resume record beside a single-file download. It
// says which pieces were verified and proves that it belongs to the same
// content. The file is one Hessian message ('m', version 1.0) holding one
// map with the keys "Version" (int 1), "FileName" (UTF-8), "FileSize"
// (long), "FileHash" (20-byte binary: the metainfo's content hash),
// "PieceCount" and "PieceSize" (ints), "BitFieldHash" (20-byte binary: the
// padded SHA-1 digest of "BitField") and "BitField" (the piece bits, or null
// when the set has no bytes), written in the map's bucket order.
//
// The record lives beneath the job's confined save folder. The job runs
// Create/Load/Delete while opening; the picker runs Refresh under its own
// lock after each verified piece, and the job writes the refreshed record
// with Commit once the data it describes is on the disk. Every write of the
// record replaces the file atomically: after a crash it holds either its old
// or its new content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "tamvexcore/BitField.h"
#include "tamvexcore/ContentStorageFile.h"
#include "tamvexcore/TamvexMetaFile.h"
#include "wisp/VariantMap.h"

namespace tamvex {

class StateRecord {
public:
    StateRecord();
    virtual ~StateRecord();
    StateRecord(const StateRecord&) = delete;
    StateRecord& operator=(const StateRecord&) = delete;

    // Remembers the content's metainfo and the job's piece bits; 1.
    int Bind(const TamvexMetaFile* metainfo, BitField* pieceBits);

    // True when the record `name` beneath `folder` exists, opens and passes
    // Validate; it then stays open. A record that fails is deleted.
    bool IsValid(const ContentStorageFile::FolderRef& folder, const std::string& name);
    // Reads the open record into the map and sets the piece bits from
    // "BitField". False (bits untouched) when the record cannot be read or
    // decoded. Virtual so that a read failure can be staged.
    virtual bool Load(const ContentStorageFile::FolderRef& folder, const std::string& name);
    // Builds the map from the metainfo and the piece bits and writes a new
    // record; false when there is no metainfo or the file cannot be written.
    bool Create(const ContentStorageFile::FolderRef& folder, const std::string& name);
    // Refreshes "BitFieldHash" and "BitField" and rewrites the record at
    // once; false when the write failed or the record would change its
    // length (the record keeps its old bytes).
    bool Update();
    // Refreshes "BitFieldHash" and "BitField" from the piece bits and keeps
    // the record to write for the next Commit; writes nothing.
    void Refresh();
    // When a refresh is waiting: runs flushData (the content's data to the
    // disk), and only when it succeeds replaces the record with the refreshed
    // one. False when the flush or the write failed (the refresh stays
    // waiting); true when written or nothing was waiting.
    bool Commit(const std::function<bool()>& flushData);
    bool HasPendingRefresh();
    // Closes the record and deletes its file; true when deleted.
    bool Delete();
    void Close();

    // The checks of IsValid on a record held in memory.
    bool Validate(const void* bytes, size_t length) const;

    // The message as Create and Update write it.
    std::string Encode() const;
    const wisp::VariantMap& GetMap() const { return m_map; }

private:
    void Put(const char* key, const wisp::Variant& value);
    wisp::Variant BitFieldValue() const;
    wisp::Variant BitFieldHashValue() const;
    bool ReadWhole(std::string* bytes);
    // Replaces the record file with `encoded` and reopens it.
    bool WriteReplacing(const std::string& encoded);

    wisp::VariantMap m_map;
    const TamvexMetaFile* m_metainfo = nullptr;
    BitField* m_pieceBits = nullptr;
    ContentStorageFile m_storage;
    ContentStorageFile::FolderRef m_folder;  // where the record lives, once known
    std::string m_name;

    std::mutex m_lock;  // the map and the waiting refresh
    std::string m_refreshed;
    bool m_pending = false;
    std::mutex m_writeLock;  // one write of the file at a time
};

}  // namespace tamvex
