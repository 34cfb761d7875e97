// runtimedir: why the per-user runtime folder (plat/paths.h RuntimeDir) is
// not there, for the message of a program that cannot make its locks.
#pragma once

#include <string>

namespace plat {

// Why RuntimeDir() is empty, naming the folder ("the runtime folder
// /run/user/1000/pelmora cannot be used: it lies in /run/user/1000, which
// belongs to user 1000 (ann), not to this user 0 (root); run the program
// as user 1000 (ann), or set PELMORA_ROOT to a folder of this user's");
// "" when it can be used. Finding out makes nothing in another user's
// folder.
std::string RuntimeDirProblem();

}  // namespace plat
