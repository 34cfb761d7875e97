#include "klui/SkinFile.h"

#include <cstdio>
#include <fstream>

namespace klui {

std::string EscapeXml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

std::string FontLine(const char* element, const FontRecord& r) {
    const LogFont& f = r.font;
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "<%s h=\"%d\" w=\"%d\" esc=\"%d\" ori=\"%d\" wei=\"%d\" i=\"%d\" u=\"%d\" s=\"%d\" charset=\"%d\" "
                  "op=\"%d\" cp=\"%d\" q=\"%d\" p=\"%d\" name=\"",
                  element, f.height, f.width, f.escapement, f.orientation, f.weight, f.italic, f.underline,
                  f.strikeOut, f.charSet, f.outPrecision, f.clipPrecision, f.quality, f.pitchAndFamily);
    std::string line = buf;
    line += EscapeXml(r.Face());
    // The colour is a COLORREF printed as a signed decimal number.
    std::snprintf(buf, sizeof buf, "\" color=\"%d\" />", static_cast<int>(r.colour));
    return line + buf;
}

}  // namespace

std::string SkinFileText(const SkinEditorState& s) {
    std::string out = "<?xml version='1.0' encoding='UTF-8'?>\n<drovan>\n";
    size_t slash = s.backgroundField.rfind('\\');
    std::string background = slash == std::string::npos ? s.backgroundField : s.backgroundField.substr(slash + 1);
    out += "\t<background>" + EscapeXml(background) + "</background>\n";
    out += "\t<box>" + (s.transparencyField.empty() ? std::string("0") : EscapeXml(s.transparencyField)) +
           "</box>\n";
    out += "\t<font>\n";
    out += "\t\t" + FontLine("push", s.push) + "\n";
    out += "\t\t" + FontLine("inform", s.inform) + "\n";
    out += "\t\t" + FontLine("other", s.other) + "\n";
    out += "\t</font>\n";
    out += "\t<buttons>\n";
    for (const std::string& name : s.buttons) {
        out += "\t\t<button text=\"" + EscapeXml(name) + "\" width=\"60\" height=\"23\">\n";
        out += "\t\t</button>\n";
    }
    out += "\t</buttons>\n";
    out += "</drovan>\n";
    return out;
}

bool WriteSkinFile(const std::string& path, const SkinEditorState& state) {
    std::string text = SkinFileText(state);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    return static_cast<bool>(out.flush());
}

}  // namespace klui
