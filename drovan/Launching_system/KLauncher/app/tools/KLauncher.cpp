// KLauncher: the launcher program. A GUI frame library may register its
// frame factory before main runs (a static registration linked whole);
// without one, or without a display, the headless frame is used.
#include "klapp/App.h"

int main(int argc, char** argv) { return kl::LauncherMain(argc, argv); }
