// The file-hash cache: per game, the digest of every game file that was last
// found or made up to date, so a later run can accept a file whose cached
// digest equals the list's without reading it.
//
// In memory: folder key -> ordered list of (name, digest). Keys are the
// entry's folder text with '\' as '/', lower-cased; names lower-cased; both
// cut at 260 bytes. Keys are kept in byte order, names in the order first set.
//
// On disk: "<cache folder>/<lower-case game id>.xml", hidden:
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <cache>
//       <!--Cache for file hash-->
//       <filelist>
//           <filepath value="/data">
//               <file name="a.dat">4294967295</file>
//           </filepath>
//       </filelist>
//   </cache>
//
// Save writes a temporary beside the file and renames it into place, so a
// crash or a full disk never leaves a cut cache behind.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ozzo {

inline constexpr size_t kMaxCacheText = 260;

struct HashFileRecord {
    std::string name;  // lower case
    uint32_t digest = 0;
    std::string text;  // the digest in unsigned decimal
};

class HashFileList {
public:
    // The record of that name (case ignored), or null.
    HashFileRecord* Find(std::string_view name);
    const HashFileRecord* Find(std::string_view name) const;
    const HashFileRecord* GetAt(size_t index) const { return index < records_.size() ? &records_[index] : nullptr; }
    size_t Count() const { return records_.size(); }
    // Updates the record of that name or appends one.
    void Set(std::string_view name, uint32_t digest);
    void Clear() {
        records_.clear();
        index_.clear();
    }

private:
    std::vector<HashFileRecord> records_;
    std::unordered_map<std::string, size_t> index_;  // lower-case name -> record
};

class CFileHashCache {
public:
    // False for a null text; the digest when both folder and name are known.
    bool Lookup(const char* folder, const char* name, uint32_t* digest) const;
    bool Set(const char* folder, const char* name, uint32_t digest);
    void Clear() { lists_.clear(); }
    bool Empty() const { return lists_.empty(); }

    // Adds the file's records to the cache (existing ones are overwritten);
    // false when the file is missing, unreadable, or has no "cache" or
    // "filelist" element.
    bool Load(std::string_view gameId, const std::string& cacheFolder);
    // Writes the whole cache; false only when the file cannot be written at
    // all (the Windows build always answered true).
    bool Save(std::string_view gameId, const std::string& cacheFolder) const;
    static std::string PathOf(std::string_view gameId, const std::string& cacheFolder);

    const std::map<std::string, HashFileList>& lists() const { return lists_; }

private:
    std::map<std::string, HashFileList> lists_;
};

}  // namespace ozzo
