#include "ozzopatch/QivReader.h"

#include <cstring>

#include "klpatch/LineReader.h"
#include "klpatch/QivList.h"
#include "plat/paths.h"

namespace ozzo {

namespace {

constexpr int kHeaderKeyLimit = 6;

}  // namespace

// ---- TokenLine ----------------------------------------------------------------

void TokenLine::SetLine(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && text[b] == '\r') ++b;
    while (e > b && text[e - 1] == '\r') --e;
    line_.assign(text.substr(b, e - b));
    // The line's text ends at a NUL, as it did in the reading buffer.
    size_t nul = line_.find('\0');
    if (nul != std::string::npos) line_.resize(nul);
    pos_ = 0;
}

bool TokenLine::IsSeparator(char c, bool blankSeparates) {
    return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ',' || (blankSeparates && c == ' ');
}

bool TokenLine::NextToken(std::string* out, bool blankSeparates) {
    size_t cut = 0;
    while (cut < line_.size() && line_[cut] == ' ') ++cut;
    line_.erase(0, cut);
    cut = 0;
    while (cut < line_.size() && line_[cut] == '\t') ++cut;
    line_.erase(0, cut);
    if (pos_ >= line_.size()) return false;
    size_t p = pos_;
    while (p < line_.size() && !IsSeparator(line_[p], blankSeparates)) ++p;
    if (p >= line_.size()) return false;
    out->assign(line_, pos_, p - pos_);
    while (p < line_.size() && (IsSeparator(line_[p], true))) ++p;
    pos_ = p;
    return true;
}

// ---- CQivReader ---------------------------------------------------------------

int CQivReader::Load(const std::string& path) {
    loadError_.clear();
    klpatch::LineReader reader;
    if (!reader.Open(plat::ResolvePath(path).string())) {  // the program's own copy of the list: host
        loadError_ = "the file cannot be opened";
        return 0;
    }
    std::string line;
    while (reader.Next(&line)) ParseLine(line);
    if (reader.HoldsZeroByte()) {
        loadError_ = "it holds a zero byte, so it is no text";
    } else if (!recognised_) {
        loadError_ = "it has no header key and no folder line";
    }
    return loadError_.empty() ? 1 : 0;
}

void CQivReader::LoadText(std::string_view text) {
    klpatch::LineReader reader;
    reader.SetText(std::string(text));
    std::string line;
    while (reader.Next(&line)) ParseLine(line);
}

const QivFolder* CQivReader::GetFolder(size_t index) const {
    return index < fullFolders.size() ? &fullFolders[index] : nullptr;
}

size_t CQivReader::EntryCount() const {
    size_t n = 0;
    for (const QivFolder& f : fullFolders) n += f.entries.size();
    return n;
}

void CQivReader::Clear() {
    fullFolders.clear();
    nameFolders.clear();
    prjName.clear();
    downloadUrl.clear();
    pubDate = 0;
    tChecksum = tZipSize = tFileNo = 0;
    daylightSaving = 0;
    section = headerKeys = lineCount = 0;
    folderSeen_ = false;
    recognised_ = false;
    loadError_.clear();
    current_ = nullptr;
    lastDate_.clear();
    lastStamp_ = 0;
}

void CQivReader::ParseLine(std::string_view line) {
    ++lineCount;
    tokens_.SetLine(line);
    std::string first;
    if (!tokens_.NextToken(&first, true) || first.empty()) return;
    tokens_.Rewind();
    switch (first[0]) {
    case '[':
        if (section < 3) ++section;
        // Entries of the new section need a folder of their own.
        current_ = nullptr;
        return;
    case '/':
        ParseFolder(false);
        return;
    case '<':
        ParseFolder(true);
        return;
    case '!':
        return;
    default:
        if (headerKeys < kHeaderKeyLimit && !folderSeen_)
            ParseHeader();
        else
            ParseEntry();
    }
}

void CQivReader::ParseHeader() {
    std::string key, value;
    if (!tokens_.NextToken(&key, true)) return;
    ToLowerInPlace(&key);
    const bool has = tokens_.NextToken(&value, true);
    if (key == "prjname") {
        if (has) prjName = value;
    } else if (key == "pubdate") {
        int64_t stamp = 0;
        if (has && klpatch::ParseQivDate(value, &stamp)) pubDate = static_cast<TimeValue>(stamp);
    } else if (key == "tchksum") {
        tChecksum = has ? ParseNumber32(value) : 0;
    } else if (key == "tfileno") {
        tFileNo = has ? ParseNumber32(value) : 0;
    } else if (key == "tzipsize") {
        tZipSize = has ? ParseNumber32(value) : 0;
    } else if (key == "daylightsaving") {
        daylightSaving = has ? static_cast<int32_t>(ParseNumber32(value)) : 0;
    } else if (key == "downloadurl") {
        if (has) {
            TrimLeft(&value, '"');
            TrimRight(&value, '"');
            downloadUrl = value;
        } else {
            downloadUrl.clear();
        }
    } else {
        return;  // unknown keys do not count
    }
    ++headerKeys;
    recognised_ = true;
}

void CQivReader::ParseFolder(bool macro) {
    folderSeen_ = true;
    std::string text;
    if (!tokens_.NextToken(&text, false)) return;
    if (macro) {
        static const struct {
            const char* word;
            size_t width;
            plat::SpecialFolder folder;
        } kMacros[] = {
            {"WINDOWS", 9, plat::SpecialFolder::kWindows},
            {"SYSTEM", 8, plat::SpecialFolder::kSystem},
            {"TEMP", 6, plat::SpecialFolder::kTemp},
        };
        bool found = false;
        for (const auto& m : kMacros) {
            if (text.compare(1, std::strlen(m.word), m.word) != 0) continue;
            std::string windows = plat::WindowsFolderName(m.folder);
            TrimRight(&windows, '\\');
            const std::string rest = text.size() > m.width ? text.substr(m.width) : std::string();
            text = windows + rest;
            recognised_ = recognised_ || klpatch::CouldNameFolder(rest);
            found = true;
            break;
        }
        if (!found) return;  // another word: no folder, the current one stays
    } else {
        recognised_ = recognised_ || klpatch::CouldNameFolder(text);
    }
    ReplaceChar(&text, '/', '\\');
    if (text.size() > kMaxQivName) {
        current_ = nullptr;  // its entries have nowhere to go
        return;
    }
    QivFolder folder;
    folder.text = std::move(text);
    folder.macro = macro;
    auto& list = (section == 0 || section == 2) ? fullFolders : nameFolders;
    list.push_back(std::move(folder));
    current_ = &list.back();
}

void CQivReader::ParseEntry() {
    if (!current_) return;
    QivEntry entry;
    if (!tokens_.NextToken(&entry.name, false)) return;
    if (entry.name.size() > kMaxQivName) return;
    if (section == 1 || section == 3) {
        current_->entries.push_back(std::move(entry));
        return;
    }
    std::string field;
    auto number = [&]() -> uint32_t {
        field.clear();
        return tokens_.NextToken(&field, true) ? ParseNumber32(field) : 0;
    };
    entry.digest = number();
    entry.size = number();
    entry.archiveSize = number();
    field.clear();
    tokens_.NextToken(&field, true);
    // Lists give most files one date: the local-time conversion, the costly
    // part of a line, runs once per distinct date text.
    if (field.empty()) return;
    if (field != lastDate_) {
        int64_t stamp = 0;
        klpatch::ParseQivDate(field, &stamp);
        lastDate_ = field;
        lastStamp_ = static_cast<TimeValue>(stamp);
    }
    entry.time = lastStamp_;
    current_->entries.push_back(std::move(entry));
}

}  // namespace ozzo
