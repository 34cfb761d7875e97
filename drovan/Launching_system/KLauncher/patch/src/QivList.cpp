#include "klpatch/QivList.h"

#include <cstdlib>
#include <cstring>

#include "klpatch/LineReader.h"
#include "klpatch/PatchCommon.h"
#include "klpatch/Tpk.h"
#include "plat/confined.h"
#include "plat/host.h"
#include "plat/paths.h"

namespace klpatch {

namespace {

constexpr size_t kMaxItemName = 99;   // QivFolder texts and item names
constexpr size_t kMaxBagName = 259;   // bag texts, package and entity names

int32_t Number(const std::string& token) {
    // Decimal, 0 when not a number; key words may be written unsigned.
    return static_cast<int32_t>(static_cast<uint32_t>(std::strtoll(token.c_str(), nullptr, 10)));
}

int TwoDigits(const std::string& s, size_t at, size_t n) { return std::atoi(s.substr(at, n).c_str()); }

void Drop(int line, const char* what, const std::string& text, const std::string& why) {
    RecordPatchRefusal(2, "QIV LINE %d DROPPED, %s %s: %s", line, what, text.c_str(), why.c_str());
}

}  // namespace

bool ParseQivDate(const std::string& t, int64_t* stamp) {
    if (t.empty()) return false;
    *stamp = 0;
    if (t.size() == 13 && t[6] == '-') {
        *stamp = StampFromLocalFields(2000 + TwoDigits(t, 0, 2), TwoDigits(t, 2, 2), TwoDigits(t, 4, 2),
                                      TwoDigits(t, 7, 2), TwoDigits(t, 9, 2), TwoDigits(t, 11, 2));
    } else if (t.size() == 15 && t[8] == '-') {
        *stamp = StampFromLocalFields(TwoDigits(t, 0, 4), TwoDigits(t, 4, 2), TwoDigits(t, 6, 2),
                                      TwoDigits(t, 9, 2), TwoDigits(t, 11, 2), TwoDigits(t, 13, 2));
    }
    return true;
}

std::string JoinQivPath(const std::string& base, const std::string& folderText, int32_t macro,
                        const std::string& name) {
    std::string s;
    if (macro) s = folderText + "\\" + name;
    else if (folderText == "\\") s = base + "\\" + name;
    else s = base + folderText + "\\" + name;
    return ToLocalPath(s);
}

void CPelqBase::Clear() {
    installFolders.clear();
    uninstallFolders.clear();
    partitionFolders.clear();
    setupFolders.clear();
    packageInstallBags.clear();
    packageUninstallBags.clear();
    pubDate = 0;
    tChecksum = tZipSize = tFileNo = 0;
    headerKeyCount = lineCount = 0;
    section = kUnknown;
    folder_ = partition_ = nullptr;
    bag_ = nullptr;
    package_ = nullptr;
    recognised_ = false;
}

bool CouldNameFolder(std::string_view text) {
    return text.find_first_of("*?\"<>|") == std::string_view::npos && text.find("//") == std::string_view::npos;
}

int CPelqBase::LoadFile(const std::string& path) {
    LineReader reader;
    if (!reader.Open(path)) {
        RecordPatchError(2, static_cast<int32_t>(plat::GetLastError()), "QIV LIST %s CANNOT BE OPENED", path.c_str());
        return 0;
    }
    section = kHeader;
    qivVersion.clear();
    recognised_ = false;
    std::string line;
    while (reader.Next(&line)) ParseLine(line);
    ForceDeleteFile(path);
    // An answer that is no list (an error page served with 200, a compressed
    // body) would otherwise read as a list of nothing: "up to date".
    const char* why = reader.HoldsZeroByte() ? "it holds a zero byte, so it is no text"
                      : !recognised_         ? "it has no header key and no folder line"
                                             : nullptr;
    if (why) {
        RecordPatchRefusal(2, "QIV LIST %s IS NO UPDATE LIST: %s", path.c_str(), why);
        return 0;
    }
    return 1;
}

void CPelqBase::LoadText(const std::string& text) {
    LineReader reader;
    reader.SetText(text);
    section = kHeader;
    qivVersion.clear();
    std::string line;
    while (reader.Next(&line)) ParseLine(line);
}

void CPelqBase::ParseLine(const std::string& text) {
    ++lineCount;
    tokenizer.SetLine(text);
    std::string first;
    tokenizer.NextToken(&first, true);
    if (first.empty()) return;
    tokenizer.SetPosition(0);
    char c = tokenizer.line()[0];
    if (c == '!') return;
    if (c == '[') {
        std::string u = ToUpper(first);
        static const struct { const char* name; int code; } kSections[] = {
            {"[HEADER]", kHeader}, {"[INSTALL]", kInstall}, {"[UNINSTALL]", kUninstall},
            {"[TPK_PACKAGE_INSTALL]", kPackageInstall}, {"[TPK_ENTITY_INSTALL]", kEntityInstall},
            {"[TPK_PACKAGE_UNINSTALL]", kPackageUninstall}, {"[TPK_ENTITY_UNINSTALL]", kEntityUninstall},
            {"[PARTITION_FILE]", kPartition}, {"[SETUP_INSTALL]", kSetupInstall},
        };
        section = kUnknown;
        for (const auto& s : kSections)
            if (u == s.name) section = s.code;
        return;
    }
    if (c == '/') return ParseFolderLine(false);
    if (c == '<') return ParseFolderLine(true);
    if (headerKeyCount < 7) return ParseHeaderKey();
    ParseItemLine();
}

void CPelqBase::ParseHeaderKey() {
    std::string key, value;
    tokenizer.NextToken(&key, true);
    bool has = tokenizer.NextToken(&value, true);
    key = ToUpper(key);
    if (key == "PRJNAME") {
        if (has) prjName = value;
    } else if (key == "PUBDATE") {
        int64_t stamp = 0;
        if (has && ParseQivDate(value, &stamp)) pubDate = stamp;
    } else if (key == "TCHKSUM") {
        tChecksum = has ? Number(value) : 0;
    } else if (key == "TFILENO") {
        tFileNo = has ? Number(value) : 0;
    } else if (key == "TZIPSIZE") {
        tZipSize = has ? Number(value) : 0;
    } else if (key == "DOWNLOADURL") {
        std::string v = has ? value : std::string();
        size_t b = 0, e = v.size();
        while (b < e && v[b] == '"') ++b;
        while (e > b && v[e - 1] == '"') --e;
        downloadUrl = v.substr(b, e - b);
    } else if (key == "QIVVERSION") {
        if (has) qivVersion = value;
    } else {
        return;  // not counted
    }
    ++headerKeyCount;
    recognised_ = true;
}

bool CPelqBase::SplitPackageFolder(const std::string& text, bool needSuffix, std::string* bagText,
                                   std::string* package) {
    std::string t = text;
    std::string lower = ToLower(t);
    bool suffix = lower.size() >= 4 && lower.compare(lower.size() - 4, 4, "_tpk") == 0;
    if (needSuffix && !suffix) return false;
    if (suffix) t.resize(t.size() - 4);
    size_t cut = t.rfind('\\');
    if (cut == std::string::npos) return false;
    *package = t.substr(cut + 1);
    *bagText = cut == 0 ? std::string("\\") : t.substr(0, cut);
    return !package->empty();
}

void CPelqBase::ParseFolderLine(bool macro) {
    headerKeyCount = 7;
    if (section == kUnknown || section == kHeader) section = kInstall;
    std::string text;
    tokenizer.NextToken(&text, false);
    // Until a folder line is taken, item lines have nowhere to go.
    folder_ = nullptr;
    partition_ = nullptr;
    bag_ = nullptr;
    package_ = nullptr;

    std::string rest;  // what is joined beneath the folder, to be checked
    if (macro) {
        static const struct { const char* name; size_t width; plat::SpecialFolder folder; } kMacros[] = {
            {"WINDOWS", 9, plat::SpecialFolder::kWindows},
            {"SYSTEM", 8, plat::SpecialFolder::kSystem},
            {"TEMP", 6, plat::SpecialFolder::kTemp},
        };
        bool found = false;
        for (const auto& m : kMacros) {
            size_t n = std::strlen(m.name);
            if (text.size() >= m.width && text.compare(1, n, m.name) == 0) {
                rest = text.substr(m.width);
                // "<WINDOWS>x" would name a sibling of the folder.
                if (!rest.empty() && rest[0] != '\\' && rest[0] != '/') {
                    Drop(lineCount, "FOLDER", text, "macro folder not followed by a separator");
                    return;
                }
                std::string local = plat::Folder(m.folder).string();
                while (!local.empty() && local.back() == '/') local.pop_back();
                text = local + rest;
                found = true;
                break;
            }
        }
        if (!found) return;  // another name: ignored
        while (!rest.empty() && (rest[0] == '\\' || rest[0] == '/')) rest.erase(0, 1);
    } else {
        rest = text.substr(1);
    }
    if (CouldNameFolder(macro ? std::string_view(rest) : std::string_view(text))) recognised_ = true;
    std::string why;
    if (!rest.empty() && !IsConfinedName(rest, &why)) {
        Drop(lineCount, "FOLDER", text, why);
        return;
    }
    for (char& ch : text)
        if (ch == '/') ch = '\\';

    switch (section) {
    case kInstall:
    case kUninstall:
    case kSetupInstall:
    case kPartition: {
        if (text.size() > kMaxItemName && !macro) {
            Drop(lineCount, "FOLDER", text, "too long");
            return;
        }
        auto f = std::make_unique<QivFolder>();
        f->macro = macro ? 1 : 0;
        f->text = text;
        QivFolder* raw = f.get();
        if (section == kInstall) installFolders.push_back(std::move(f));
        else if (section == kUninstall) uninstallFolders.push_back(std::move(f));
        else if (section == kSetupInstall) setupFolders.push_back(std::move(f));
        else partitionFolders.push_back(std::move(f));
        if (section == kPartition) partition_ = raw;
        else folder_ = raw;
        break;
    }
    case kPackageInstall:
    case kPackageUninstall: {
        auto b = std::make_unique<CTpkPackageBag>();
        b->macro = macro ? 1 : 0;
        b->text = text;
        bag_ = b.get();
        (section == kPackageInstall ? packageInstallBags : packageUninstallBags).push_back(std::move(b));
        break;
    }
    case kEntityInstall: {
        std::string bagText, name;
        if (!SplitPackageFolder(text, true, &bagText, &name)) return;
        bag_ = FindBag(bagText);
        package_ = bag_ ? FindPackage(bag_, name) : nullptr;
        break;
    }
    case kEntityUninstall: {
        std::string bagText, name;
        if (!SplitPackageFolder(text, false, &bagText, &name)) return;
        CTpkPackageBag* bag = nullptr;
        for (auto& b : packageUninstallBags)
            if (EqualsNoCase(b->text, bagText)) {
                bag = b.get();
                break;
            }
        if (!bag) {
            auto b = std::make_unique<CTpkPackageBag>();
            b->macro = macro ? 1 : 0;
            b->text = bagText;
            bag = b.get();
            packageUninstallBags.push_back(std::move(b));
        }
        CTpkPackage* pkg = FindPackage(bag, name);
        if (!pkg) {
            auto p = std::make_unique<CTpkPackage>();
            p->name = name;
            pkg = p.get();
            bag->packages.push_back(std::move(p));
        }
        bag_ = bag;
        package_ = pkg;
        break;
    }
    default: break;
    }
}

CTpkPackageBag* CPelqBase::FindBag(const std::string& text) {
    for (auto& b : packageInstallBags)
        if (EqualsNoCase(b->text, text)) return b.get();
    return nullptr;
}

CTpkPackage* CPelqBase::FindPackage(CTpkPackageBag* bag, const std::string& name) {
    if (!bag) return nullptr;
    for (auto& p : bag->packages)
        if (EqualsNoCase(p->name, name)) return p.get();
    return nullptr;
}

void CPelqBase::ParseItemLine() {
    std::string name;
    tokenizer.NextToken(&name, false);
    std::vector<std::string> f;
    std::string tok;
    while (tokenizer.NextToken(&tok, true)) f.push_back(tok);
    auto field = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
    auto num = [&](size_t i) { return Number(field(i)); };

    size_t limit = (section == kInstall || section == kSetupInstall || section == kUninstall ||
                    section == kPartition)
                       ? kMaxItemName
                       : kMaxBagName;
    if (section < kInstall || section > kSetupInstall) return;
    std::string why;
    // '^' stands for '\' in entity names; both separate here.
    std::string check = name;
    SubstituteChar(&check, '^', '\\');
    if (name.size() > limit) {
        Drop(lineCount, "ITEM", name, "too long");
        return;
    }
    if (!IsConfinedName(check, &why)) {
        Drop(lineCount, "ITEM", name, why);
        return;
    }

    switch (section) {
    case kInstall:
    case kSetupInstall: {
        if (!folder_) return Drop(lineCount, "ITEM", name, "no folder line before it");
        QivItem it;
        it.name = name;
        it.checksum = num(0);
        it.size = num(1);
        it.downloadSize = num(2);
        if (!ParseQivDate(field(3), &it.stamp)) return Drop(lineCount, "ITEM", name, "date refused");
        folder_->items.push_back(it);
        break;
    }
    case kUninstall: {
        if (!folder_) return Drop(lineCount, "ITEM", name, "no folder line before it");
        QivItem it;
        it.name = name;
        folder_->items.push_back(it);
        break;
    }
    case kPartition: {
        if (!partition_) return Drop(lineCount, "ITEM", name, "no folder line before it");
        QivItem it;
        it.name = name;
        it.size = num(0);
        it.downloadSize = num(1);
        partition_->items.push_back(it);
        break;
    }
    case kPackageInstall: {
        if (!bag_) return Drop(lineCount, "ITEM", name, "no folder line before it");
        auto p = std::make_unique<CTpkPackage>();
        p->name = name;
        p->checksum = num(0);
        p->size = num(1);
        p->downloadSize = num(2);
        if (!ParseQivDate(field(3), &p->stamp)) return Drop(lineCount, "ITEM", name, "date refused");
        std::string magic = field(4);
        for (size_t i = 0; i < 4; ++i) p->magic[i] = i < magic.size() ? magic[i] : '\0';
        p->formatVersion = num(5);
        p->entryCount = num(6);
        p->tableOffset = num(7);
        p->dataOffset = num(8);
        for (size_t i = 0; i < 4; ++i) p->key[i] = static_cast<uint32_t>(num(9 + i));
        bag_->packages.push_back(std::move(p));
        break;
    }
    case kEntityInstall: {
        if (!package_) return Drop(lineCount, "ITEM", name, "no package chosen before it");
        auto e = std::make_unique<CTpkEntity>();
        e->name = name;
        e->checksum = num(0);
        e->size = num(1);
        e->downloadSize = num(2);
        if (!ParseQivDate(field(3), &e->stamp)) return Drop(lineCount, "ITEM", name, "date refused");
        e->record.dataOffset = static_cast<uint32_t>(num(4));
        e->record.storedSize = static_cast<uint32_t>(num(5));
        e->record.originalSize = static_cast<uint32_t>(num(6));
        e->record.flags = static_cast<uint32_t>(num(7));
        uint64_t high = static_cast<uint32_t>(num(8)), low = static_cast<uint32_t>(num(9));
        e->record.writeTime = (high << 32) | low;
        e->record.nameLength = static_cast<uint32_t>(num(10)) & 0xFFFF;
        package_->entities.push_back(std::move(e));
        break;
    }
    case kPackageUninstall: {
        if (!bag_) return Drop(lineCount, "ITEM", name, "no folder line before it");
        auto p = std::make_unique<CTpkPackage>();
        p->name = name;
        bag_->packages.push_back(std::move(p));
        break;
    }
    case kEntityUninstall: {
        if (!package_) return Drop(lineCount, "ITEM", name, "no package chosen before it");
        auto e = std::make_unique<CTpkEntity>();
        e->name = name;
        package_->entities.push_back(std::move(e));
        break;
    }
    default: break;
    }
}

namespace {

// Deletes `name` beneath `base` (a trusted local folder) without leaving it.
void DeleteBeneath(const std::string& base, const std::string& name) {
    auto folder = plat::confined::Folder::Open(ToLocalPath(base));
    if (!folder) return;
    auto info = folder.Stat(name);
    if (!info || !info->isFile) return;
    folder.Remove(name);
}

// The base folder and the name beneath it for a folder text and a name.
void SplitTarget(const std::string& gameFolder, const std::string& folderText, int32_t macro,
                 const std::string& name, std::string* base, std::string* rel) {
    if (macro) {
        *base = folderText;
        *rel = name;
    } else {
        *base = gameFolder;
        *rel = folderText == "\\" ? name : folderText.substr(1) + "\\" + name;
    }
}

}  // namespace

void CPelqBase::ApplyUninstall(const std::string& baseFolder) {
    std::string base, rel;
    for (auto& f : uninstallFolders)
        for (auto& it : f->items) {
            SplitTarget(baseFolder, f->text, f->macro, it.name, &base, &rel);
            DeleteBeneath(base, rel);
        }
    for (auto& bag : packageUninstallBags)
        for (auto& pkg : bag->packages) {
            SplitTarget(baseFolder, bag->text, bag->macro, pkg->name, &base, &rel);
            if (pkg->entities.empty()) {
                DeleteBeneath(base, rel);
                continue;
            }
            std::string path = JoinQivPath(baseFolder, bag->text, bag->macro, pkg->name);
            bool removed = false;
            {
                TpkArchive archive;
                if (archive.Open(path, false) == 0) {
                    for (auto& e : pkg->entities) {
                        std::string n = e->name;
                        SubstituteChar(&n, '^', '\\');
                        if (TpkEntry* entry = archive.FindEntry(n)) {
                            archive.RemoveEntry(entry);
                            removed = true;
                        }
                    }
                    if (removed) archive.Save(nullptr, 1);
                }
            }
            if (!removed) continue;
            for (auto& ib : packageInstallBags) {
                if (!EqualsNoCase(ib->text, bag->text)) continue;
                if (CTpkPackage* listed = FindPackage(ib.get(), pkg->name))
                    SetFileTimeFromStamp(path, listed->stamp);
                break;
            }
        }
}

}  // namespace klpatch
