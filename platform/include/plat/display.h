// display: whether the program shows its windows and boxes on a display.
//
// Headless (no windows; boxes answered by the recorder of plat/dialogs.h)
// only when it is asked for (PELMORA_HEADLESS=1) or when no display is named
// (neither DISPLAY nor WAYLAND_DISPLAY set). A display that is named but
// cannot be reached is an error, never a quiet switch to headless: a program
// that went on without a window would answer every question with its
// default while no one sees it.
#pragma once

#include <string>

namespace plat::display {

// The decision, read from the environment at each call (tests change it).
// True: a named display accepted a connection. False: headless.
// A named display that cannot be reached ends the process with exit code 1
// after "program: cannot open the display ":9" (DISPLAY): why; ..." on
// standard error.
bool Use();

// The same check without ending the process: "" when the display can be
// used or none is named (or PELMORA_HEADLESS=1), else what is wrong
// ("cannot open the display \":9\" (DISPLAY): no X server answers at
// /tmp/.X11-unix/X9"). Not cached.
std::string Problem();

// True when PELMORA_HEADLESS=1 or no display is named.
bool HeadlessAsked();

}  // namespace plat::display
