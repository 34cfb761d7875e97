// The shared part of the library's own writers.
#include <cstring>
#include <stdexcept>
#include <string>

#include "Text.h"
#include "plat/utf.h"
#include "WriterImpl.h"

namespace mesilo::Logger::Writer {

std::locale DefaultLocale() {
    try {
        return std::locale("");
    } catch (const std::runtime_error&) {
        return std::locale::classic();
    }
}

std::locale MakeLocale(const char* name) {
    try {
        return std::locale(name);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("bad locale name");
    }
}

bool Utf8Writer::Write(int64_t, Level::Type level, const char*, int32_t, const char* head, const char* text) {
    return WriteText(level, head, head ? std::strlen(head) : 0, text, text ? std::strlen(text) : 0);
}

bool Utf8Writer::Write(int64_t, Level::Type level, const char16_t*, int32_t, const char16_t* head,
                       const char16_t* text) {
    std::string narrowHead, narrowText;
    if (head != nullptr) plat::utf::AppendUtf8(narrowHead, std::u16string_view(head, plat::utf::Length(head)));
    if (text != nullptr) plat::utf::AppendUtf8(narrowText, std::u16string_view(text, plat::utf::Length(text)));
    return WriteText(level, head ? narrowHead.data() : nullptr, narrowHead.size(), text ? narrowText.data() : nullptr,
                     narrowText.size());
}

}  // namespace mesilo::Logger::Writer
