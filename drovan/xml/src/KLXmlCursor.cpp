#include "drovan/xml/KLXmlCursor.h"

using drovan::xml::Document;
using drovan::xml::Element;

bool KLXmlCursor::Accept(bool parsed, std::string_view topName) {
    top_ = Element();
    current_ = Element();
    stack_.clear();
    if (!parsed) return false;
    Element root = doc_.Root();
    if (!root || !Document::SameNameNoCase(root.Name(), topName)) return false;
    top_ = root;
    current_ = root;
    return true;
}

bool KLXmlCursor::LoadFromText(std::string_view text, std::string_view topName) {
    return Accept(doc_.LoadBuffer(text.data(), text.size()), topName);
}

bool KLXmlCursor::LoadFromFile(const std::filesystem::path& path, std::string_view topName) {
    return Accept(doc_.LoadFile(path), topName);
}

void KLXmlCursor::ToTop() {
    stack_.clear();
    current_ = top_;
}

bool KLXmlCursor::Enter(std::string_view name, size_t index) {
    if (!current_) return false;
    Element child = current_.Child(name, index, true);
    if (!child) return false;
    stack_.push_back(current_);
    current_ = child;
    return true;
}

bool KLXmlCursor::Leave() {
    if (stack_.empty()) return false;
    current_ = stack_.back();
    stack_.pop_back();
    return true;
}

size_t KLXmlCursor::CountChildren(std::string_view name) const {
    return current_ ? current_.CountChildren(name, true) : 0;
}

bool KLXmlCursor::CopyAttribute(std::string_view name, size_t index, std::string* out) const {
    out->clear();
    if (!current_) return false;
    auto value = current_.Attribute(name, index, true);
    if (!value) return false;
    *out = std::move(*value);
    return true;
}

std::string KLXmlCursor::AttributeOf(std::string_view name, size_t index) const {
    std::string out;
    CopyAttribute(name, index, &out);
    return out;
}

bool KLXmlCursor::ChildText(std::string_view child, size_t index, std::string* out) const {
    out->clear();
    if (!current_) return false;
    Element element = current_.Child(child, index, true);
    if (!element) return false;
    auto text = element.Text();
    if (!text) return false;
    *out = std::move(*text);
    return true;
}

std::string KLXmlCursor::ChildText(std::string_view child, size_t index) const {
    std::string out;
    ChildText(child, index, &out);
    return out;
}

bool KLXmlCursor::ChildAttribute(std::string_view child, std::string_view name, size_t index,
                                 std::string* out) const {
    out->clear();
    if (!current_) return false;
    Element element = current_.Child(child, index, true);
    if (!element) return false;
    auto value = element.Attribute(name, 0, true);
    if (!value) return false;
    *out = std::move(*value);
    return true;
}

std::string KLXmlCursor::ChildAttribute(std::string_view child, std::string_view name, size_t index) const {
    std::string out;
    ChildAttribute(child, name, index, &out);
    return out;
}

std::string KLXmlCursor::Text() const {
    if (!current_) return {};
    return current_.Text().value_or(std::string());
}
