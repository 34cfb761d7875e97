// The X server's test extension for pointer input (kept apart: the X
// headers' macros clash with other headers).
#pragma once

namespace pmstart::test {

// Moves the pointer to screen coordinates, presses or releases button 1;
// each is flushed to the server of GDK's default display.
void FakeMotion(int x, int y);
void FakeButton(bool down);

}  // namespace pmstart::test
