// drovan::xml: the XML reader every drovan program and library shares.
//
// A Document parses a whole file or buffer at once (pugixml underneath) and
// keeps the bytes it parsed, so a failure and any element can be placed by
// line and column. Elements are borrowed views into their Document: valid
// while the Document lives and has not been loaded again. The views built on
// top (CKLXMLWrapper, the launcher's cursor) add only their own navigation
// rules; nothing here shows anything to the user.
//
// Names are compared byte for byte unless a call says otherwise; the
// case-insensitive comparisons fold ASCII letters only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace drovan::xml {

class Document;

// Where a parse failed, or where an element starts: 1-based line and
// column; 0 and 0 when there is no position (a file that could not be read).
struct Position {
    int line = 0;
    int column = 0;
};

// A borrowed element of a Document; a default one is "none".
class Element {
public:
    Element() = default;

    explicit operator bool() const { return !node_.empty(); }
    bool operator==(const Element& other) const { return node_ == other.node_; }

    std::string_view Name() const { return node_.name(); }

    // The attribute's value; nullopt when the element has none of that name.
    std::optional<std::string> Attribute(std::string_view name) const;
    // The index-th attribute named `name` (0 is the first), optionally
    // folding ASCII case; nullopt when there are fewer.
    std::optional<std::string> Attribute(std::string_view name, size_t index, bool ignoreCase) const;

    // The element's first text (plain or CDATA) child; nullopt when it has none.
    std::optional<std::string> Text() const;
    // The same text where the document holds it (valid while the document
    // stays loaded); null when there is none.
    const char* TextData() const;

    // The index-th child element named `name` (0 is the first); none when
    // there are fewer. An empty name matches every child element.
    Element Child(std::string_view name, size_t index = 0, bool ignoreCase = false) const;
    size_t CountChildren(std::string_view name, bool ignoreCase = false) const;

    Element FirstChild() const;   // first child element
    Element NextSibling() const;  // next element at the same level
    Element Parent() const;       // none for the first element of the document

    // Where the element's tag starts in the parsed text.
    Position Where() const;

private:
    friend class Document;
    Element(pugi::xml_node node, const Document* doc) : node_(node), doc_(doc) {}
    pugi::xml_node node_;
    const Document* doc_ = nullptr;
};

class Document {
public:
    Document() = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Reads and parses the file at the local path. False when the file
    // cannot be read or does not parse (ErrorText/ErrorPosition tell why).
    bool LoadFile(const std::filesystem::path& path);
    // Parses `size` bytes (UTF-8, or UTF-16/32 with a byte order mark).
    bool LoadBuffer(const void* data, size_t size);

    // The document's first element; none before a successful load.
    Element Root() const;

    // The parser's description of the last failure ("" after a success).
    const std::string& ErrorText() const { return errorText_; }
    Position ErrorPosition() const { return errorPosition_; }

    // Line and column of a byte offset of the parsed text.
    Position PositionOf(ptrdiff_t offset) const;

    // Equality of two names, folding ASCII case.
    static bool SameNameNoCase(std::string_view a, std::string_view b);

private:
    void Fail(std::string text, Position where);

    pugi::xml_document doc_;
    std::string bytes_;  // the text parsed last, for positions
    bool loaded_ = false;
    std::string errorText_;
    Position errorPosition_;
};

}  // namespace drovan::xml
