#include "klui/FontRecord.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "klcore/LaunchScript.h"
#include "klui/Picture.h"

namespace klui {

FontRecord FontRecord::Default() {
    FontRecord r;
    r.font.height = 12;
    r.font.charSet = kDefaultCharset;
    return r;
}

FontRecord FontRecord::FromScript(const ScriptFont& f, uint32_t colour) {
    FontRecord r;
    r.colour = colour;
    r.font.height = f.height;
    r.font.width = f.width;
    r.font.escapement = f.escapement;
    r.font.orientation = f.orientation;
    r.font.weight = f.weight;
    r.font.italic = static_cast<uint8_t>(f.italic);
    r.font.underline = static_cast<uint8_t>(f.underline);
    r.font.strikeOut = static_cast<uint8_t>(f.strikeOut);
    r.font.charSet = static_cast<uint8_t>(f.charset);
    r.font.outPrecision = static_cast<uint8_t>(f.outPrecision);
    r.font.clipPrecision = static_cast<uint8_t>(f.clipPrecision);
    r.font.quality = static_cast<uint8_t>(f.quality);
    r.font.pitchAndFamily = static_cast<uint8_t>(f.pitchAndFamily);
    r.SetFace(f.face);
    return r;
}

std::string FontRecord::Face() const { return std::string(font.faceName, strnlen(font.faceName, sizeof font.faceName)); }

void FontRecord::SetFace(const std::string& face) {
    std::memset(font.faceName, 0, sizeof font.faceName);
    std::memcpy(font.faceName, face.data(), std::min(face.size(), sizeof font.faceName - 1));
}

namespace {

PangoLayout* MakeLayout(cairo_t* cr, const FontRecord& r, const std::string& text) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* d = pango_font_description_new();
    std::string face = r.Face();
    pango_font_description_set_family(d, face.empty() ? "Sans" : face.c_str());
    // A height of 0 means the default size; its sign only tells cell from
    // character height, which Pango does not distinguish.
    int px = std::abs(r.font.height);
    if (px == 0) px = 12;
    pango_font_description_set_absolute_size(d, px * PANGO_SCALE);
    if (r.font.weight > 0) {
        pango_font_description_set_weight(d, static_cast<PangoWeight>(std::clamp(r.font.weight, 100, 1000)));
    }
    if (r.font.italic) pango_font_description_set_style(d, PANGO_STYLE_ITALIC);
    pango_layout_set_font_description(layout, d);
    pango_font_description_free(d);
    PangoAttrList* attrs = pango_attr_list_new();
    if (r.font.underline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (r.font.strikeOut) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, r.font.quality == kNonAntialiased ? CAIRO_ANTIALIAS_NONE
                                                                                 : CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
    pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
    cairo_font_options_destroy(options);
    pango_layout_context_changed(layout);
    // Text that is not UTF-8 is shown as far as it is valid.
    const char* end = nullptr;
    g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &end);
    pango_layout_set_text(layout, text.data(), static_cast<int>(end - text.data()));
    return layout;
}

}  // namespace

TextSize MeasureText(cairo_t* cr, const FontRecord& record, const std::string& text) {
    PangoLayout* layout = MakeLayout(cr, record, text);
    TextSize size;
    pango_layout_get_pixel_size(layout, &size.width, &size.height);
    g_object_unref(layout);
    return size;
}

void DrawText(cairo_t* cr, const FontRecord& record, int x, int y, const std::string& text, int64_t colour) {
    PangoLayout* layout = MakeLayout(cr, record, text);
    cairo_save(cr);
    SetSourceColorref(cr, colour >= 0 ? static_cast<uint32_t>(colour) : record.colour);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    g_object_unref(layout);
}

}  // namespace klui
