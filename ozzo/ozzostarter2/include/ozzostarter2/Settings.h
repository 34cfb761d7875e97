// The starter's settings: addresses, report and login servers and the key
// material of the command file. Each is a value under
// HKLM "Software\Pelmora.Com\PelStart" (HKCU first, for a user's override);
// a missing value takes its built-in default.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace pmstart {

inline constexpr char kSettingsKey[] = "Software\\Pelmora.Com\\PelStart";

struct Settings {
    // Base URLs of the report service (position logs): real and alpha.
    std::string reportUrl = "http://kelvo.pelmora.com";
    std::string reportAlphaUrl = "http://alpha-kelvo.pelmora.com";
    // Base URL of the login service (RefreshLogin); https by default.
    std::string loginUrl = "https://login.pelmora.com";
    // Addresses of the default game string ("realsingle://").
    std::string baseDownloadUrl = "https://down.ozzo.com/ozzo";
    std::string secondDownloadUrl = "https://down2.ozzo.com/ozzo";
    std::string homePage = "https://www.ozzo.com";
    std::string updateListUrl = "https://down.ozzo.com/ozzo";
    std::string displayName = "ozzo.c";  // k93e: six bytes
    std::string k32eText = "0000";
    // Command file: four DES key slots (a to d), the vector, the character
    // that replaces a key's first byte and the slot letter, all as the games
    // that read the file use them. Keys and vector as 16 hexadecimal digits.
    std::array<std::array<uint8_t, 8>, 4> desKeys{{
        {0x3E, 0x1F, 0x5B, 0x79, 0x92, 0xA4, 0xC7, 0xE5},
        {0x4A, 0x2C, 0x68, 0x8A, 0xB0, 0xD3, 0xF1, 0x15},
        {0x57, 0x31, 0x75, 0x97, 0xB9, 0xDC, 0xFE, 0x20},
        {0x61, 0x43, 0x86, 0xA8, 0xCB, 0xEC, 0x0E, 0x2A},
    }};
    std::array<uint8_t, 8> desIv{0x12, 0x34, 0x56, 0x78, 0x90, 0xAB, 0xCD, 0xEF};
    char desCharacter = 'W';
    char desSlot = 'b';
    // How long a started game may take to read the command file before it
    // is removed (also removed as soon as the game ends).
    uint32_t handOverMs = 10000;
    // How long the start page waits for Start when no one sees it (no
    // display): a program that drives the starter presses it meanwhile;
    // after that the install is cancelled, the safe answer.
    uint32_t startPageWaitMs = 30000;
};

// The built-in values with the registry's over them. Names: ReportUrl,
// ReportAlphaUrl, LoginUrl, BaseDownloadUrl, SecondDownloadUrl, HomePage,
// UpdateListUrl, DisplayName, K32eText (strings); DesKeyA..DesKeyD, DesIv
// (16 hexadecimal digits); DesCharacter, DesSlot (one character);
// HandOverMs, StartPageWaitMs (dwords).
Settings ReadSettings();

}  // namespace pmstart
