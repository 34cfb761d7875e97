#include "drovan/xml/XmlDocument.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace drovan::xml {

namespace {

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool NameMatches(const char* name, std::string_view wanted, bool ignoreCase) {
    if (wanted.empty()) {
        return true;
    }
    return ignoreCase ? Document::SameNameNoCase(name, wanted) : std::string_view(name) == wanted;
}

}  // namespace

bool Document::SameNameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> Element::Attribute(std::string_view name) const {
    for (pugi::xml_attribute attr = node_.first_attribute(); attr; attr = attr.next_attribute()) {
        if (std::string_view(attr.name()) == name) {
            return std::string(attr.value());
        }
    }
    return std::nullopt;
}

std::optional<std::string> Element::Attribute(std::string_view name, size_t index, bool ignoreCase) const {
    for (pugi::xml_attribute attr = node_.first_attribute(); attr; attr = attr.next_attribute()) {
        bool same = ignoreCase ? Document::SameNameNoCase(attr.name(), name) : std::string_view(attr.name()) == name;
        if (same && index-- == 0) return std::string(attr.value());
    }
    return std::nullopt;
}

const char* Element::TextData() const {
    for (pugi::xml_node child = node_.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            return child.value();
        }
    }
    return nullptr;
}

std::optional<std::string> Element::Text() const {
    const char* text = TextData();
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

Element Element::Child(std::string_view name, size_t index, bool ignoreCase) const {
    for (pugi::xml_node child = node_.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && NameMatches(child.name(), name, ignoreCase)) {
            if (index == 0) {
                return Element(child, doc_);
            }
            --index;
        }
    }
    return Element();
}

size_t Element::CountChildren(std::string_view name, bool ignoreCase) const {
    size_t count = 0;
    for (pugi::xml_node child = node_.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && NameMatches(child.name(), name, ignoreCase)) {
            ++count;
        }
    }
    return count;
}

Element Element::FirstChild() const { return Child(std::string_view(), 0); }

Element Element::NextSibling() const {
    for (pugi::xml_node next = node_.next_sibling(); next; next = next.next_sibling()) {
        if (next.type() == pugi::node_element) {
            return Element(next, doc_);
        }
    }
    return Element();
}

Element Element::Parent() const {
    pugi::xml_node parent = node_.parent();
    if (parent.type() != pugi::node_element) {
        return Element();
    }
    return Element(parent, doc_);
}

Position Element::Where() const {
    if (node_.empty() || doc_ == nullptr) {
        return Position();
    }
    ptrdiff_t offset = node_.offset_debug();
    // offset_debug points at the name; the tag opens one byte earlier.
    return doc_->PositionOf(offset > 0 ? offset - 1 : offset);
}

bool Document::LoadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        loaded_ = false;
        doc_.reset();
        bytes_.clear();
        Fail("File was not found", Position());
        return false;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        loaded_ = false;
        doc_.reset();
        bytes_.clear();
        Fail("Error reading from file/stream", Position());
        return false;
    }
    return LoadBuffer(bytes.data(), bytes.size());
}

bool Document::LoadBuffer(const void* data, size_t size) {
    bytes_.assign(static_cast<const char*>(data), size);
    pugi::xml_parse_result result = doc_.load_buffer(bytes_.data(), bytes_.size());
    if (!result) {
        loaded_ = false;
        Fail(result.description(), PositionOf(result.offset));
        doc_.reset();
        return false;
    }
    if (!doc_.document_element()) {
        loaded_ = false;
        Fail("No document element found", PositionOf(static_cast<ptrdiff_t>(bytes_.size())));
        return false;
    }
    loaded_ = true;
    errorText_.clear();
    errorPosition_ = Position();
    return true;
}

Element Document::Root() const {
    if (!loaded_) {
        return Element();
    }
    return Element(doc_.document_element(), this);
}

Position Document::PositionOf(ptrdiff_t offset) const {
    if (offset < 0) {
        return Position{1, 1};
    }
    size_t end = std::min(static_cast<size_t>(offset), bytes_.size());
    Position where{1, 1};
    for (size_t i = 0; i < end; ++i) {
        if (bytes_[i] == '\n') {
            ++where.line;
            where.column = 1;
        } else {
            ++where.column;
        }
    }
    return where;
}

void Document::Fail(std::string text, Position where) {
    errorText_ = std::move(text);
    errorPosition_ = where;
}

}  // namespace drovan::xml
