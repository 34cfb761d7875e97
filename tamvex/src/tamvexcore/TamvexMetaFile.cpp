#include "tamvexcore/TamvexMetaFile.h"

#include <openssl/sha.h>

#include <climits>
#include <cstring>

#include "VuqBase/Vuq_Utf.h"
#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "wisp/Variant.h"
#include "wisp/VariantMap.h"

namespace {

using wisp::Variant;

const Variant* Lookup(const wisp::VariantMap& map, const char* key) {
    const Variant name(key, 0);
    return map.Find(name);
}

bool IsOfType(const Variant* value, uint8_t type) { return value != nullptr && value->GetType() == type; }

// Absent or null: neither carries a value.
bool IsAbsent(const Variant* value) { return value == nullptr || value->IsNull(); }

std::string BytesOf(const Variant& value) {
    const char* data = value.GetString();
    return data != nullptr ? std::string(data, value.GetDataSize()) : std::string();
}

// Strict UTF-8 to UTF-16 over the value's bytes (a NUL inside included); an
// ill-formed text gives an empty one and the load goes on.
std::u16string WideOf(const Variant& value) {
    const std::string bytes = BytesOf(value);
    std::u16string out(bytes.size(), u'\0');
    auto* source = reinterpret_cast<const unsigned char*>(bytes.data());
    char16_t* target = out.data();
    if (Vuq_Utf::Utf8ToUtf16(&source, source + bytes.size(), &target, out.data() + out.size(), Vuq_Utf::kStrict) !=
        Vuq_Utf::kOk) {
        return std::u16string();
    }
    out.resize(static_cast<size_t>(target - out.data()));
    return out;
}

// The engine's digest: SHA-1 of the bytes, where a run shorter than 20
// bytes is hashed as that run padded with zero bytes to 20.
void EngineDigest(const std::string& bytes, unsigned char digest[SHA_DIGEST_LENGTH]) {
    if (bytes.size() < SHA_DIGEST_LENGTH) {
        unsigned char padded[SHA_DIGEST_LENGTH] = {};
        std::memcpy(padded, bytes.data(), bytes.size());
        SHA1(padded, sizeof padded, digest);
        return;
    }
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
}

// Appends each element of a list of strings; absent or null adds nothing.
bool AppendTexts(const Variant* list, std::vector<std::string>& out) {
    if (IsAbsent(list)) return true;
    if (!IsOfType(list, Variant::TYPE_LIST)) return false;
    for (const Variant& element : *list->GetList()) {
        if (element.GetType() != Variant::TYPE_STRING) return false;
        out.push_back(BytesOf(element));
    }
    return true;
}

// "piece length": an int; a negative one describes no content and would
// give negative piece sizes to every reader.
bool ReadPieceLength(const wisp::VariantMap& info, int32_t& pieceLength) {
    const Variant* value = Lookup(info, "piece length");
    if (!IsOfType(value, Variant::TYPE_INT) || value->GetInt() < 0) return false;
    pieceLength = value->GetInt();
    return true;
}

}  // namespace

TamvexMetaFile::TamvexMetaFile() = default;

TamvexMetaFile::~TamvexMetaFile() = default;

const wisp::VariantMap* TamvexMetaFile::ReadTopMap(const void* bytes, size_t length) {
    if (bytes == nullptr && length > 0) return nullptr;
    const bool same = m_bParsed && m_parsedBytes.size() == length &&
                      (length == 0 || std::memcmp(m_parsedBytes.data(), bytes, length) == 0);
    if (!same) {
        m_bParsed = false;
        m_parsedValues.Clear();
        wisp::MemoryReader reader(bytes, length);
        wisp::HessianMessage message;
        if (!message.Read(m_parsedValues, reader)) {
            m_parsedValues.Clear();
            return nullptr;
        }
        m_parsedBytes.assign(static_cast<const char*>(bytes), length);
        m_bParsed = true;
    }
    if (m_parsedValues.GetCount() == 0) return nullptr;
    return m_parsedValues[0].GetMap();
}

bool TamvexMetaFile::ReadHeaderKeys(const wisp::VariantMap& top) {
    const Variant* specVersion = Lookup(top, "spec ver");
    m_uSpecVersion = IsOfType(specVersion, Variant::TYPE_INT) ? static_cast<uint32_t>(specVersion->GetInt()) : 1;

    if (m_uSpecVersion >= 4) {
        const Variant* service = Lookup(top, "service name");
        if (!IsOfType(service, Variant::TYPE_STRING)) return false;
        m_serviceName = WideOf(*service);
    }
    if (m_uSpecVersion >= 5) {
        const Variant* balancer = Lookup(top, "load balancer");
        if (!IsOfType(balancer, Variant::TYPE_STRING)) return false;
        m_loadBalancer = BytesOf(*balancer);
    }

    m_cdnList.clear();
    const Variant* cdnUrl = Lookup(top, "cdn url");
    if (cdnUrl != nullptr) {
        if (cdnUrl->GetType() != Variant::TYPE_STRING) return false;
        m_cdnAddress = BytesOf(*cdnUrl);
        m_cdnList.push_back(m_cdnAddress);
    } else {
        m_cdnAddress.clear();
    }
    if (!AppendTexts(Lookup(top, "cdn list"), m_cdnList)) return false;

    m_trackerList.clear();
    const Variant* announce = Lookup(top, "announce");
    if (announce != nullptr) {
        if (announce->GetType() != Variant::TYPE_STRING) return false;
        m_trackerAddress = BytesOf(*announce);
        m_trackerList.push_back(m_trackerAddress);
    } else {
        m_trackerAddress.clear();
    }
    if (!AppendTexts(Lookup(top, "announce list"), m_trackerList)) return false;

    const Variant* savePath = Lookup(top, "save path");
    if (savePath != nullptr) {
        if (savePath->GetType() != Variant::TYPE_STRING) return false;
        m_savePath = WideOf(*savePath);
    } else {
        m_savePath.clear();
    }

    const Variant* creationDate = Lookup(top, "creation date");
    if (!IsOfType(creationDate, Variant::TYPE_LONG)) return false;
    m_nCreationDate = creationDate->GetLong();
    return true;
}

bool TamvexMetaFile::Load(const void* bytes, size_t length) {
    const wisp::VariantMap* top = ReadTopMap(bytes, length);
    if (top == nullptr || !ReadHeaderKeys(*top)) return false;

    const Variant* infoValue = Lookup(*top, "info");
    if (!IsOfType(infoValue, Variant::TYPE_MAP)) return false;
    const wisp::VariantMap& info = *infoValue->GetMap();
    if (!ReadPieceLength(info, m_nPieceLength)) return false;
    const Variant* name = Lookup(info, "name");
    if (!IsOfType(name, Variant::TYPE_STRING)) return false;
    m_name = WideOf(*name);

    const Variant* pieces = Lookup(info, "pieces");
    if (IsAbsent(pieces)) {
        m_pieceDigests.clear();
    } else if (pieces->GetType() == Variant::TYPE_BINARY) {
        m_pieceDigests = BytesOf(*pieces);
    } else {
        return false;
    }
    m_nPieceCount = static_cast<int32_t>(m_pieceDigests.size() / kPieceHashSize);
    if (m_pieceDigests.size() % kPieceHashSize != 0) return false;

    if (m_uSpecVersion >= 3) {
        const Variant* edges = Lookup(info, "pieces bytes");
        if (IsAbsent(edges)) {
            m_pieceEdgeBytes.clear();
        } else if (edges->GetType() == Variant::TYPE_BINARY) {
            m_pieceEdgeBytes = BytesOf(*edges);
        } else {
            return false;
        }
    }

    const Variant* isPackage = Lookup(info, "is package");
    if (!IsOfType(isPackage, Variant::TYPE_BOOL)) return false;
    m_bIsPackage = isPackage->GetBool();

    if (m_bIsPackage) {
        const Variant* files = Lookup(info, "files");
        if (!IsOfType(files, Variant::TYPE_LIST) || !ReadFiles(*files->GetList())) return false;
    } else {
        const Variant* total = Lookup(info, "length");
        if (!IsOfType(total, Variant::TYPE_LONG)) return false;
        m_nTotalLength = total->GetLong();
    }

    SetInfoHash(m_pieceDigests);
    return true;
}

bool TamvexMetaFile::ReadFiles(const wisp::VariantList& files) {
    // Each file's piece count divides by the piece length: refused before
    // the list is touched.
    if (files.GetCount() > 0 && m_nPieceLength <= 0) return false;
    m_fileList.resize(files.GetCount());
    m_nPieceCount = 0;
    m_nTotalLength = 0;
    int64_t pieceTotal = 0;
    for (size_t i = 0; i < files.GetCount(); ++i) {
        const wisp::VariantMap* file = files[i].GetMap();
        if (file == nullptr) return false;
        FileEntry& entry = m_fileList[i];
        const Variant* fileLength = Lookup(*file, "length");
        if (!IsOfType(fileLength, Variant::TYPE_LONG)) return false;
        // Lengths and piece counts beyond what the counters hold would wrap
        // into nonsense that later sizes buffers.
        if (fileLength->GetLong() < 0 || m_nTotalLength > INT64_MAX - fileLength->GetLong()) return false;
        entry.length = fileLength->GetLong();
        // floor + 1, also for an exact multiple of the piece length.
        const int64_t pieces = entry.length / m_nPieceLength + 1;
        if (pieces > INT32_MAX || pieceTotal + pieces > INT32_MAX) return false;
        entry.pieceCount = static_cast<int32_t>(pieces);
        pieceTotal += pieces;
        m_nPieceCount = static_cast<int32_t>(pieceTotal);
        const Variant* path = Lookup(*file, "path");
        if (!IsOfType(path, Variant::TYPE_STRING)) return false;
        entry.path = WideOf(*path);
        m_nTotalLength += entry.length;
    }
    return true;
}

bool TamvexMetaFile::LoadPackageFile(const void* bytes, size_t length, int32_t index) {
    // The file list comes from an earlier Load of the same metainfo.
    if (index < 0 || static_cast<size_t>(index) >= m_fileList.size()) return false;
    const wisp::VariantMap* top = ReadTopMap(bytes, length);
    if (top == nullptr || !ReadHeaderKeys(*top)) return false;

    const Variant* infoValue = Lookup(*top, "info");
    if (!IsOfType(infoValue, Variant::TYPE_MAP)) return false;
    const wisp::VariantMap& info = *infoValue->GetMap();
    if (!ReadPieceLength(info, m_nPieceLength)) return false;
    if (!IsOfType(Lookup(info, "name"), Variant::TYPE_STRING)) return false;
    const FileEntry& entry = m_fileList[static_cast<size_t>(index)];
    m_name = entry.path;
    m_nTotalLength = entry.length;

    size_t offset = 0;
    for (int32_t i = 0; i < index; ++i) offset += static_cast<size_t>(m_fileList[static_cast<size_t>(i)].pieceCount);
    const size_t count = static_cast<size_t>(entry.pieceCount);

    // A value that is present must hold the file's whole range: the
    // narrowing would otherwise read past it.
    const Variant* pieces = Lookup(info, "pieces");
    if (IsAbsent(pieces)) {
        m_pieceDigests.clear();
    } else if (pieces->GetType() == Variant::TYPE_BINARY) {
        if (pieces->GetDataSize() < (offset + count) * kPieceHashSize) return false;
        m_pieceDigests.assign(pieces->GetString() + offset * kPieceHashSize, count * kPieceHashSize);
    } else {
        return false;
    }
    m_nPieceCount = entry.pieceCount;

    if (m_uSpecVersion >= 3) {
        const Variant* edges = Lookup(info, "pieces bytes");
        if (IsAbsent(edges)) {
            m_pieceEdgeBytes.clear();
        } else if (edges->GetType() == Variant::TYPE_BINARY) {
            if (edges->GetDataSize() < (offset + count) * kPieceEdgeSize) return false;
            m_pieceEdgeBytes.assign(edges->GetString() + offset * kPieceEdgeSize, count * kPieceEdgeSize);
        } else {
            return false;
        }
    }

    m_bIsPackage = false;
    SetInfoHash(m_pieceDigests);
    m_nSelectedFile = index;
    return true;
}

void TamvexMetaFile::SetInfoHash(const std::string& digests) { EngineDigest(digests, m_infoHash); }

bool TamvexMetaFile::IsPieceInRange(int32_t piece) const {
    return piece >= 0 && piece < m_nPieceCount && m_nPieceLength != 0 && m_nTotalLength > 0;
}

int32_t TamvexMetaFile::GetPieceSize(int32_t piece) const {
    if (m_nPieceLength == 0 || m_nTotalLength <= 0) return 0;
    if (piece < m_nPieceCount - 1) return m_nPieceLength;
    const int64_t rest = m_nTotalLength % m_nPieceLength;
    return rest > 0 ? static_cast<int32_t>(rest) : m_nPieceLength;
}

std::string TamvexMetaFile::GetPieceHash(int32_t piece) const {
    if (!IsPieceInRange(piece)) return std::string();
    const size_t at = static_cast<size_t>(piece) * kPieceHashSize;
    if (at + kPieceHashSize > m_pieceDigests.size()) return std::string();
    return m_pieceDigests.substr(at, kPieceHashSize);
}

std::string TamvexMetaFile::GetPieceBytes(int32_t piece) const {
    if (!IsPieceInRange(piece)) return std::string();
    const size_t at = static_cast<size_t>(piece) * kPieceEdgeSize;
    if (at + kPieceEdgeSize > m_pieceEdgeBytes.size()) return std::string();
    return m_pieceEdgeBytes.substr(at, kPieceEdgeSize);
}

const char* TamvexMetaFile::GetCdnUrl(int32_t cdn) {
    if (cdn < 0 || static_cast<size_t>(cdn) >= m_cdnList.size()) return "";
    const std::string& base = m_cdnList[static_cast<size_t>(cdn)];
    if (m_nSelectedFile == kNoFileSelected) return base.c_str();
    m_cdnUrlBuffer = base;
    const std::u16string& path = GetFilePath(m_nSelectedFile);
    const size_t slash = path.find(u'/');
    if (slash == std::u16string::npos) {
        m_cdnUrlBuffer += '/';
        m_cdnUrlBuffer += Vuq::WideToUtf8(path.c_str());
    } else {
        m_cdnUrlBuffer += Vuq::WideToUtf8(path.c_str() + slash);
    }
    return m_cdnUrlBuffer.c_str();
}

int32_t TamvexMetaFile::GetFilePieceCount(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= m_fileList.size()) return 0;
    return m_fileList[static_cast<size_t>(index)].pieceCount;
}

const std::u16string& TamvexMetaFile::GetFilePath(int32_t index) const {
    static const std::u16string empty;
    if (index < 0 || static_cast<size_t>(index) >= m_fileList.size()) return empty;
    return m_fileList[static_cast<size_t>(index)].path;
}

int64_t TamvexMetaFile::GetFileLength(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= m_fileList.size()) return 0;
    return m_fileList[static_cast<size_t>(index)].length;
}
