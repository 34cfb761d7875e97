// Serves the calling thread's window-message queue (plat/window.h) from the
// GLib main loop of that thread: the GTK thread handles window messages,
// sends from other threads and processes included, between GTK events.
#pragma once

#include <glib.h>

#include <functional>

namespace klgtk {

// Attaches a source to the thread-default main context. Every posted
// message is dispatched; WM_QUIT from this process calls `onQuit` with its
// exit code (one posted by another process is dropped). Returns the source
// id (g_source_remove ends it).
guint AttachWindowQueue(std::function<void(int exitCode)> onQuit);

// Names the calling thread as the GTK thread (the one that initialised GTK
// and runs its main loop).
void MarkGtkThread();
bool OnGtkThread();

// Runs `fn` on the GTK thread: at once when called there, else queued on
// the default main context, in order with other such calls.
void RunOnGtk(std::function<void()> fn);

}  // namespace klgtk
