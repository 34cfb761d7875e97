// The script folder rule: where a program or a library that a script (or a
// KL2 document) names may come from. A bare name is looked for in the given
// folders, in order; a rooted path (on the drives, as any path from outside)
// must lie inside one of them; a relative path resolves beneath a folder,
// never above it. The folders are local paths the caller has resolved (an
// outside folder through plat::ResolveOutsidePath). Used by the launcher's
// script calls and by the launch service's workflow items and add-on calls.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kl {

// A name without a folder ("x.exe"; not ".", "..", or anything with "/",
// "\" or ":").
bool IsBareName(const std::string& name);

// The local path of the program; empty when refused or not found.
std::string ResolveProgramIn(const std::string& target, const std::vector<std::filesystem::path>& folders);
// The local path of the library (the module service's file names for a
// bare name); empty when refused or not found.
std::string ResolveLibraryIn(const std::string& target, const std::vector<std::filesystem::path>& folders);

}  // namespace kl
