// Test helpers: the script publisher's side (a test key pair and the
// encoder), settings, files and zip archives for the launcher core's tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kltest {

// A 128-bit test key: the launcher decodes with the public exponent, the
// publisher encodes with the private one.
inline constexpr char kTestModulus[] = "dbf8a326fba888ce27c8dc5ad1b97d51";
inline constexpr char kTestExponent[] = "00010001";
inline constexpr char kTestPrivateExponent[] = "70d8d4324a86826f74dc999709d9c245";

std::string Base64(std::string_view bytes);
// The publisher's encoder: base64 of the text, 15 bytes per block padded
// with blanks, each block raised to the private exponent.
std::string EncodeScript(std::string_view xml);

// Writes the test key and the allowed script hosts into the settings.
void InstallTestKey();
void AllowScriptHosts(const std::string& hosts);

void WriteFile(const std::filesystem::path& path, std::string_view bytes);
std::string ReadFile(const std::filesystem::path& path);
// A zip archive of one member.
std::string ZipOf(const std::string& member, std::string_view data);

// A launcher script; `extra` goes inside the top element.
std::string Script(const std::string& name, const std::string& extra = {});

}  // namespace kltest
