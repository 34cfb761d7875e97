// program: facts about the running program that its libraries need: where
// its executable lives and which thread is calling.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// Full path of the running executable ("" when it cannot be read).
std::string ProgramPath();

// Folder of the running executable, without a trailing separator.
std::string ProgramDir();

// The calling thread's id as the OS numbers it (fits 32 bits on Linux).
uint32_t CallingThreadId();

}  // namespace plat
