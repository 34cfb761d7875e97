#include "klpatch/DroList.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "klpatch/LineReader.h"
#include "klpatch/PatchCommon.h"

namespace klpatch {

// ---- LineTokenizer ---------------------------------------------------------

void LineTokenizer::SetLine(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && text[b] == '\r') ++b;
    while (e > b && text[e - 1] == '\r') --e;
    line_ = text.substr(b, e - b);
    pos_ = 0;
}

bool LineTokenizer::NextToken(std::string* out, bool spacesSeparate) {
    size_t cut = 0;
    while (cut < line_.size() && line_[cut] == ' ') ++cut;
    size_t tabs = cut;
    while (tabs < line_.size() && line_[tabs] == '\t') ++tabs;
    if (tabs > 0) line_.erase(0, tabs);
    if (pos_ < 0 || static_cast<size_t>(pos_) >= line_.size()) return false;
    auto separates = [&](char c) {
        return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ',' || (spacesSeparate && c == ' ');
    };
    size_t p = static_cast<size_t>(pos_);
    size_t start = p;
    while (p < line_.size() && !separates(line_[p])) ++p;
    *out = line_.substr(start, p - start);
    while (p < line_.size()) {
        char c = line_[p];
        if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',')
            ++p;
        else
            break;
    }
    pos_ = static_cast<int32_t>(p);
    return true;
}

// ---- Patch_Version ---------------------------------------------------------

namespace {
long DecimalOf(const std::string& s) {
    // Leading digits (with an optional sign), 0 when none; clamped so that
    // huge texts cannot overflow.
    errno = 0;
    long v = std::strtol(s.c_str(), nullptr, 10);
    return v;
}
}  // namespace

void Patch_Version::Set(const std::string& value) {
    text = value;
    size_t first = value.find('.');
    size_t last = value.rfind('.');
    long a, b, c;
    if (first == std::string::npos) {
        a = b = c = DecimalOf(value);
    } else {
        a = DecimalOf(value.substr(0, first));
        b = DecimalOf(first == last ? std::string() : value.substr(first + 1, last - first - 1));
        c = DecimalOf(value.substr(last + 1));
    }
    if (a < 0 || a > 99 || b < 0 || b > 99 || c < 0 || c > 999) return;
    major = static_cast<uint8_t>(a);
    minor = static_cast<uint8_t>(b);
    build = static_cast<uint16_t>(c);
}

namespace {
// One run of decimal digits (no sign, no blank) at the front of text,
// taken off it; false when there is none or it does not fit an int.
bool TakeDigits(std::string_view* text, int* value) {
    size_t n = 0;
    while (n < text->size() && (*text)[n] >= '0' && (*text)[n] <= '9') ++n;
    if (n == 0) return false;
    auto [end, ec] = std::from_chars(text->data(), text->data() + n, *value);
    if (ec != std::errc() || end != text->data() + n) return false;
    text->remove_prefix(n);
    return true;
}

bool TakeText(std::string_view* text, std::string_view expected) {
    if (!text->starts_with(expected)) return false;
    text->remove_prefix(expected.size());
    return true;
}
}  // namespace

bool Patch_Version::FromZipName(const std::string& name) {
    // Exactly "patch_" digits "." digits "." digits ".zip": the name becomes
    // a local file name and part of a download address, so the blanks and
    // signs a scanf-style reading lets through are refused.
    std::string_view rest(name);
    int a = -1, b = -1, c = -1;
    if (!TakeText(&rest, "patch_") || !TakeDigits(&rest, &a) || !TakeText(&rest, ".") || !TakeDigits(&rest, &b) ||
        !TakeText(&rest, ".") || !TakeDigits(&rest, &c) || !TakeText(&rest, ".zip") || !rest.empty()) {
        return false;
    }
    if (a > 99 || b > 99 || c > 999) return false;
    major = static_cast<uint8_t>(a);
    minor = static_cast<uint8_t>(b);
    build = static_cast<uint16_t>(c);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d.%d.%d", a, b, c);
    text = buf;
    return true;
}

int Patch_Version::Compare(const Patch_Version& installed, const Patch_Version& listed) {
    if (installed == listed) return 0;
    if (installed.major < listed.major) return 1;
    if (installed.major == listed.major) {
        if (installed.minor < listed.minor) return 1;
        if (installed.minor == listed.minor && installed.build < listed.build) return 1;
    }
    return -1;
}

// ---- CDroBase --------------------------------------------------------------

namespace {
constexpr size_t kMaxField = 259;  // room of the name buffers of the Windows build
}

void CDroBase::Clear() {
    patchItems.clear();
    rollbackCommands.clear();
    headerKeyCount = 0;
    lineCount = 0;
    section = kNone;
    purpose = kPatch;
}

int CDroBase::LoadFile(const std::string& path) {
    LineReader reader;
    if (!reader.Open(path)) {
        ShowPatchNotice("DRO File Open Error", "Error!");
        return 0;
    }
    std::string line;
    while (reader.Next(&line)) {
        if (!ParseLine(line)) {
            ShowPatchNotice("Line Parsing Error", "Error!");
            return 0;
        }
    }
    // A body without a single header key (empty, comments, a compressed
    // answer) would otherwise read as a list of nothing to patch.
    if (headerKeyCount == 0 || reader.HoldsZeroByte()) {
        RecordPatchRefusal(2, "DRO LIST %s IS NO PATCH LIST: %s", path.c_str(),
                           headerKeyCount == 0 ? "it has no header key" : "it holds a zero byte, so it is no text");
        return 0;
    }
    return 1;
}

bool CDroBase::ParseLine(const std::string& text) {
    ++lineCount;
    tokenizer.SetLine(text);
    std::string first;
    tokenizer.NextToken(&first, true);
    if (first.empty()) return true;
    tokenizer.SetPosition(0);
    char c = tokenizer.line().empty() ? '\0' : tokenizer.line()[0];
    switch (c) {
    case '[': return ParseSection(first);
    case '!': return true;
    case '/': {
        std::string folder;
        tokenizer.NextToken(&folder, false);
        folderText = folder;
        return true;
    }
    default: return headerKeyCount < 3 ? ParseHeaderKey() : ParseItem();
    }
}

bool CDroBase::ParseSection(const std::string& token) {
    std::string upper = ToUpper(token);
    if (upper == "[HEADER]") section = kHeader;
    else if (upper == "[LIST_PATCH]") section = kListPatch;
    else if (upper == "[ROLLBACK_COMMAND]") section = kRollback;
    else return false;
    return true;
}

bool CDroBase::ParseHeaderKey() {
    std::string key, value;
    tokenizer.NextToken(&key, true);
    tokenizer.NextToken(&value, true);
    key = ToUpper(key);
    if (key == "VERSION") {
        version.Set(value);
        ++headerKeyCount;
        return true;
    }
    if (key == "DIRECTORY") {
        ++headerKeyCount;
        // The directory is joined under the game folder: it must stay there.
        std::string why;
        if (!value.empty() && !IsConfinedName(value, &why)) {
            RecordPatchRefusal(2, "DIRECTORY %s refused: %s", value.c_str(), why.c_str());
            return false;
        }
        directory = value;
        return true;
    }
    if (key == "PURPOSE") {
        ++headerKeyCount;
        if (value == "PATCH") purpose = kPatch;
        else if (value == "ROLLBACK") purpose = kRollbackPurpose;
        else return false;
        return true;
    }
    return false;
}

bool CDroBase::ParseItem() {
    if (section == kListPatch) {
        std::string name, type;
        tokenizer.NextToken(&name, false);
        tokenizer.NextToken(&type, true);
        if (name.size() > kMaxField) return false;
        auto item = std::make_unique<DroPatchItem>();
        if (!item->version.FromZipName(name)) {
            ShowPatchNotice("Invalid Zip File Name : " + name, "Zip Name Error!");
            return false;
        }
        // The name is joined under the download folder and the game folder
        // as the other names of the list are: it must stay beneath them.
        std::string why;
        if (!IsConfinedName(name, &why)) {
            RecordPatchRefusal(2, "PATCH %s refused: %s", name.c_str(), why.c_str());
            return false;
        }
        item->archiveName = name;
        item->type = static_cast<int32_t>(std::atoi(type.c_str()));
        if (item->type != 1 && item->type != 4 && item->type != 8) return false;
        patchItems.push_back(std::move(item));
        return true;
    }
    if (section == kRollback) {
        std::string first, second, type;
        tokenizer.NextToken(&first, false);
        tokenizer.NextToken(&second, true);
        tokenizer.NextToken(&type, true);
        if (first.size() > kMaxField || second.size() > kMaxField) return false;
        int t = std::atoi(type.c_str());
        if (purpose != kRollbackPurpose || (t != 1 && t != 2)) return false;
        // Type 1 names a file under the game folder ("\bin\x.dll"); type 2 an
        // archive there and a member of it. Anything reaching out is dropped.
        std::string why;
        std::string rel = first;
        bool ok = true;
        if (t == 1) {
            // Joined to the game folder as it is: without its leading
            // separator it would name a sibling of the folder.
            if (rel.empty() || (rel[0] != '\\' && rel[0] != '/')) {
                ok = false;
                why = "no leading separator";
            } else {
                rel.erase(0, 1);
            }
        }
        if (ok) ok = IsConfinedName(rel, &why);
        if (ok && t == 2) {
            size_t cut = second.find_last_of("/\\");
            std::string bare = cut == std::string::npos ? second : second.substr(cut + 1);
            ok = IsConfinedName(bare, &why);
            if (!ok) why = "member: " + why;
        }
        if (!ok) {
            RecordPatchRefusal(2, "ROLLBACK LINE %d DROPPED (%s): %s", lineCount, why.c_str(), first.c_str());
            return true;
        }
        auto cmd = std::make_unique<DroRollbackCommand>();
        cmd->firstText = first;
        cmd->secondText = second;
        cmd->type = t;
        rollbackCommands.push_back(std::move(cmd));
        return true;
    }
    return false;
}

}  // namespace klpatch
