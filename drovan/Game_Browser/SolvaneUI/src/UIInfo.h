// CMngSolvaneUIInfo: the UI service's settings, read from the description
// file "solvaneui.main.xml" of the current folder, and its table of
// built-in pages.
//
// Texts are kept whole: a caption or attribute longer than the Windows
// build's buffers is neither cut nor refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "SolvaneReturnCode.h"

class CKLXMLWrapper;

namespace solvaneui {

inline constexpr char kDescriptionFile[] = "solvaneui.main.xml";
inline constexpr char kDefaultTitle[] = "ozzo DIVUVEZ";

// Page kinds of the page table.
inline constexpr int kPageNone = 0;
inline constexpr int kPageStart = 1;        // resource 110
inline constexpr int kPageUnreachable = 2;  // resource 111
inline constexpr int kPageServerError = 3;  // resource 112

// The scheme that serves the compiled-in pages and pictures; on Windows they
// are "res://" addresses into the library itself.
inline constexpr char kResourceScheme[] = "solvaneres";
// "solvaneres://pages/<number>".
std::string ResourceAddress(int resource);
std::string ResourceAddress(std::string_view name);

// The service code from the "sitecode" attributes (exact, case-sensitive).
uint32_t ServiceCodeOf(std::string_view nation, std::string_view type, std::string_view site);

struct TitleBar {
    int left = 0, top = 0, right = 0, bottom = 0;
};

class CMngSolvaneUIInfo {
public:
    // Page table, then the description file of the current folder: 4096, or
    // 32 when it is unusable (a missing or unreadable file is shown to the
    // user by the XML wrapper's box).
    SolvaneReturnCode Initialize();
    SolvaneReturnCode ParseXML(const char* path = kDescriptionFile);
    // The same rules on a text (no box).
    SolvaneReturnCode ParseText(const char* text);

    // The built-in page of a kind (1 to 3) in a language (0 to 2); "" for
    // kind 0 and numbers out of range.
    std::string Page(int kind, int language) const;

    uint32_t serviceCode = 0;
    bool roundEdges = false;
    int width = 0;
    int height = 0;
    TitleBar titleBar;
    std::string title = kDefaultTitle;

private:
    SolvaneReturnCode Read(CKLXMLWrapper& xml);
    void BuildPageTable();
    std::string pages_[4][3];
};

}  // namespace solvaneui
