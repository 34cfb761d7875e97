// The description file reader on any text: it must answer 4096 or 32 and
// never read past what it was given. Its answer is judged against the
// document read a second way, with the XML library itself rather than the
// reader's element cursor: a usable file is one whose root element is
// "solvane", whose first "solvaneui" element holds a "sitecode" with
// nation, type and site, a "window" with width and height and a "title"
// with its four sides; the caption is that window's "title" attribute, the
// default caption without one; the edges are round for edgestyle="round".
#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "FuzzFolder.h"
#include "UIInfo.h"

namespace {

// The first child element of that name (the reader never takes a
// declaration or instruction for an element).
pugi::xml_node Element(pugi::xml_node parent, const char* name) {
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && std::strcmp(child.name(), name) == 0) return child;
    }
    return {};
}

bool Has(pugi::xml_node node, std::initializer_list<const char*> names) {
    if (!node) return false;
    for (const char* name : names) {
        if (!node.attribute(name)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EnterFuzzFolder();
    std::string text(reinterpret_cast<const char*>(data), size);
    solvaneui::CMngSolvaneUIInfo info;
    const SolvaneReturnCode status = info.ParseText(text.c_str());
    if (status != SOLVANE_RETURN_OK && status != 32) __builtin_trap();

    // The reader takes the text up to its first zero byte.
    pugi::xml_document document;
    const bool parsed = document.load_buffer(text.c_str(), std::strlen(text.c_str()));
    const pugi::xml_node root = parsed ? document.document_element() : pugi::xml_node();
    const pugi::xml_node ui = root && std::strcmp(root.name(), "solvane") == 0 ? Element(root, "solvaneui")
                                                                                : pugi::xml_node();
    const pugi::xml_node window = Element(ui, "window");
    const bool usable = ui && Has(Element(ui, "sitecode"), {"nation", "type", "site"}) &&
                        Has(window, {"width", "height"}) &&
                        Has(Element(ui, "title"), {"left", "top", "right", "bottom"});
    if ((status == SOLVANE_RETURN_OK) != usable) __builtin_trap();
    if (!usable) return 0;
    const pugi::xml_attribute caption = window.attribute("title");
    if (info.title != (caption ? std::string(caption.value()) : std::string(solvaneui::kDefaultTitle))) {
        __builtin_trap();
    }
    if (info.roundEdges != (std::strcmp(window.attribute("edgestyle").value(), "round") == 0)) __builtin_trap();
    return 0;
}
