#include "ozzopatch/FileHashCache.h"

#include <pugixml.hpp>

#include <filesystem>
#include <sstream>

#include "ozzopatch/PatchUtil.h"
#include "plat/file.h"
#include "plat/fileattr.h"
#include "plat/paths.h"

namespace ozzo {

namespace {

std::string Key(std::string_view text) {
    std::string key(text.substr(0, kMaxCacheText));
    ToLowerInPlace(&key);
    return key;
}

}  // namespace

HashFileRecord* HashFileList::Find(std::string_view name) {
    // Names are kept in lower case (cut at 260 bytes), so a lower-cased
    // query finds them exactly.
    auto it = index_.find(Key(name));
    return it == index_.end() ? nullptr : &records_[it->second];
}

const HashFileRecord* HashFileList::Find(std::string_view name) const {
    return const_cast<HashFileList*>(this)->Find(name);
}

void HashFileList::Set(std::string_view name, uint32_t digest) {
    const std::string key = Key(name);
    HashFileRecord* r = Find(key);
    if (!r) {
        index_.emplace(key, records_.size());
        records_.push_back(HashFileRecord{key, 0, {}});
        r = &records_.back();
    }
    r->digest = digest;
    r->text = std::to_string(digest);
}

bool CFileHashCache::Lookup(const char* folder, const char* name, uint32_t* digest) const {
    if (!folder || !name) return false;
    auto it = lists_.find(Key(folder));
    if (it == lists_.end()) return false;
    const HashFileRecord* r = it->second.Find(Key(name));
    if (!r) return false;
    *digest = r->digest;
    return true;
}

bool CFileHashCache::Set(const char* folder, const char* name, uint32_t digest) {
    if (!folder || !name) return false;
    lists_[Key(folder)].Set(name, digest);
    return true;
}

std::string CFileHashCache::PathOf(std::string_view gameId, const std::string& cacheFolder) {
    std::string id(gameId);
    ToLowerInPlace(&id);
    return (plat::ResolvePath(cacheFolder) / (id + ".xml")).string();  // the program's own cache folder: host
}

bool CFileHashCache::Load(std::string_view gameId, const std::string& cacheFolder) {
    const std::string path = PathOf(gameId, cacheFolder);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    auto bytes = plat::ReadWholeFile(path);
    if (!bytes) return false;
    pugi::xml_document doc;
    if (!doc.load_buffer(bytes->data(), bytes->size(), pugi::parse_default | pugi::parse_declaration)) return false;
    pugi::xml_node cache = doc.child("cache");
    if (!cache) return false;
    pugi::xml_node list = cache.child("filelist");
    if (!list) return false;
    for (pugi::xml_node folder : list.children("filepath")) {
        pugi::xml_attribute value = folder.attribute("value");
        for (pugi::xml_node file : folder.children("file")) {
            pugi::xml_node text = file.first_child();
            if (!text || text.type() != pugi::node_pcdata) continue;
            pugi::xml_attribute name = file.attribute("name");
            Set(value ? value.value() : nullptr, name ? name.value() : nullptr, ParseNumber32(text.value()));
        }
    }
    return true;
}

bool CFileHashCache::Save(std::string_view gameId, const std::string& cacheFolder) const {
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    pugi::xml_node cache = doc.append_child("cache");
    cache.append_child(pugi::node_comment).set_value("Cache for file hash");
    pugi::xml_node list = cache.append_child("filelist");
    for (const auto& [key, files] : lists_) {
        pugi::xml_node folder = list.append_child("filepath");
        folder.append_attribute("value") = key.c_str();
        for (size_t i = 0; i < files.Count(); ++i) {
            const HashFileRecord* r = files.GetAt(i);
            pugi::xml_node file = folder.append_child("file");
            file.append_attribute("name") = r->name.c_str();
            file.text().set(r->text.c_str());
        }
    }
    std::ostringstream out;
    doc.save(out, "    ", pugi::format_default, pugi::encoding_utf8);
    const std::string text = out.str();
    const std::string path = PathOf(gameId, cacheFolder);
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    plat::SetFileAttributes(path, plat::kAttrNormal);
    bool ok = plat::WriteFileAtomically(path, data);
    if (!ok) {
        DeleteFileForce(path);
        ok = plat::WriteFileAtomically(path, data);
    }
    if (ok) plat::SetFileAttributes(path, plat::kAttrHidden);
    return ok;
}

}  // namespace ozzo
