#include "klgtk/QueueSource.h"

#include <atomic>
#include <thread>

#include "plat/process.h"
#include "plat/window.h"

namespace klgtk {

namespace {

struct QueueSource {
    GSource base;
    gpointer tag;
    std::function<void(int)>* onQuit;
};

gboolean Prepare(GSource*, gint* timeout) {
    int due = plat::NextTimerDueMs();
    *timeout = due;
    return due == 0;
}

gboolean Check(GSource* source) {
    auto* q = reinterpret_cast<QueueSource*>(source);
    return (g_source_query_unix_fd(source, q->tag) & G_IO_IN) != 0 || plat::NextTimerDueMs() == 0;
}

gboolean Dispatch(GSource* source, GSourceFunc, gpointer) {
    auto* q = reinterpret_cast<QueueSource*>(source);
    plat::Msg m;
    // A bounded batch keeps GTK's own events flowing under a flood.
    for (int i = 0; i < 64 && plat::PeekMessage(&m); ++i) {
        if (m.message == plat::wm::kQuit) {
            // Only this process ends its own loop: a quit posted by another
            // one is dropped.
            if (m.senderPid == plat::CurrentProcessId() && *q->onQuit) (*q->onQuit)(static_cast<int>(m.wParam));
            continue;
        }
        plat::DispatchMessage(m);
    }
    return G_SOURCE_CONTINUE;
}

void Finalize(GSource* source) { delete reinterpret_cast<QueueSource*>(source)->onQuit; }

GSourceFuncs kFuncs = {Prepare, Check, Dispatch, Finalize, nullptr, nullptr};

}  // namespace

guint AttachWindowQueue(std::function<void(int)> onQuit) {
    GSource* source = g_source_new(&kFuncs, sizeof(QueueSource));
    auto* q = reinterpret_cast<QueueSource*>(source);
    q->onQuit = new std::function<void(int)>(std::move(onQuit));
    q->tag = g_source_add_unix_fd(source, plat::MessageQueueFd(), G_IO_IN);
    g_source_set_name(source, "window queue");
    guint id = g_source_attach(source, g_main_context_get_thread_default());
    g_source_unref(source);
    return id;
}

namespace {

gboolean RunOnce(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void Free(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

namespace {
std::atomic<std::thread::id> g_gtkThread{};
}  // namespace

void MarkGtkThread() { g_gtkThread = std::this_thread::get_id(); }

bool OnGtkThread() { return std::this_thread::get_id() == g_gtkThread.load(); }

void RunOnGtk(std::function<void()> fn) {
    if (OnGtkThread()) {
        fn();
        return;
    }
    g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, RunOnce,
                               new std::function<void()>(std::move(fn)), Free);
}

}  // namespace klgtk
