#include "wendway/DroPatchInfo.h"

#include <sys/stat.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "klpatch/LineReader.h"
#include "klpatch/PatchCommon.h"
#include "plat/file.h"
#include "plat/profile.h"
#include "plat/rawfile.h"

namespace wendway {

namespace {

constexpr uint32_t kValueRoom = 260;
constexpr const char* kAnyDate = "20000101-010101";

// atoi with the C library's saturation of out-of-range values.
int32_t SignedOf(const std::string& s) {
    long long v = std::strtoll(s.c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

uint32_t UnsignedOf(const std::string& s) {
    return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 0));
}

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return out;
}

std::string Column(const std::vector<std::string>& cols, size_t i) {
    return i < cols.size() ? cols[i] : std::string();
}

std::string Read(const char* section, const char* key, const char* def, const std::string& file) {
    char buf[kValueRoom];
    plat::profile::GetString(section, key, def, buf, kValueRoom, file.c_str());
    return buf;
}

// The non-empty "item%d" values of a numbered section for d from 1 to its
// NumOfItems, in that order, read from one pass over the section. A count
// beyond the highest item number the section holds reads no more lines, so
// the count costs nothing whatever its size; such a count is logged. The
// count is read as the profile reads integers ("+1" and "1 ; note" are 1);
// a text it reads as no count (no digits, negative, past 2147483647) is
// refused (false, with why), as whatever it was read as (often 0) would
// apply nothing and pass for a finished update.
struct Item {
    int64_t number;
    std::string line;
};
bool ReadItems(const char* section, const std::string& file, std::vector<Item>* out, std::string* why) {
    out->clear();
    const std::string text = Read(section, "NumOfItems", "", file);
    const plat::profile::IntReading reading = plat::profile::ReadInt(text);
    if (!text.empty() && (!reading.exact || reading.value < 0)) {
        *why = "[" + std::string(section) + "] NumOfItems=" + text + " is not a count from 0 to 2147483647";
        return false;
    }
    const int32_t count = reading.value;
    std::map<int64_t, std::string> byNumber;  // the first line of a number counts, as in a lookup
    for (auto& [key, value] : plat::profile::SectionEntries(file, section)) {
        // "item" and a number without leading zeros: what a lookup of
        // "item%d" finds (names compare without case).
        if (key.size() < 5 || key.size() > 14 || !klpatch::EqualsNoCase(key.substr(0, 4), "item") || key[4] == '0')
            continue;
        int64_t number = 0;
        bool digits = true;
        for (size_t i = 4; i < key.size() && digits; ++i) {
            digits = key[i] >= '0' && key[i] <= '9';
            number = number * 10 + (key[i] - '0');
        }
        if (!digits || number > INT32_MAX) continue;
        // Values are read into a 260-byte buffer.
        if (value.size() >= kValueRoom) value.resize(kValueRoom - 1);
        byNumber.emplace(number, std::move(value));
    }
    const int64_t highest = byNumber.empty() ? 0 : byNumber.rbegin()->first;
    if (count > highest) {
        klpatch::LogPatchWarning("[%s] NumOfItems=%d, but the list holds items up to %lld only", section, count,
                                 static_cast<long long>(highest));
    }
    for (auto& [number, value] : byNumber) {
        if (number > count) break;
        if (!value.empty()) out->push_back(Item{number, std::move(value)});
    }
    return true;
}

// A name joined to the game folder without a separator must bring its own
// leading '\' and stay beneath the folder after it.
bool IsRootedConfined(const std::string& name, std::string* why) {
    if (name.empty() || (name[0] != '\\' && name[0] != '/')) {
        *why = "no leading separator";
        return false;
    }
    return klpatch::IsConfinedName(std::string_view(name).substr(1), why);
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string Slashed(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

}  // namespace

// ---- Patch_Version ---------------------------------------------------------

void Patch_Version::Set(const std::string& value) {
    text = value;
    size_t first = value.find('.');
    size_t last = value.rfind('.');
    if (first == std::string::npos || first == last) return;
    int32_t a = SignedOf(value.substr(0, first));
    int32_t b = SignedOf(value.substr(first + 1, last - first - 1));
    int32_t c = SignedOf(value.substr(last + 1));
    if (a < 0 || a >= 100 || b < 0 || b >= 100 || c < 0 || c > 999) return;
    packed = static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c);
}

int Patch_Version::Compare(const Patch_Version& a, const Patch_Version& b) {
    if (a == b) return 0;
    return a.packed < b.packed ? 1 : -1;
}

// ---- CDroBase --------------------------------------------------------------

void CDroBase::ClearList() {
    items.clear();
    patchEntries.clear();
    rollbackCommands.clear();
    purpose = kPatch;
}

bool CDroBase::LoadList(const std::string& path) {
    loadError.clear();
    auto refuse = [this](std::string why) {
        loadError = std::move(why);
        return false;
    };
    // A list is text: zeros (a file cut short and filled up, a compressed
    // answer) would hide the sections after them, and the list would read as
    // one with nothing to patch.
    klpatch::LineReader text;
    if (text.Open(path) && text.HoldsZeroByte()) return refuse("it holds a zero byte, so it is no text");
    std::string version = Read("HEADER", "VERSION", "", path);
    if (version.empty()) return refuse("no [HEADER] VERSION: the file is missing or no patch list");
    listVersion = Patch_Version(version);
    directory = Read("HEADER", "DIRECTORY", "TEMP", path);
    if (directory.empty()) return refuse("[HEADER] DIRECTORY is empty");
    std::string why;
    // The folder takes every download: one reaching outside refuses the list.
    if (!klpatch::IsConfinedName(directory, &why)) {
        klpatch::RecordPatchRefusal(2, "DIRECTORY %s refused: %s", directory.c_str(), why.c_str());
        return refuse("[HEADER] DIRECTORY " + directory + " refused: " + why);
    }
    std::string purposeText = Read("HEADER", "PURPOSE", "", path);
    if (purposeText == "PATCH") purpose = kPatch;
    else if (purposeText == "ROLLBACK") purpose = kRollback;
    else return refuse("[HEADER] PURPOSE=" + purposeText + " is neither PATCH nor ROLLBACK");

    std::vector<Item> lines;
    items.clear();
    if (!ReadItems("DRO_ITEMS", path, &lines, &why)) return refuse(why);
    for (const Item& line : lines) {
        auto cols = SplitTabs(line.line);
        DroItem item;
        item.name = Column(cols, 0).substr(0, 99);
        if (!IsRootedConfined(item.name, &why)) {
            klpatch::RecordPatchRefusal(2, "DRO_ITEMS item%lld dropped (%s): %s",
                                        static_cast<long long>(line.number), why.c_str(), item.name.c_str());
            continue;
        }
        item.checksum = SignedOf(Column(cols, 1));
        item.size = UnsignedOf(Column(cols, 2));
        item.archiveSize = UnsignedOf(Column(cols, 3));
        item.date = Column(cols, 4).substr(0, 15);
        item.version = Patch_Version(Column(cols, 5));
        item.status = SignedOf(Column(cols, 6));
        std::string name = item.name;
        items[name] = std::move(item);
    }

    patchEntries.clear();
    if (!ReadItems("LIST_PATCH", path, &lines, &why)) return refuse(why);
    for (const Item& line : lines) {
        auto cols = SplitTabs(line.line);
        DroPatchEntry entry;
        entry.fileName = Column(cols, 0);
        if (!klpatch::IsConfinedName(entry.fileName, &why)) {
            klpatch::RecordPatchRefusal(2, "LIST_PATCH item%lld dropped (%s): %s",
                                        static_cast<long long>(line.number), why.c_str(), entry.fileName.c_str());
            continue;
        }
        entry.type = SignedOf(Column(cols, 1));
        entry.checksum = UnsignedOf(Column(cols, 2));
        entry.size = UnsignedOf(Column(cols, 3));
        // "<any>_<version>.<ext>": without both marks the version stays unparsed.
        size_t under = entry.fileName.rfind('_');
        size_t dot = entry.fileName.rfind('.');
        if (under != std::string::npos && dot != std::string::npos && dot > under)
            entry.version = Patch_Version(entry.fileName.substr(under + 1, dot - under - 1));
        patchEntries.push_back(std::move(entry));
    }

    rollbackCommands.clear();
    if (!ReadItems("ROLLBACK_COMMAND", path, &lines, &why)) {
        // Only a restore applies these commands. A PATCH list never reads
        // them, and its section's count (0 or less loads, by the format)
        // cannot hide anything it would apply.
        if (purpose == kRollback) return refuse(why);
        klpatch::LogPatchWarning("%s; a PATCH list does not use the section", why.c_str());
        lines.clear();
    }
    for (const Item& line : lines) {
        auto cols = SplitTabs(line.line);
        DroRollbackCommand cmd;
        cmd.name = Column(cols, 0);
        cmd.archiveName = Column(cols, 1);
        cmd.type = SignedOf(Column(cols, 2));
        bool ok = IsRootedConfined(cmd.name, &why);
        if (ok && cmd.type == 2) ok = klpatch::IsConfinedName(cmd.archiveName, &why);
        if (!ok) {
            klpatch::RecordPatchRefusal(2, "ROLLBACK_COMMAND item%lld dropped (%s): %s",
                                        static_cast<long long>(line.number), why.c_str(), cmd.name.c_str());
            continue;
        }
        rollbackCommands.push_back(std::move(cmd));
    }
    return true;
}

// ---- CDroPatchInfo ---------------------------------------------------------

void CDroPatchInfo::SetValue(int kind, int value) {
    if (kind == 0) defaultFlags = value;
    else if (kind == 1) checkMethod = value;
}

void CDroPatchInfo::SetText(char* text) {
    if (!text) return;
    for (char* p = text; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    std::string t = text;
    if (t == "CRC32") checkMethod = 1;
    else if (t == "CHECKSUM") checkMethod = 0;
    else installed = Patch_Version(t);
}

void CDroPatchInfo::SetCheckRule(const std::string& name, int flags) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "default") defaultFlags = flags;
    else rules_[name] = flags;
}

int CDroPatchInfo::Load(const std::string& path) {
    mismatches_.clear();
    ClearList();
    listPath_ = path;
    if (!LoadList(path)) {
        klpatch::RecordPatchCode(2);
        return 2;
    }
    static const Patch_Version kFirst("1.0.0");
    std::string ext;
    size_t dot = path.rfind('.');
    if (dot != std::string::npos) ext = Upper(path.substr(dot));
    if (!installed.IsParsed() || (installed.packed < kFirst.packed && ext == ".DRO")) return 3;
    return 0;
}

int CDroPatchInfo::GetCheckFlags(const std::string& path) const {
    auto it = rules_.find(path);
    if (it != rules_.end() && (it->second & 4)) return it->second;
    size_t dot = path.rfind('.');
    if (dot != std::string::npos) {
        std::string ext = path.substr(dot + 1);
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        it = rules_.find(ext);
        if (it != rules_.end() && (it->second & 4)) return it->second;
    }
    return defaultFlags;
}

plat::confined::Folder CDroPatchInfo::Game() const {
    return plat::confined::Folder::Open(klpatch::ToLocalPath(localRoot_));
}

uint32_t CDroPatchInfo::GameFileSum(const std::string& name) const {
    uLong crc = crc32(0L, Z_NULL, 0);
    uint32_t sum = 0;
    plat::File file = Game().OpenFile(name, plat::rawfile::kRead, plat::rawfile::kOpenExisting);
    if (file.IsOpen()) {
        std::unique_ptr<char[]> buffer(new char[65536]);
        size_t got = 0;
        while (file.Read(buffer.get(), 65536, &got) && got > 0) {
            crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.get()), static_cast<uInt>(got));
            for (size_t i = 0; i < got; ++i) sum += static_cast<unsigned char>(buffer[i]);
        }
    }
    if (checkMethod == 1) return static_cast<uint32_t>(crc);
    return checkMethod == 0 ? sum : 0;
}

bool CDroPatchInfo::CheckFile(DroItem* item) const {
    std::string path = localRoot_ + item->name;
    int flags = GetCheckFlags(path);
    if (flags == 0) return false;
    // The name carries its own leading separator; beneath the game folder
    // it is read without it, and a link on the way counts as missing.
    const std::string name = item->name.substr(1);
    const std::optional<plat::confined::EntryInfo> st = Game().Stat(name);
    if (!st || !st->isFile) {
        item->status = 1;
        return true;
    }
    if ((flags & 1) && item->size != 0 && item->size != static_cast<uint32_t>(st->size)) {
        item->status = 2;
        return true;
    }
    if ((flags & 2) && item->date != kAnyDate) {
        struct tm tmv {};
        time_t t = static_cast<time_t>(st->writeTime / 1000000000LL);
        gmtime_r(&t, &tmv);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
                      tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
        if (item->date != buf) {
            item->status = 3;
            return true;
        }
    }
    if (flags & 4) {
        if (GameFileSum(name) != static_cast<uint32_t>(item->checksum)) {
            item->status = 4;
            return true;
        }
    }
    item->status = 0;
    return false;
}

int CDroPatchInfo::BuildDownloadList(int mode) {
    if (!list_) return 0;
    if (purpose == kPatch) {
        if (mode == 1) BuildPatchItems();
        else if (mode == 2) BuildRestoreItems();
    } else if (purpose == kRollback) {
        BuildRollbackItems();
    }
    return 0;
}

std::string CDroPatchInfo::JoinFolder(const std::string& name) const {
    if (directory.empty()) return localRoot_ + "\\" + name;
    return localRoot_ + "\\" + directory + "\\" + name;
}

void CDroPatchInfo::BuildPatchItems() {
    for (const auto& entry : patchEntries) {
        if (Patch_Version::Compare(installed, entry.version) != 1 || entry.type != 4) continue;
        auto item = std::make_unique<klpatch::CBDownloadFileInfo>();
        item->kind = 1;
        item->localPath = JoinFolder(entry.fileName);
        item->url = remoteBase_ + "/" + entry.fileName;
        item->size = static_cast<int32_t>(entry.size);
        auto apply = std::make_unique<klpatch::CPelqApplyInfo>();
        apply->kind = klpatch::kApplyExtractPatch;
        apply->sourcePath = item->localPath;
        apply->targetFolder = localRoot_;
        // Kept so the archive can be checked before it is applied.
        apply->checksum = static_cast<int32_t>(entry.checksum);
        item->apply = std::move(apply);
        list_->Add(std::move(item));
    }
}

void CDroPatchInfo::BuildRestoreItems() {
    for (auto& [name, dro] : items) {
        if (!CheckFile(&dro)) continue;
        auto item = std::make_unique<klpatch::CBDownloadFileInfo>();
        item->kind = 1;
        item->localPath = directory.empty() ? localRoot_ + "\\" + name + ".zip"
                                            : localRoot_ + "\\" + directory + name + ".zip";
        item->url = remoteBase_ + Slashed("/original" + name + ".zip");
        item->size = static_cast<int32_t>(dro.archiveSize);
        auto apply = std::make_unique<klpatch::CPelqApplyInfo>();
        apply->kind = klpatch::kApplyExtractPatch;
        apply->sourcePath = item->localPath;
        apply->targetFolder = localRoot_;
        item->apply = std::move(apply);
        list_->Add(std::move(item));
    }
}

void CDroPatchInfo::BuildRollbackItems() {
    int64_t d = ((static_cast<int64_t>(listVersion.major()) - installed.major()) * 100 +
                 (static_cast<int64_t>(listVersion.minor()) - installed.minor())) * 1000 +
                (static_cast<int64_t>(listVersion.build()) - installed.build());
    if (d > 2) {
        BuildPatchItems();
        return;
    }
    if (d != 1) return;
    for (const auto& cmd : rollbackCommands) {
        auto item = std::make_unique<klpatch::CBDownloadFileInfo>();
        auto apply = std::make_unique<klpatch::CPelqApplyInfo>();
        if (cmd.type == 1) {
            item->kind = 2;
            item->localPath = localRoot_ + cmd.name;
            apply->kind = klpatch::kApplyDelete;
            apply->sourcePath = item->localPath;
        } else if (cmd.type == 2) {
            item->localPath = JoinFolder(cmd.archiveName);
            const std::string inGame = directory.empty() ? cmd.archiveName : directory + "\\" + cmd.archiveName;
            const auto present = Game().Stat(inGame);
            item->kind = (present && present->isFile) || list_->HoldsLocalPath(item->localPath) ? 2 : 1;
            item->url = remoteBase_ + "/" + cmd.archiveName;
            apply->kind = klpatch::kApplyExtractMember;
            apply->targetFolder = localRoot_;
            apply->packagePath = item->localPath;
            apply->sourcePath = Slashed(cmd.name);
        } else {
            continue;
        }
        item->apply = std::move(apply);
        list_->Add(std::move(item));
    }
}

void CDroPatchInfo::DeleteListFile() {
    if (!listPath_.empty()) klpatch::ForceDeleteFile(listPath_);
}

int CDroPatchInfo::Verify() {
    if (rules_.empty()) return 0;
    mismatches_.clear();
    for (auto& [name, item] : items)
        if (CheckFile(&item)) mismatches_.push_back(&item);
    if (mismatches_.empty()) return 0;
    klpatch::RecordPatchCode(500);
    return 500;
}

void CDroPatchInfo::DeletePatchFiles() {
    // Beneath the game folder only; a link is removed, never its target.
    const plat::confined::Folder game = Game();
    if (!game) return;
    for (const auto& entry : patchEntries)
        if (entry.type != 4) game.Remove(entry.fileName);
}

void CDroPatchInfo::GetMismatch(int index, std::string* name, int* result, std::string* version) const {
    if (index < 0 || index >= GetMismatchCount()) {
        name->clear();
        version->clear();
        *result = -1;
        return;
    }
    const DroItem* item = mismatches_[static_cast<size_t>(index)];
    *name = item->name;
    *version = item->version.text;
    *result = 0;
}

uint32_t GetFileCrc32(const std::string& path) {
    // Large reads: per-call costs, not the CRC, dominate small ones (the
    // Windows build read 4096 bytes at a time).
    constexpr size_t kBlock = 1 << 20;
    uLong crc = crc32(0L, Z_NULL, 0);
    plat::File file = plat::File::Open(path, plat::rawfile::kRead, plat::rawfile::kOpenExisting);
    if (!file) return static_cast<uint32_t>(crc);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBlock]);
    size_t got = 0;
    while (file.Read(buffer.get(), kBlock, &got) && got > 0) crc = crc32(crc, buffer.get(), static_cast<uInt>(got));
    return static_cast<uint32_t>(crc);
}

}  // namespace wendway
