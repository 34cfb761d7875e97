// FontRecord: a colour and a Windows-style logical font description, the
// form in which the skin gives the launcher's three fonts; text is drawn
// and measured through Pango on any cairo context.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <string>

struct ScriptFont;

namespace klui {

inline constexpr uint8_t kDefaultCharset = 1;     // DEFAULT_CHARSET
inline constexpr uint8_t kNonAntialiased = 3;     // NONANTIALIASED_QUALITY

struct LogFont {
    int32_t height = 0;  // pixels; negative: character height, positive: cell height
    int32_t width = 0;
    int32_t escapement = 0;
    int32_t orientation = 0;
    int32_t weight = 0;  // 0 normal, else 100..900
    uint8_t italic = 0;
    uint8_t underline = 0;
    uint8_t strikeOut = 0;
    uint8_t charSet = 0;
    uint8_t outPrecision = 0;
    uint8_t clipPrecision = 0;
    uint8_t quality = 0;  // kNonAntialiased draws without smoothing
    uint8_t pitchAndFamily = 0;
    char faceName[32] = {};
};

struct FontRecord {
    uint32_t colour = 0;  // COLORREF 0x00BBGGRR
    LogFont font;

    // Black; height 12, DEFAULT_CHARSET, everything else 0, no face name.
    static FontRecord Default();
    // From the script's font element: fields as read (bytes cut to 8 bits),
    // the face cut to 31 characters.
    static FontRecord FromScript(const ScriptFont& f, uint32_t colour);
    std::string Face() const;
    void SetFace(const std::string& face);
};

struct TextSize {
    int width = 0;
    int height = 0;
};

TextSize MeasureText(cairo_t* cr, const FontRecord& record, const std::string& text);
// Draws with the top-left of the text at (x, y), transparently (only the
// glyphs), in the record's colour or, when given, in `colour` instead.
void DrawText(cairo_t* cr, const FontRecord& record, int x, int y, const std::string& text,
              int64_t colour = -1);

}  // namespace klui
