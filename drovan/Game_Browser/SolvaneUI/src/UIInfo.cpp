#include "UIInfo.h"

#include <cstdlib>
#include <optional>

#include "drovan/xml/CKLXMLWrapper.h"
#include "mesilo/ZxLogger.h"

namespace solvaneui {

namespace {

MESILO_ZXLOGGER(s_uiInfoLog, "solvaneui");

constexpr SolvaneReturnCode kUnusable = 32;

long Decimal(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

}  // namespace

std::string ResourceAddress(int resource) { return ResourceAddress(std::to_string(resource)); }

std::string ResourceAddress(std::string_view name) {
    return std::string(kResourceScheme) + "://pages/" + std::string(name);
}

uint32_t ServiceCodeOf(std::string_view nation, std::string_view type, std::string_view site) {
    uint32_t code = 0;
    if (nation == "kor") {
        code += 1;
    } else if (nation == "chn") {
        code += 4;
    } else if (nation == "usa") {
        code += 2;
    } else if (nation == "jpn") {
        code += 3;
    }
    if (type == "alpha") {
        code += 0x100;
    } else if (type == "beta") {
        code += 0x300;
    } else if (type == "real") {
        code += 0x200;
    } else if (type == "dev") {
        code += 0x400;
    }
    if (site == "1st") code += 0x10000;
    return code;
}

SolvaneReturnCode CMngSolvaneUIInfo::Initialize() {
    BuildPageTable();
    return ParseXML(kDescriptionFile);
}

void CMngSolvaneUIInfo::BuildPageTable() {
    static constexpr int kResources[4] = {0, 110, 111, 112};
    for (int kind = 1; kind < 4; ++kind) {
        for (auto& text : pages_[kind]) text = ResourceAddress(kResources[kind]);
    }
}

std::string CMngSolvaneUIInfo::Page(int kind, int language) const {
    if (kind < 0 || kind > 3 || language < 0 || language > 2) return {};
    return pages_[kind][language];
}

SolvaneReturnCode CMngSolvaneUIInfo::ParseXML(const char* path) {
    if (pages_[1][0].empty()) BuildPageTable();
    CKLXMLWrapper xml;
    if (!xml.LoadFile(path)) {
        MESILO_ZXLOG(s_uiInfoLog, mesilo::Logger::Level::Error)
            << "CMngSolvaneUIInfo::ParseXML\tcannot load " << path;
        return kUnusable;
    }
    return Read(xml);
}

SolvaneReturnCode CMngSolvaneUIInfo::ParseText(const char* text) {
    if (pages_[1][0].empty()) BuildPageTable();
    CKLXMLWrapper xml;
    // The file's first element must be exactly "solvane" (LoadText alone
    // would take any case).
    if (text == nullptr || !xml.LoadText(text) || xml.Current().Name() != CKLXMLWrapper::kRootName) {
        return kUnusable;
    }
    return Read(xml);
}

SolvaneReturnCode CMngSolvaneUIInfo::Read(CKLXMLWrapper& xml) {
    if (!xml.EnterChild("solvaneui", 0)) return kUnusable;
    drovan::xml::Element ui = xml.Current();
    drovan::xml::Element site = ui.Child("sitecode");
    auto nation = site ? site.Attribute("nation") : std::nullopt;
    auto type = site ? site.Attribute("type") : std::nullopt;
    auto which = site ? site.Attribute("site") : std::nullopt;
    if (!nation || !type || !which) return kUnusable;

    drovan::xml::Element window = ui.Child("window");
    auto width = window ? window.Attribute("width") : std::nullopt;
    auto height = window ? window.Attribute("height") : std::nullopt;
    if (!width || !height) return kUnusable;
    auto edge = window.Attribute("edgestyle");
    auto caption = window.Attribute("title");

    drovan::xml::Element bar = ui.Child("title");
    auto left = bar ? bar.Attribute("left") : std::nullopt;
    auto top = bar ? bar.Attribute("top") : std::nullopt;
    auto right = bar ? bar.Attribute("right") : std::nullopt;
    auto bottom = bar ? bar.Attribute("bottom") : std::nullopt;
    if (!left || !top || !right || !bottom) return kUnusable;

    serviceCode = ServiceCodeOf(*nation, *type, *which);
    this->width = static_cast<int>(Decimal(*width));
    this->height = static_cast<int>(Decimal(*height));
    roundEdges = edge && *edge == "round";
    title = caption ? *caption : kDefaultTitle;
    titleBar = {static_cast<int>(Decimal(*left)), static_cast<int>(Decimal(*top)),
                static_cast<int>(Decimal(*right)), static_cast<int>(Decimal(*bottom))};
    return SOLVANE_RETURN_OK;
}

}  // namespace solvaneui
