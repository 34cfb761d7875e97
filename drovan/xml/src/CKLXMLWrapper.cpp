#include "drovan/xml/CKLXMLWrapper.h"

#include <cstring>

#include "plat/dialogs.h"
#include "plat/paths.h"

namespace {

bool CopyOut(const std::string& text, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return false;
    }
    if (text.size() + 1 > size) {
        buffer[0] = '\0';
        return false;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

void ClearOut(char* buffer, size_t size) {
    if (buffer != nullptr && size > 0) {
        buffer[0] = '\0';
    }
}

}  // namespace

bool CKLXMLWrapper::Accept(bool parsed, const char* rootName, bool rootIgnoresCase, std::string* rootError) {
    current_ = drovan::xml::Element();
    stack_.clear();
    accepted_ = false;
    if (!parsed) {
        return false;
    }
    drovan::xml::Element root = doc_.Root();
    bool named = rootIgnoresCase ? drovan::xml::Document::SameNameNoCase(root.Name(), rootName)
                                 : root.Name() == rootName;
    if (!named) {
        if (rootError != nullptr) {
            *rootError = std::string("First Tag should be '") + kRootName + "'.\n";
        }
        return false;
    }
    current_ = root;
    accepted_ = true;
    return true;
}

bool CKLXMLWrapper::LoadFile(const char* path) {
    const std::string name = path != nullptr ? path : "";
    // Callers name their own files or ones the user gave, resolved where
    // they were checked: a local path is read where it lies. A path the
    // platform cannot place (a UNC name) reads as a missing file.
    bool parsed = doc_.LoadFile(plat::ResolvedPath(name));
    std::string rootError;
    if (Accept(parsed, kRootName, false, &rootError)) {
        return true;
    }
    std::string parserText = parsed ? std::string() : doc_.ErrorText();
    drovan::xml::Position where = parsed ? doc_.Root().Where() : doc_.ErrorPosition();
    std::string text = "XML Parsing error inside file '" + name + "'.\n" + parserText + "\nAt line " +
                       std::to_string(where.line) + ", column " + std::to_string(where.column) + ".\n" +
                       rootError;
    plat::MessageBox(0, text, "XML Parsing error", plat::mb::kOk | plat::mb::kIconError | plat::mb::kTopMost);
    return false;
}

bool CKLXMLWrapper::LoadText(const char* text, const char* elementName) {
    if (text == nullptr || elementName == nullptr) {
        return Accept(false, kRootName, true, nullptr);
    }
    return Accept(doc_.LoadBuffer(text, std::strlen(text)), elementName, true, nullptr);
}

drovan::xml::Element CKLXMLWrapper::ChildOf(const char* name, int index, bool ignoreCase) const {
    if (!current_ || name == nullptr) {
        return drovan::xml::Element();
    }
    if (index >= 0) {
        return current_.Child(name, static_cast<size_t>(index), ignoreCase);
    }
    size_t count = current_.CountChildren(name, ignoreCase);
    return count == 0 ? drovan::xml::Element() : current_.Child(name, count - 1, ignoreCase);
}

bool CKLXMLWrapper::EnterChild(const char* name, int index) {
    drovan::xml::Element child = ChildOf(name, index, false);
    if (!child) {
        return false;
    }
    stack_.push_back(current_);
    current_ = child;
    return true;
}

bool CKLXMLWrapper::EnterChildAt(int index) {
    // An empty name matches every child element.
    drovan::xml::Element child = ChildOf("", index, false);
    if (!child) {
        return false;
    }
    stack_.push_back(current_);
    current_ = child;
    return true;
}

bool CKLXMLWrapper::LeaveChild() {
    if (stack_.empty()) {
        return false;
    }
    current_ = stack_.back();
    stack_.pop_back();
    return true;
}

void CKLXMLWrapper::Rewind() {
    stack_.clear();
    current_ = accepted_ ? doc_.Root() : drovan::xml::Element();
}

bool CKLXMLWrapper::GetAttribute(const char* name, char* buffer, size_t size) const {
    ClearOut(buffer, size);
    if (!current_ || name == nullptr) {
        return false;
    }
    std::optional<std::string> value = current_.Attribute(name);
    return value && CopyOut(*value, buffer, size);
}

bool CKLXMLWrapper::GetElementText(char* buffer, size_t size) const {
    ClearOut(buffer, size);
    if (!current_) {
        return false;
    }
    std::optional<std::string> value = current_.Text();
    return value && CopyOut(*value, buffer, size);
}

bool CKLXMLWrapper::GetChildText(const char* childName, int index, char* buffer, size_t size) const {
    ClearOut(buffer, size);
    const char* text = ChildOf(childName, index, true).TextData();
    return text != nullptr && CopyOut(text, buffer, size);
}

bool CKLXMLWrapper::GetChildAttribute(const char* childName, const char* attributeName, int index, char* buffer,
                                      size_t size) const {
    ClearOut(buffer, size);
    drovan::xml::Element child = ChildOf(childName, index, true);
    if (!child || attributeName == nullptr) {
        return false;
    }
    std::optional<std::string> value = child.Attribute(attributeName, 0, true);
    return value && !value->empty() && CopyOut(*value, buffer, size);
}

const char* CKLXMLWrapper::GetParamText(int index) const {
    return ChildOf("param", index, true).TextData();
}

int CKLXMLWrapper::CountChildren(const char* name) const {
    if (!current_ || name == nullptr) {
        return 0;
    }
    return static_cast<int>(current_.CountChildren(name, true));
}
