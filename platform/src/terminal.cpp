#include "plat/terminal.h"

#include <unistd.h>

namespace plat::terminal {

bool IsTerminal(Stream stream) { return isatty(stream == Stream::kOutput ? STDOUT_FILENO : STDERR_FILENO) == 1; }

}  // namespace plat::terminal
