#include "fixtures.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "plat/zip.h"

namespace klpatch::test {

void WriteText(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << text;
}

std::string ReadText(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

void MakeZip(const std::filesystem::path& p, const std::vector<std::pair<std::string, std::string>>& members) {
    std::filesystem::create_directories(p.parent_path());
    auto w = plat::zip::Writer::Create(p);
    ASSERT_TRUE(w);
    for (auto& [name, content] : members) {
        if (!name.empty() && name.back() == '/') ASSERT_TRUE(w->AddFolder(name.substr(0, name.size() - 1)));
        else ASSERT_TRUE(w->Add(name, content, {}));
    }
    ASSERT_TRUE(w->Close());
}

std::vector<uint8_t> EmptyPackageBytes(uint32_t version, const TpkKey& key) {
    std::vector<uint8_t> b(version > 17 ? 36 : 20, 0);
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    b[0] = 'T', b[1] = 'P', b[2] = 'A', b[3] = 'K';
    put(4, version);
    put(8, 0);
    put(12, static_cast<uint32_t>(b.size()));
    put(16, static_cast<uint32_t>(b.size()));
    if (version > 17) std::copy(key.begin(), key.end(), b.begin() + 20);
    return b;
}

void MakePackage(const std::filesystem::path& p, const std::vector<PackMember>& members, const TpkKey& key) {
    std::filesystem::create_directories(p.parent_path());
    auto bytes = EmptyPackageBytes(18, key);
    {
        std::ofstream f(p, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    auto src = p.parent_path() / ".members";
    std::filesystem::create_directories(src);
    TpkArchive a;
    ASSERT_EQ(a.Open(p.string(), false), 0);
    int i = 0;
    for (auto& m : members) {
        auto file = src / std::to_string(i++);
        WriteText(file, m.content);
        ASSERT_EQ(a.AddFile(file.string(), m.name.c_str(), m.flags), 0) << m.name;
    }
    ASSERT_EQ(a.Save(nullptr, 1), 0);
    std::filesystem::remove_all(src);
}

std::string EntryText(TpkArchive& a, const std::string& name) {
    TpkEntry* e = a.FindEntry(name);
    if (!e) return "<missing>";
    std::vector<uint8_t> out;
    int rc = e->ReadData(a.file(), &out, -1, &a.packageKey(), false);
    if (rc) return "<error " + std::to_string(rc) + ">";
    return std::string(out.begin(), out.end());
}

}  // namespace klpatch::test
