// The description file reader on any text: it must answer 4096 or 32 and
// never read past what it was given, and the caption it keeps is the one
// the document gives.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "FuzzFolder.h"
#include "UIInfo.h"
#include "drovan/xml/CKLXMLWrapper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EnterFuzzFolder();
    std::string text(reinterpret_cast<const char*>(data), size);
    solvaneui::CMngSolvaneUIInfo info;
    const SolvaneReturnCode status = info.ParseText(text.c_str());
    if (status != SOLVANE_RETURN_OK && status != 32) __builtin_trap();
    if (status != SOLVANE_RETURN_OK) return 0;
    // The caption is the window's title as the document reader gives it
    // (an empty one, however it is quoted or spaced, stays empty); an
    // absent one is the default caption.
    CKLXMLWrapper xml;
    if (!xml.LoadText(text.c_str()) || !xml.EnterChild("solvaneui", 0)) __builtin_trap();
    const drovan::xml::Element window = xml.Current().Child("window");
    if (!window) __builtin_trap();
    const std::optional<std::string> caption = window.Attribute("title");
    if (info.title != (caption ? *caption : std::string(solvaneui::kDefaultTitle))) __builtin_trap();
    return 0;
}
