#include "UpdateList.h"

#include "DivuvezCodes.h"
#include "DivuvezOptions.h"
#include "drovan/xml/CKLXMLWrapper.h"
#include "plat/confined.h"
#include "plat/paths.h"

namespace divuvez {

namespace {

// Attribute texts live in 260-byte buffers, the two flags in 8-byte ones.
constexpr size_t kTextBuffer = kMaxPathLength + 1;
constexpr size_t kFlagBuffer = 8;

enum class Attr { kAbsent, kPresent, kTooLong };

Attr ReadAttribute(const CKLXMLWrapper& xml, const char* name, size_t bufferSize, std::string* out) {
    std::optional<std::string> value = xml.Current().Attribute(name);
    if (!value) return Attr::kAbsent;
    if (value->size() + 1 > bufferSize) return Attr::kTooLong;
    *out = *value;
    return Attr::kPresent;
}

bool IsFlagTrue(const CKLXMLWrapper& xml, const char* name) {
    std::string value;
    return ReadAttribute(xml, name, kFlagBuffer, &value) == Attr::kPresent && value == "true";
}

void ReplaceFirst(std::string* text, std::string_view what, std::string_view with) {
    const size_t at = text->find(what);
    if (at != std::string::npos) text->replace(at, what.size(), with);
}

// `text` with `base` as its leading folder: the rest after the separator.
std::optional<std::string> Below(std::string_view text, std::string_view base) {
    if (base.empty() || text.substr(0, base.size()) != base) return std::nullopt;
    std::string_view rest = text.substr(base.size());
    if (rest.empty()) return std::string();
    if (rest[0] != '/' && rest[0] != '\\') return std::nullopt;
    return std::string(rest.substr(1));
}

}  // namespace

bool IsPlainFileName(std::string_view name) {
    std::vector<std::string> parts;
    bool isFolder = false;
    if (plat::confined::SplitName(name, &parts, &isFolder) != plat::confined::NameError::kNone) return false;
    return parts.size() == 1 && !isFolder && parts[0] == name;
}

uint32_t ReadUpdateList(std::string_view text, UpdateList* list) {
    list->files.clear();
    CKLXMLWrapper xml;
    const std::string zeroEnded(text.substr(0, std::min(text.size(), kMaxUpdateListBytes)));
    if (!xml.LoadText(zeroEnded.c_str())) return kListParse;
    xml.Rewind();
    if (!xml.EnterChild("update", 0)) return kListContent;
    for (int i = 0; xml.EnterChild("file", i); ++i) {
        UpdateListFile file;
        if (ReadAttribute(xml, "name", kTextBuffer, &file.name) != Attr::kPresent || !IsPlainFileName(file.name)) {
            return kListContent;
        }
        switch (ReadAttribute(xml, "folder", kTextBuffer, &file.folder)) {
            case Attr::kAbsent: file.folder = kProgramFolderVariable; break;
            case Attr::kTooLong: return kListContent;
            case Attr::kPresent: break;
        }
        std::string version;
        switch (ReadAttribute(xml, "version", kTextBuffer, &version)) {
            case Attr::kAbsent: break;
            case Attr::kTooLong: return kListContent;
            case Attr::kPresent: file.version = version; break;
        }
        file.self = IsFlagTrue(xml, "self");
        file.registerIt = IsFlagTrue(xml, "register");
        list->files.push_back(std::move(file));
        xml.LeaveChild();
    }
    return kDone;
}

std::optional<FolderPlace> PlaceFolder(std::string_view folder, std::string_view programDir,
                                       std::string_view systemDir) {
    std::string expanded(folder);
    ReplaceFirst(&expanded, kProgramFolderVariable, programDir);
    ReplaceFirst(&expanded, kSystemFolderVariable, systemDir);

    FolderPlace place;
    std::optional<std::string> rest = Below(expanded, programDir);
    if (rest) {
        place.base = FolderPlace::Base::kProgram;
    } else {
        const plat::SpecialFolder system[] = {plat::SpecialFolder::kSystem};
        std::optional<plat::confined::Anchored> anchored = plat::confined::AnchorWindowsPath(expanded, system);
        if (!anchored) return std::nullopt;
        place.base = FolderPlace::Base::kSystem;
        rest = anchored->rest;
    }
    if (rest->empty()) return place;
    std::vector<std::string> parts;
    if (plat::confined::SplitName(*rest, &parts) != plat::confined::NameError::kNone) return std::nullopt;
    for (const std::string& part : parts) {
        if (!place.rest.empty()) place.rest += '/';
        place.rest += part;
    }
    return place;
}

}  // namespace divuvez
