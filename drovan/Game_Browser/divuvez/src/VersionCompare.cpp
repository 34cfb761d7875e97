#include "VersionCompare.h"

#include <string>

#include "drovan/xml/CKLXMLWrapper.h"
#include "plat/version.h"

namespace divuvez {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::optional<FourPartVersion> VersionOfCurrentElement(CKLXMLWrapper& xml) {
    if (!xml.EnterChild("version", 0)) return std::nullopt;
    char text[CKLXMLWrapper::kElementTextSize];
    if (!xml.GetElementText(text)) return std::nullopt;
    return ParseFourPartVersion(text);
}

}  // namespace

std::optional<FourPartVersion> ParseFourPartVersion(std::string_view text) {
    FourPartVersion version;
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        while (at < text.size() && IsBlank(text[at])) ++at;
        if (part > 0) {
            if (at >= text.size() || (text[at] != '.' && text[at] != ',')) return std::nullopt;
            ++at;
            while (at < text.size() && IsBlank(text[at])) ++at;
        }
        uint64_t value = 0;
        size_t digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + static_cast<uint64_t>(text[at] - '0');
            if (value > UINT32_MAX) return std::nullopt;
            ++at;
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        version.parts[part] = static_cast<uint32_t>(value);
    }
    while (at < text.size() && IsBlank(text[at])) ++at;
    if (at != text.size()) return std::nullopt;
    return version;
}

int ComparePartVersions(const FourPartVersion& installed, const FourPartVersion& listed) {
    for (int i = 0; i < 4; ++i) {
        if (installed.parts[i] > listed.parts[i]) return kVersionHigher;
        if (installed.parts[i] < listed.parts[i]) return kVersionLower;
    }
    return kVersionEqual;
}

std::optional<FourPartVersion> XmlVersionFromText(std::string_view xmlText) {
    CKLXMLWrapper xml;
    const std::string text(xmlText);
    if (!xml.LoadText(text.c_str())) return std::nullopt;
    return VersionOfCurrentElement(xml);
}

std::optional<FourPartVersion> StampedVersion(const std::filesystem::path& path) {
    const std::optional<plat::FileVersion> stamp = plat::ReadFileVersion(path.string());
    if (!stamp) return std::nullopt;
    FourPartVersion version;
    for (int i = 0; i < 4; ++i) version.parts[i] = stamp->parts[i];
    return version;
}

int CompareInstalledVersion(const std::filesystem::path& path, std::string_view listed) {
    // Programs here carry no extension, so a name without "." is read for its
    // stamp like any other non-XML file.
    const std::string name = path.filename().string();
    const size_t dot = name.rfind('.');
    std::optional<FourPartVersion> installed;
    if (dot != std::string::npos && name.substr(dot + 1) == "xml") {
        CKLXMLWrapper xml;
        if (xml.LoadFile(path.string().c_str())) installed = VersionOfCurrentElement(xml);
    } else {
        installed = StampedVersion(path);
    }
    if (!installed) return kVersionUnknown;
    const std::optional<FourPartVersion> wanted = ParseFourPartVersion(listed);
    if (!wanted) return kVersionUnknown;
    return ComparePartVersions(*installed, *wanted);
}

}  // namespace divuvez
