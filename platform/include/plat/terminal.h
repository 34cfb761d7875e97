// terminal: whether a standard stream is a terminal. Progress lines redraw
// in place on one and print a line at a time into files and pipes.
#pragma once

namespace plat::terminal {

enum class Stream { kOutput, kError };

bool IsTerminal(Stream stream);

}  // namespace plat::terminal
