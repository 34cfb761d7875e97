// Small fixtures for the patch engine tests: files, zips and packages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "klpatch/Tpk.h"

namespace klpatch::test {

void WriteText(const std::filesystem::path& p, const std::string& text);
std::string ReadText(const std::filesystem::path& p);
std::vector<uint8_t> Bytes(const std::string& s);
// A zip holding (name, content) members; names stored as given.
void MakeZip(const std::filesystem::path& p, const std::vector<std::pair<std::string, std::string>>& members);
// Raw bytes of an empty package of `version` (a key block above 17).
std::vector<uint8_t> EmptyPackageBytes(uint32_t version, const TpkKey& key = TpkDefaultKey);
struct PackMember {
    std::string name;
    std::string content;
    uint32_t flags = 0;
};
// A version-18 package with `members`, saved through TpkArchive.
void MakePackage(const std::filesystem::path& p, const std::vector<PackMember>& members,
                 const TpkKey& key = TpkDefaultKey);
std::string EntryText(TpkArchive& a, const std::string& name);

}  // namespace klpatch::test
