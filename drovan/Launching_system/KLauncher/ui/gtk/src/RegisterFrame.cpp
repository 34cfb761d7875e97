// Linked into the KLauncher program: with a display, the application's
// frame is the GTK window.
#include "klgtk/CKLFrame.h"

namespace {

[[maybe_unused]] const bool g_registered = [] {
    klgtk::RegisterGtkFrame();
    return true;
}();

}  // namespace
