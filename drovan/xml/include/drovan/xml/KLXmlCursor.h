// KLXmlCursor: the launcher's cursor over its script document.
//
// One element is current; Enter steps down to the index-th child of a name
// and remembers the element it left, Leave steps back. Element and attribute
// names compare without regard to case. Anything missing reads as an empty
// text (the copying forms then also answer false).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "drovan/xml/XmlDocument.h"

class KLXmlCursor {
public:
    KLXmlCursor() = default;
    KLXmlCursor(const KLXmlCursor&) = delete;
    KLXmlCursor& operator=(const KLXmlCursor&) = delete;

    // Parses; the first element must be named `topName` (any case). The
    // top element becomes current and the stack empty.
    bool LoadFromText(std::string_view text, std::string_view topName);
    bool LoadFromFile(const std::filesystem::path& path, std::string_view topName);
    bool IsLoaded() const { return static_cast<bool>(top_); }

    void ToTop();
    bool Enter(std::string_view name, size_t index = 0);
    bool Leave();
    size_t CountChildren(std::string_view name) const;

    std::string AttributeOf(std::string_view name, size_t index = 0) const;
    bool CopyAttribute(std::string_view name, size_t index, std::string* out) const;
    // First text of the index-th child `child`.
    bool ChildText(std::string_view child, size_t index, std::string* out) const;
    std::string ChildText(std::string_view child, size_t index = 0) const;
    // Attribute of the index-th child `child`.
    bool ChildAttribute(std::string_view child, std::string_view name, size_t index, std::string* out) const;
    std::string ChildAttribute(std::string_view child, std::string_view name, size_t index = 0) const;
    // The current element's own first text.
    std::string Text() const;

    bool HasChild(std::string_view name, size_t index = 0) const {
        return static_cast<bool>(current_.Child(name, index, true));
    }
    drovan::xml::Element Current() const { return current_; }
    const drovan::xml::Document& Document() const { return doc_; }

private:
    bool Accept(bool parsed, std::string_view topName);

    drovan::xml::Document doc_;
    drovan::xml::Element top_;
    drovan::xml::Element current_;
    std::vector<drovan::xml::Element> stack_;
};
