// The script folder rule: where a program or a library that a script (or a
// KL2 document) names may come from. A bare name is looked for in the given
// folders, in order; a path must lie inside one of them. Folders may be
// Windows-style texts or local paths. Used by the launcher's script calls
// and by the launch service's workflow items and add-on calls.
#pragma once

#include <string>
#include <vector>

namespace kl {

// A name without a folder ("x.exe"; not ".", "..", or anything with "/",
// "\" or ":").
bool IsBareName(const std::string& name);

// The local path of the program; empty when refused or not found.
std::string ResolveProgramIn(const std::string& target, const std::vector<std::string>& folders);
// The local path of the library (the module service's file names for a
// bare name); empty when refused or not found.
std::string ResolveLibraryIn(const std::string& target, const std::vector<std::string>& folders);

}  // namespace kl
