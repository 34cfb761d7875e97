// program: where the running program's executable lives.
#pragma once

#include <string>

namespace plat {

// Full path of the running executable ("" when it cannot be read).
std::string ProgramPath();

// Folder of the running executable, without a trailing separator.
std::string ProgramDir();

}  // namespace plat
