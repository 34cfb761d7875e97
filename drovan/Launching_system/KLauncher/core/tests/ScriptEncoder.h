// Test helpers: the script publisher's side (a test key pair and the
// encoder), settings, files and zip archives for the launcher core's tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ScriptPublisher.h"

namespace kltest {

using klpub::kTestModulus;
using klpub::kTestExponent;
using klpub::kTestPrivateExponent;
using klpub::Base64;
using klpub::EncodeScript;

// Writes the test key and the allowed script hosts into the settings.
void InstallTestKey();
// The launcher's allow-list; the loopback stub serves plain http, so tests
// allow it unless they check the refusal.
void AllowScriptHosts(const std::string& hosts, bool plainHttp = true);

void WriteFile(const std::filesystem::path& path, std::string_view bytes);
std::string ReadFile(const std::filesystem::path& path);
// A zip archive of one member.
std::string ZipOf(const std::string& member, std::string_view data);

// A launcher script; `extra` goes inside the top element.
std::string Script(const std::string& name, const std::string& extra = {});

}  // namespace kltest
