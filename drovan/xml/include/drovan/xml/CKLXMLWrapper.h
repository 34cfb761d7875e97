// CKLXMLWrapper: the game browser's cursor over an XML document.
//
// One element is current; EnterChild steps down to a child and remembers the
// element it left on a stack, LeaveChild steps back. Every document it
// accepts starts with the element "solvane", which is current after a load.
//
// Texts are handed out in the caller's buffer with their terminating zero.
// A value that does not fit gives false and an empty text (never a cut one:
// a cut name would silently name something else).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "drovan/xml/XmlDocument.h"

class CKLXMLWrapper {
public:
    // The name every accepted document's first element carries.
    static constexpr const char* kRootName = "solvane";
    // Buffer of the text reader's one-argument form (a path-sized text).
    static constexpr size_t kElementTextSize = 260;

    CKLXMLWrapper() = default;
    virtual ~CKLXMLWrapper() = default;
    CKLXMLWrapper(const CKLXMLWrapper&) = delete;
    CKLXMLWrapper& operator=(const CKLXMLWrapper&) = delete;

    // Parses the file (a Windows-style or local path, resolved by the
    // platform's path service). A file that cannot be read, a parse error or
    // a first element not named exactly "solvane" shows the user the
    // "XML Parsing error" box and gives false. On success the first element
    // is current and the stack is empty.
    bool LoadFile(const char* path);

    // As LoadFile on a zero-terminated text, without a box; the first
    // element's name is compared without regard to case.
    bool LoadText(const char* text) { return LoadText(text, kRootName); }
    // The same for a document whose first element is `elementName` (a game's
    // document starts with "drovan").
    bool LoadText(const char* text, const char* elementName);

    // Makes the index-th child named `name` (0 is the first, a negative index
    // the last) current and pushes the element left; false, with nothing
    // changed, when there is none.
    bool EnterChild(const char* name, int index);
    // The same with the index-th child element whatever its name; a negative
    // index enters the last one.
    bool EnterChildAt(int index);
    // Pops the stack into the current element; false when it is empty.
    bool LeaveChild();
    // Empties the stack and makes the first element current.
    void Rewind();

    // The current element's attribute `name`; false and "" when there is no
    // current element, no such attribute or not enough room.
    bool GetAttribute(const char* name, char* buffer, size_t size) const;
    // The current element's first text; false and "" when there is none.
    bool GetElementText(char* buffer, size_t size) const;
    bool GetElementText(char* buffer) const { return GetElementText(buffer, kElementTextSize); }

    // Readers of the current element's index-th child named `childName`
    // (names without regard to case); the cursor stays. False and "" when
    // there is no current element, no such child, no text or no value (an
    // empty attribute counts as none), or not enough room.
    bool GetChildText(const char* childName, int index, char* buffer, size_t size) const;
    bool GetChildAttribute(const char* childName, const char* attributeName, int index, char* buffer,
                           size_t size) const;
    // The text of the current element's index-th "param" child, held by the
    // document (valid until the next load); null when there is none.
    const char* GetParamText(int index) const;

    // Child elements of the current element named `name`, without regard to case.
    int CountChildren(const char* name) const;

    // The current element, for readers that need more than the calls above.
    drovan::xml::Element Current() const { return current_; }
    // The last parse failure as the parser told it.
    const drovan::xml::Document& Document() const { return doc_; }

private:
    bool Accept(bool parsed, const char* rootName, bool rootIgnoresCase, std::string* rootError);
    drovan::xml::Element ChildOf(const char* name, int index, bool ignoreCase) const;

    drovan::xml::Document doc_;
    drovan::xml::Element current_;
    std::vector<drovan::xml::Element> stack_;
    bool accepted_ = false;
};
