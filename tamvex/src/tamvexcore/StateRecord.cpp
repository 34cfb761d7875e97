#include "tamvexcore/StateRecord.h"

#include <cstring>

#include "VuqBase/Vuq_SHA1.h"
#include "VuqBase/Vuq_Utf.h"
#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "wisp/VariantList.h"

namespace tamvex {

namespace {

constexpr int kDigestSize = 20;

wisp::Variant Key(const char* key) { return wisp::Variant(key, 1); }

wisp::Variant Binary(const void* bytes, size_t length) {
    wisp::Variant v;
    v.SetBytes(bytes, static_cast<uint32_t>(length), 1);  // an owned copy
    return v;
}

// The value under `key`, held by the map; a missing key reads as null.
const wisp::Variant& Lookup(const wisp::VariantMap& map, const char* key) {
    static const wisp::Variant kNull;
    const wisp::Variant* value = map.Find(Key(key));
    return value != nullptr ? *value : kNull;
}

// A binary or null value's bytes; false for any other type.
bool BinaryBytes(const wisp::Variant& value, const uint8_t** bytes, size_t* length) {
    if (value.IsNull()) {
        *bytes = nullptr;
        *length = 0;
        return true;
    }
    if (value.GetType() != wisp::Variant::TYPE_BINARY) return false;
    *bytes = static_cast<const uint8_t*>(value.GetData());
    *length = value.GetDataSize();
    return true;
}

// Decodes one Hessian message whose first value is a map into `map`.
bool DecodeRecord(const void* bytes, size_t length, wisp::VariantMap* map) {
    wisp::HessianMessage message;
    wisp::MemoryReader reader(bytes, length);
    wisp::VariantList values;
    if (!message.Read(values, reader)) return false;
    if (values.GetCount() < 1) return false;
    const wisp::VariantMap* top = values[0].GetMap();
    if (top == nullptr) return false;
    *map = *top;
    return true;
}

void PaddedDigest(const void* bytes, size_t length, unsigned char digest[kDigestSize]) {
    Vuq::Sha1HashPadded20(bytes, static_cast<int>(length), digest);
}

}  // namespace

StateRecord::StateRecord() {
    m_storage.SetHidden(true);
    m_storage.SetViewCache(nullptr);  // a private cache
}

StateRecord::~StateRecord() { Close(); }

int StateRecord::Bind(const TamvexMetaFile* metainfo, BitField* pieceBits) {
    m_metainfo = metainfo;
    m_pieceBits = pieceBits;
    return 1;
}

void StateRecord::Put(const char* key, const wisp::Variant& value) {
    if (wisp::Variant* held = m_map.Find(Key(key))) {
        *held = value;  // replaced in place: the map order stays
        return;
    }
    m_map.Insert(Key(key), value);
}

wisp::Variant StateRecord::BitFieldValue() const {
    if (m_pieceBits == nullptr || m_pieceBits->GetBytes() == nullptr) return wisp::Variant();
    return Binary(m_pieceBits->GetBytes(), m_pieceBits->GetByteLength());
}

wisp::Variant StateRecord::BitFieldHashValue() const {
    unsigned char digest[kDigestSize];
    if (m_pieceBits == nullptr || m_pieceBits->GetBytes() == nullptr) {
        PaddedDigest(nullptr, 0, digest);
    } else {
        PaddedDigest(m_pieceBits->GetBytes(), m_pieceBits->GetByteLength(), digest);
    }
    return Binary(digest, kDigestSize);
}

std::string StateRecord::Encode() const {
    wisp::HessianMessage message;
    message.SetKind(wisp::HessianMessage::KIND_MESSAGE);
    wisp::VariantList values;
    wisp::Variant top;
    top.SetMap() = m_map;
    values.Append(top);
    wisp::MemoryWriter writer;
    if (!message.Write(writer, values)) return std::string();
    return std::string(writer.GetData(), writer.GetLength());
}

bool StateRecord::Validate(const void* bytes, size_t length) const {
    if (m_metainfo == nullptr) return false;
    wisp::VariantMap map;
    if (!DecodeRecord(bytes, length, &map)) return false;

    const wisp::Variant& version = Lookup(map, "Version");
    if (version.GetType() != wisp::Variant::TYPE_INT || version.GetInt() != 1) return false;

    const wisp::Variant& fileName = Lookup(map, "FileName");
    if (fileName.GetType() != wisp::Variant::TYPE_STRING) return false;
    const std::string nameBytes(fileName.GetString(), fileName.GetDataSize());
    if (nameBytes.find('\0') != std::string::npos) return false;
    if (Vuq::Utf8ToWide(nameBytes.c_str()) != m_metainfo->GetName()) return false;

    const wisp::Variant& fileSize = Lookup(map, "FileSize");
    if (fileSize.GetType() != wisp::Variant::TYPE_LONG || fileSize.GetLong() != m_metainfo->GetTotalLength())
        return false;

    // Digests shorter than 20 bytes are refused: comparing them would read
    // past the value.
    const uint8_t* hash = nullptr;
    size_t hashLength = 0;
    if (!BinaryBytes(Lookup(map, "FileHash"), &hash, &hashLength) || hashLength < kDigestSize) return false;
    if (std::memcmp(hash, m_metainfo->GetInfoHash(), kDigestSize) != 0) return false;

    const wisp::Variant& pieceCount = Lookup(map, "PieceCount");
    if (pieceCount.GetType() != wisp::Variant::TYPE_INT || pieceCount.GetInt() != m_metainfo->GetPieceCount())
        return false;
    const wisp::Variant& pieceSize = Lookup(map, "PieceSize");
    if (pieceSize.GetType() != wisp::Variant::TYPE_INT || pieceSize.GetInt() != m_metainfo->GetPieceLength())
        return false;

    const uint8_t* bitsHash = nullptr;
    size_t bitsHashLength = 0;
    if (!BinaryBytes(Lookup(map, "BitFieldHash"), &bitsHash, &bitsHashLength) || bitsHashLength < kDigestSize)
        return false;

    const uint8_t* bits = nullptr;
    size_t bitsLength = 0;
    if (!BinaryBytes(Lookup(map, "BitField"), &bits, &bitsLength)) return false;
    // A bit field of another length than the piece count needs would be
    // read past its end (or leave pieces unaccounted) when loaded.
    const int32_t count = m_metainfo->GetPieceCount();
    const size_t expectedBytes = count > 0 ? (static_cast<size_t>(count) + 7) / 8 : 0;
    if (bits != nullptr && bitsLength != expectedBytes) return false;
    unsigned char digest[kDigestSize];
    PaddedDigest(bits, bitsLength, digest);
    return std::memcmp(digest, bitsHash, kDigestSize) == 0;
}

bool StateRecord::ReadWhole(std::string* bytes) {
    const uint64_t size = m_storage.GetFileSize();
    if (size == 0 || size > (64u << 20)) return false;  // far beyond any record
    bytes->assign(static_cast<size_t>(size), '\0');
    return m_storage.Read(bytes->data(), 0, static_cast<uint32_t>(size));
}

bool StateRecord::IsValid(const ContentStorageFile::FolderRef& folder, const std::string& name) {
    if (!folder) return false;
    const std::optional<plat::confined::EntryInfo> info = folder->Stat(name);
    if (!info || !info->isFile) return false;
    m_folder = folder;
    m_name = name;
    if (!m_storage.Open(folder, name)) {
        Delete();
        return false;
    }
    std::string bytes;
    if (ReadWhole(&bytes) && Validate(bytes.data(), bytes.size())) return true;
    Delete();
    return false;
}

bool StateRecord::Load(const ContentStorageFile::FolderRef& folder, const std::string& name) {
    if (!folder) return false;
    const std::optional<plat::confined::EntryInfo> info = folder->Stat(name);
    if (!info || !info->isFile) return false;
    if (!m_storage.IsOpen() || m_storage.GetFileName() != name) {
        m_folder = folder;
        m_name = name;
        if (!m_storage.Open(folder, name)) return false;
    }
    std::string bytes;
    if (!ReadWhole(&bytes)) return false;
    wisp::VariantMap map;
    if (!DecodeRecord(bytes.data(), bytes.size(), &map)) return false;
    const wisp::Variant& bitField = Lookup(map, "BitField");
    const uint8_t* bits = nullptr;
    size_t bitsLength = 0;
    if (!BinaryBytes(bitField, &bits, &bitsLength)) return false;
    const uint32_t count = m_metainfo != nullptr && m_metainfo->GetPieceCount() > 0
                               ? static_cast<uint32_t>(m_metainfo->GetPieceCount())
                               : 0;
    if (bits != nullptr && bitsLength < (static_cast<size_t>(count) + 7) / 8) return false;
    m_map = map;
    if (m_pieceBits != nullptr) m_pieceBits->Assign(count, bits);
    return true;
}

bool StateRecord::Create(const ContentStorageFile::FolderRef& folder, const std::string& name) {
    if (m_metainfo == nullptr) return false;
    Put("Version", wisp::Variant(int32_t{1}));
    const std::string fileName = Vuq::WideToUtf8(m_metainfo->GetName().c_str());
    Put("FileName", wisp::Variant(fileName.c_str(), 1));
    wisp::Variant size;
    size.SetLong(m_metainfo->GetTotalLength());
    Put("FileSize", size);
    Put("FileHash", Binary(m_metainfo->GetInfoHash(), kDigestSize));
    Put("PieceCount", wisp::Variant(m_metainfo->GetPieceCount()));
    Put("PieceSize", wisp::Variant(m_metainfo->GetPieceLength()));
    Put("BitFieldHash", BitFieldHashValue());
    Put("BitField", BitFieldValue());
    const std::string encoded = Encode();
    if (encoded.empty()) return false;
    m_folder = folder;
    m_name = name;
    if (!m_storage.Create(folder, name, encoded.size())) return false;
    return m_storage.Write(encoded.data(), 0, static_cast<uint32_t>(encoded.size()));
}

bool StateRecord::Update() {
    std::string encoded;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Put("BitFieldHash", BitFieldHashValue());
        Put("BitField", BitFieldValue());
        encoded = Encode();
        m_pending = false;
    }
    std::lock_guard<std::mutex> write(m_writeLock);
    if (encoded.empty() || encoded.size() != m_storage.GetFileSize()) return false;
    return WriteReplacing(encoded);
}

void StateRecord::Refresh() {
    std::lock_guard<std::mutex> guard(m_lock);
    Put("BitFieldHash", BitFieldHashValue());
    Put("BitField", BitFieldValue());
    m_refreshed = Encode();
    m_pending = !m_refreshed.empty();
}

bool StateRecord::HasPendingRefresh() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_pending;
}

bool StateRecord::Commit(const std::function<bool()>& flushData) {
    std::lock_guard<std::mutex> write(m_writeLock);
    std::string encoded;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_pending) return true;
        // Taken before the flush: every piece this refresh claims was written
        // before it, so the flush below covers them.
        encoded = m_refreshed;
        m_pending = false;
    }
    const bool ok = (!flushData || flushData()) && m_storage.IsOpen() && WriteReplacing(encoded);
    if (!ok) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_pending = true;  // a newer refresh may have come meanwhile; it is kept either way
    }
    return ok;
}

bool StateRecord::WriteReplacing(const std::string& encoded) {
    if (!m_folder || m_name.empty()) return false;
    plat::AtomicReplace replace = m_folder->BeginReplace(m_name);
    if (!replace || !replace.file().WriteAt(0, encoded.data(), encoded.size()) || !replace.Commit(true)) {
        return false;
    }
    NoteDurableStep(DurableStep::kRecordReplaced, m_name);
    // The open storage still held the replaced file.
    return m_storage.Open(m_folder, m_name);
}

bool StateRecord::Delete() {
    if (m_storage.GetFileName().empty()) return false;
    return m_storage.Remove();
}

void StateRecord::Close() {
    {
        // A refresh not committed by now belongs to the file being closed.
        std::lock_guard<std::mutex> guard(m_lock);
        m_pending = false;
    }
    std::lock_guard<std::mutex> write(m_writeLock);
    m_storage.Close();
}

}  // namespace tamvex
