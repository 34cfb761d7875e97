// Runs a piece of GTK work where the program's GTK boxes run: on the thread
// named by SetDialogThread (plat/dialogs.h) when the caller is another one,
// waiting for it; else on the calling thread. For libraries that show a
// window of their own from whatever thread calls them.
#pragma once

#include <functional>

namespace plat {

void RunOnDialogThread(const std::function<void()>& work);

}  // namespace plat
