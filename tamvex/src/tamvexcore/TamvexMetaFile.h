// TamvexMetaFile: a download's metainfo record. A metainfo file is one
// Hessian 1.0 message ('c', 'm' or 'r'; a fault carries no values and is
// refused) whose first value is a map:
//
//   "spec ver" int (1 when absent or not an int; compared unsigned)
//   "service name" string (needed from version 4)   "load balancer" string (from 5)
//   "cdn url" string   "cdn list" list of strings   "announce" string
//   "announce list" list of strings   "save path" string   "creation date" long
//   "info" map: "piece length" int, "name" string, "pieces" binary (20-byte
//        SHA-1 digests), "pieces bytes" binary (from version 3: first and last
//        data byte of each piece), "is package" bool, then either
//        "files" list of maps {"length" long, "path" string} or "length" long
//
// A key of another kind than listed fails the load (only "spec ver" falls
// back); null counts as absent for the two lists, "pieces" and "pieces bytes".
// Texts stored wide are strict UTF-8 decoded (empty when ill-formed); narrow
// texts keep the bytes. A failed load is not undone: what was stored before
// the failing key keeps its new value.
//
// A package downloads one file at a time: Load reads the whole record, then
// LoadPackageFile narrows it to one file (name, length, piece digests, info
// hash). No lock: the job writes it, its picker and sessions read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wisp/VariantList.h"

class TamvexMetaFile {
public:
    static constexpr int kInfoHashSize = 20;
    static constexpr int kPieceHashSize = 20;
    static constexpr int kPieceEdgeSize = 2;
    static constexpr int32_t kNoFileSelected = -1;
    static constexpr uint32_t kNewRecordSpecVersion = 5;

    // One file of a package.
    struct FileEntry {
        int64_t length = 0;
        std::u16string path;  // '/'-separated, inside the package
        int32_t pieceCount = 0;
    };

    // No file selected, spec version 5, an info hash of 20 zero bytes,
    // everything else empty or 0.
    TamvexMetaFile();
    virtual ~TamvexMetaFile();
    TamvexMetaFile(const TamvexMetaFile&) = delete;
    TamvexMetaFile& operator=(const TamvexMetaFile&) = delete;

    // Reads the whole metainfo; true when every check passed. The selected
    // file stays as it is. A package's piece count is the sum over its files
    // of floor(length / piece length) + 1 (also for an exact multiple), and
    // a package needs a piece length above 0; a negative piece length fails
    // any load.
    bool Load(const void* bytes, size_t length);

    // Reads the same metainfo again and narrows the record to file `index`
    // of the package read by the last Load: its path becomes the name, its
    // length the total length, its range of "pieces" and "pieces bytes" the
    // digests and edge bytes, their digest the info hash; is-package becomes
    // false. Fails for an index outside the file list, and when a present
    // "pieces" or "pieces bytes" is too short for the file's range. The
    // bytes are parsed once: a call with the same bytes as the last load
    // reuses that parse.
    bool LoadPackageFile(const void* bytes, size_t length, int32_t index);

    int32_t GetPieceLength() const { return m_nPieceLength; }
    // The piece length, except for the last piece: the total length modulo
    // the piece length, or the piece length when that is not above 0. 0 when
    // the piece length is 0 or the total length is not above 0.
    int32_t GetPieceSize(int32_t piece) const;
    // The piece's 20-byte digest; empty for a piece outside the piece count
    // or the digests held, or when the piece length is 0 or the total length
    // is not above 0.
    std::string GetPieceHash(int32_t piece) const;
    // The piece's first and last data byte; empty under the same conditions.
    std::string GetPieceBytes(int32_t piece) const;
    // The download address of CDN entry `cdn`: the entry itself before a
    // file is selected, else the entry followed by the selected file's path
    // from its first '/' on (the top folder dropped; the whole path, after a
    // '/', when it holds none). The text stays valid until the next call;
    // "" for an index outside the CDN list.
    const char* GetCdnUrl(int32_t cdn);

    // File-list look-ups; 0 or "" for an index outside the list.
    int32_t GetFilePieceCount(int32_t index) const;
    const std::u16string& GetFilePath(int32_t index) const;
    int64_t GetFileLength(int32_t index) const;

    // Read directly by the job, the picker and the sessions.
    int32_t GetSelectedFile() const { return m_nSelectedFile; }
    uint32_t GetSpecVersion() const { return m_uSpecVersion; }
    const unsigned char* GetInfoHash() const { return m_infoHash; }
    const std::string& GetLoadBalancer() const { return m_loadBalancer; }
    const std::string& GetCdnAddress() const { return m_cdnAddress; }
    const std::u16string& GetSavePath() const { return m_savePath; }
    const std::string& GetTrackerAddress() const { return m_trackerAddress; }
    // "announce" (when present), then the elements of "announce list".
    const std::vector<std::string>& GetTrackerList() const { return m_trackerList; }
    // "cdn url" (when present), then the elements of "cdn list".
    const std::vector<std::string>& GetCdnList() const { return m_cdnList; }
    const std::u16string& GetName() const { return m_name; }
    const std::u16string& GetServiceName() const { return m_serviceName; }
    const std::string& GetPieceDigests() const { return m_pieceDigests; }
    const std::string& GetPieceEdgeBytes() const { return m_pieceEdgeBytes; }
    int32_t GetPieceCount() const { return m_nPieceCount; }
    int64_t GetCreationDate() const { return m_nCreationDate; }
    int64_t GetTotalLength() const { return m_nTotalLength; }
    const std::vector<FileEntry>& GetFileList() const { return m_fileList; }
    bool IsPackage() const { return m_bIsPackage; }

private:
    // The message's first value when it is a map, parsing the bytes unless
    // they are the ones parsed last; null when they do not read as one.
    const wisp::VariantMap* ReadTopMap(const void* bytes, size_t length);
    // Steps shared by both loads: spec version, service name, load
    // balancer, CDN and tracker lists, save path, creation date.
    bool ReadHeaderKeys(const wisp::VariantMap& top);
    bool ReadFiles(const wisp::VariantList& files);
    void SetInfoHash(const std::string& digests);
    bool IsPieceInRange(int32_t piece) const;

    std::string m_cdnUrlBuffer;
    int32_t m_nSelectedFile = kNoFileSelected;
    uint32_t m_uSpecVersion = kNewRecordSpecVersion;
    unsigned char m_infoHash[kInfoHashSize] = {};
    std::string m_loadBalancer;
    std::string m_cdnAddress;
    std::u16string m_savePath;
    std::string m_trackerAddress;
    std::vector<std::string> m_trackerList;
    std::vector<std::string> m_cdnList;
    std::u16string m_name;
    std::u16string m_serviceName;
    int32_t m_nPieceLength = 0;
    std::string m_pieceDigests;
    std::string m_pieceEdgeBytes;
    int32_t m_nPieceCount = 0;
    int64_t m_nCreationDate = 0;
    int64_t m_nTotalLength = 0;
    std::vector<FileEntry> m_fileList;
    bool m_bIsPackage = false;

    // The last parse: its bytes and values, kept for the loads that follow.
    std::string m_parsedBytes;
    wisp::VariantList m_parsedValues;
    bool m_bParsed = false;
};
