// display: whether the program shows its windows and boxes on a display.
//
// Headless (no windows; boxes answered by the recorder of plat/dialogs.h)
// only when it is asked for (PELMORA_HEADLESS=1) or when no display is named
// (neither DISPLAY nor WAYLAND_DISPLAY set). A display that is named but
// cannot be reached is an error, never a quiet switch to headless: a program
// that went on without a window would answer every question with its
// default while no one sees it. A display that answers is then opened once
// for the whole process through the window toolkit (when it is built): a
// server that takes the connection but refuses us (no X cookie, as under
// sudo or ssh) is as unusable as one that is not there.
#pragma once

#include <string>

namespace plat::display {

// The decision, read from the environment at each call (tests change it).
// True: a named display accepted a connection and the toolkit opened it.
// False: headless. A named display that cannot be reached ends the process
// with exit code 1 after "program: cannot open the display ":9" (DISPLAY):
// why; ..." on standard error. A display that answers is then opened by the
// toolkit, once per process (its answer is kept); one that refuses ends the
// process the same way: "cannot open the display ":9" (DISPLAY): the X
// server refuses this program ("<the server's words>"; ...)".
bool Use();

// The socket part of that check without ending the process: "" when a
// named display answers or none is named (or PELMORA_HEADLESS=1), else what
// is wrong ("cannot open the display \":9\" (DISPLAY): no X server answers
// at /tmp/.X11-unix/X9"). Not cached; the toolkit is not asked.
std::string Problem();

// True when PELMORA_HEADLESS=1 or no display is named.
bool HeadlessAsked();

}  // namespace plat::display
