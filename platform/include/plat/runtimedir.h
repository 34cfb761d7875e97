// runtimedir: why the per-user runtime folder (plat/paths.h RuntimeDir) is
// not there, for the message of a program that cannot make its locks.
#pragma once

#include <string>

namespace plat {

// Why RuntimeDir() is empty, naming the folder ("the runtime folder
// /run/user/1000/pelmora cannot be used: it belongs to user 1000, not to
// this user (0)"); "" when it can be used.
std::string RuntimeDirProblem();

}  // namespace plat
