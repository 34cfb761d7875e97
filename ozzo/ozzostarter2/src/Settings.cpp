#include "ozzostarter2/Settings.h"

#include <optional>

#include "plat/registry.h"

namespace pmstart {
namespace {

std::optional<std::string> ReadString(const char* name) {
    if (auto v = plat::reg::GetString(plat::reg::kCurrentUser, kSettingsKey, name)) return v;
    return plat::reg::GetString(plat::reg::kLocalMachine, kSettingsKey, name);
}

void ReadSettingText(const char* name, std::string* field) {
    if (auto v = ReadString(name)) *field = *v;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void ReadBlock(const char* name, std::array<uint8_t, 8>* block) {
    auto v = ReadString(name);
    if (!v || v->size() != 16) return;
    std::array<uint8_t, 8> out{};
    for (size_t i = 0; i < 8; ++i) {
        int hi = HexDigit((*v)[2 * i]), lo = HexDigit((*v)[2 * i + 1]);
        if (hi < 0 || lo < 0) return;
        out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    *block = out;
}

void ReadChar(const char* name, char* field) {
    auto v = ReadString(name);
    if (v && v->size() == 1) *field = (*v)[0];
}

void ReadDword(const char* name, uint32_t* field) {
    auto v = plat::reg::GetDword(plat::reg::kCurrentUser, kSettingsKey, name);
    if (!v) v = plat::reg::GetDword(plat::reg::kLocalMachine, kSettingsKey, name);
    if (v) *field = *v;
}

}  // namespace

Settings ReadSettings() {
    Settings s;
    ReadSettingText("ReportUrl", &s.reportUrl);
    ReadSettingText("ReportAlphaUrl", &s.reportAlphaUrl);
    ReadSettingText("LoginUrl", &s.loginUrl);
    ReadSettingText("BaseDownloadUrl", &s.baseDownloadUrl);
    ReadSettingText("SecondDownloadUrl", &s.secondDownloadUrl);
    ReadSettingText("HomePage", &s.homePage);
    ReadSettingText("UpdateListUrl", &s.updateListUrl);
    ReadSettingText("DisplayName", &s.displayName);
    ReadSettingText("K32eText", &s.k32eText);
    const char* slots[] = {"DesKeyA", "DesKeyB", "DesKeyC", "DesKeyD"};
    for (size_t i = 0; i < 4; ++i) ReadBlock(slots[i], &s.desKeys[i]);
    ReadBlock("DesIv", &s.desIv);
    ReadChar("DesCharacter", &s.desCharacter);
    ReadChar("DesSlot", &s.desSlot);
    ReadDword("HandOverMs", &s.handOverMs);
    ReadDword("StartPageWaitMs", &s.startPageWaitMs);
    return s;
}

}  // namespace pmstart
