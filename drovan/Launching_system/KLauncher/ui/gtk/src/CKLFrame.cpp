#include "klgtk/CKLFrame.h"

#include <cmath>
#include <future>

#include "klapp/FrameWindowProc.h"
#include "klapp/LauncherHost.h"
#include "klcore/CommonModules.h"
#include "klcore/KLArgParser.h"
#include "klcore/KLLog.h"
#include "klcore/KLUtil.h"
#include "plat/dialogs.h"
#include "plat/paths.h"
#include "plat/picture.h"
#include "klgtk/CKLResEditor.h"
#include "klgtk/QueueSource.h"
#include "klui/Pictures.h"

namespace klgtk {

namespace {

constexpr char kClassName[] = "klframewindow";

}  // namespace

cairo_region_t* RoundedRegion(int width, int height, int ellipseWidth, int ellipseHeight) {
    cairo_region_t* region = cairo_region_create();
    for (const auto& row : plat::picture::RoundedRectangle(width, height, ellipseWidth, ellipseHeight)) {
        cairo_rectangle_int_t r{row.x, row.y, row.width, row.height};
        cairo_region_union_rectangle(region, &r);
    }
    return region;
}

namespace {

GdkPixbuf* IconOf(int nation) {
    klui::Surface s = klui::BuiltinPicture(klui::PicturesOfNation(nation).icon);
    if (!s) return nullptr;
    return gdk_pixbuf_get_from_surface(s.get(), 0, 0, s.width(), s.height());
}

}  // namespace

CKLFrame::CKLFrame() = default;

CKLFrame::~CKLFrame() {
    *alive_ = false;
    editor_.reset();
    if (queueSource_ != 0) g_source_remove(queueSource_);
    if (hwnd_ != 0) plat::DestroyWindow(hwnd_);
    if (window_ != nullptr) gtk_widget_destroy(window_);
}

bool CKLFrame::Create(const std::string& title) {
    MarkGtkThread();
    // Each frame registers the class for its own procedure; a second frame
    // in one process (tests) replaces the first's registration.
    plat::UnregisterWindowClass(kl::kFrameWindowClass);
    plat::RegisterWindowClass(kl::kFrameWindowClass,
                              [this](plat::Hwnd h, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
                                  return kl::FrameWindowProc(this, h, msg, w, l);
                              });
    plat::CreateParams p;
    p.className = kl::kFrameWindowClass;
    p.title = title;
    hwnd_ = plat::CreateWindow(p);
    if (hwnd_ == 0) return false;
    queueSource_ = AttachWindowQueue([this](int code) {
        exitCode_ = code;
        gtk_main_quit();
    });

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    fixed_ = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window_), fixed_);
    surface_ = gtk_drawing_area_new();
    gtk_widget_add_events(surface_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                        GDK_LEAVE_NOTIFY_MASK);
    gtk_fixed_put(GTK_FIXED(fixed_), surface_, 0, 0);
    g_signal_connect(surface_, "draw", G_CALLBACK(OnDraw), this);
    g_signal_connect(surface_, "button-press-event", G_CALLBACK(OnPress), this);
    g_signal_connect(surface_, "button-release-event", G_CALLBACK(OnRelease), this);
    g_signal_connect(surface_, "motion-notify-event", G_CALLBACK(OnMotion), this);
    g_signal_connect(surface_, "leave-notify-event", G_CALLBACK(OnLeave), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKey), this);
    g_signal_connect(window_, "size-allocate", G_CALLBACK(OnAllocate), this);
    gtk_widget_show(fixed_);
    gtk_widget_show(surface_);
    std::string version;
    if (kl::FileVersionText(plat::ProgramPath().string(), &version) == 0) model_.SetVersionText(version);
    return true;
}

void CKLFrame::BuildUI(CKLArgParser* parser) {
    klui::Skin skin;
    if (parser != nullptr && parser->Script() != nullptr) skin = klui::ReadSkin(*parser->Script(), true);
    skin.nation = parser != nullptr ? (parser->ServiceCode() & 0xFF) : 1;
    BuildUI(skin);
}

void CKLFrame::BuildUI(const klui::Skin& skin) {
    model_.BuildUI(skin);
    RememberCaptions();
    if (GdkPixbuf* icon = IconOf(skin.nation)) {
        gtk_window_set_icon(GTK_WINDOW(window_), icon);
        g_object_unref(icon);
    }
    klui::PaneRect r = model_.paneRect();
    paneA_.Create("WebCtrlA", r.x, r.y, r.width, r.height, klui::ctl::kWebPane);
    paneB_.Create("WebCtrlB", r.x, r.y, r.width, r.height, klui::ctl::kWebPane);
    paneB_.klui::CMControl::Show(false);
    paneA_.Embed(GTK_FIXED(fixed_));
    paneB_.Embed(GTK_FIXED(fixed_));
    model_.SetPanes(&paneA_, &paneB_);
    ApplySize();
}

void CKLFrame::RememberCaptions() {
    std::vector<std::string> captions;
    for (auto& b : model_.extraButtons()) captions.push_back(b->caption());
    std::lock_guard<std::mutex> lk(captionsLock_);
    captions_ = std::move(captions);
}

void CKLFrame::ApplySize() {
    int w = model_.width() + 1;
    int h = model_.height() + 1;
    gtk_widget_set_size_request(surface_, w, h);
    gtk_window_resize(GTK_WINDOW(window_), w, h);
    PlacePanes();
    gtk_widget_realize(window_);
    cairo_region_t* region = RoundedRegion(w, h);
    gtk_widget_shape_combine_region(window_, region);
    cairo_region_destroy(region);
    GdkRectangle screen{0, 0, w, h};
    GdkDisplay* display = gtk_widget_get_display(window_);
    if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display)) {
        gdk_monitor_get_geometry(monitor, &screen);
    } else if (GdkMonitor* first = gdk_display_get_monitor(display, 0)) {
        gdk_monitor_get_geometry(first, &screen);
    }
    gtk_window_move(GTK_WINDOW(window_), screen.x + (screen.width - w) / 2, screen.y + (screen.height - h) / 2);
    gtk_widget_show(window_);
    gtk_widget_queue_draw(surface_);
}

void CKLFrame::PlacePanes() {
    klui::PaneRect r = model_.paneRect();
    paneA_.Place(r.x, r.y, r.width, r.height);
    paneB_.Place(r.x, r.y, r.width, r.height);
}

void CKLFrame::Post(std::function<void(CKLFrame&)> fn) {
    std::shared_ptr<std::atomic<bool>> alive = alive_;
    RunOnGtk([this, alive, fn = std::move(fn)] {
        if (!*alive) return;
        fn(*this);
        if (surface_ != nullptr) gtk_widget_queue_draw(surface_);
    });
}

void CKLFrame::SetLine(kl::FrameLine line, const std::string& text) {
    Post([line, text](CKLFrame& f) { f.model_.SetLine(line, text); });
}

void CKLFrame::SetBar(kl::FrameBar bar, uint32_t percent) {
    Post([bar, percent](CKLFrame& f) { f.model_.SetBar(bar, static_cast<int>(percent)); });
}

void CKLFrame::Raise() {
    if (window_ == nullptr) return;
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(window_), FALSE);
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

void CKLFrame::ShowDownloadDialog() {
    Post([](CKLFrame& f) {
        f.model_.ShowDownloadDialog();
        f.Raise();
    });
}

void CKLFrame::ShowUpdateDialog() {
    Post([](CKLFrame& f) {
        f.model_.ShowUpdateDialog();
        f.Raise();
    });
}

void CKLFrame::ShowReady() {
    Post([](CKLFrame& f) {
        f.model_.ShowReady();
        if (f.window_ != nullptr) {
            gtk_window_set_keep_above(GTK_WINDOW(f.window_), FALSE);
            gtk_widget_show(f.window_);
        }
    });
}

void CKLFrame::Hide() {
    // While the game's setup runs. On Windows the frame is hidden and comes
    // back with the update state; here it steps behind the windows above it
    // instead (the setup's, which map above it): a setup without a window
    // of its own, or a quick one, would otherwise make the launcher vanish
    // and come back for a moment.
    Post([](CKLFrame& f) {
        if (f.window_ == nullptr) return;
        gtk_window_set_keep_above(GTK_WINDOW(f.window_), FALSE);
        if (GdkWindow* w = gtk_widget_get_window(f.window_)) gdk_window_lower(w);
    });
}

namespace {

// The first extra button with the caption, without regard to case.
klui::CMPushButton* ButtonByCaption(klui::KLFrameModel& m, const std::string& caption) {
    for (auto& b : m.extraButtons()) {
        if (kl::ToLower(b->caption()) == kl::ToLower(caption)) return b.get();
    }
    return nullptr;
}

}  // namespace

bool CKLFrame::EnableButton(const std::string& caption, bool on) {
    if (ButtonCaptionIndex(caption) < 0) return false;
    Post([caption, on](CKLFrame& f) {
        if (auto* b = ButtonByCaption(f.model_, caption)) b->Enable(on);
    });
    return true;
}

bool CKLFrame::ShowButton(const std::string& caption, bool on) {
    if (ButtonCaptionIndex(caption) < 0) return false;
    Post([caption, on](CKLFrame& f) {
        if (auto* b = ButtonByCaption(f.model_, caption)) b->Show(on);
    });
    return true;
}

int CKLFrame::ButtonCaptionIndex(const std::string& caption) const {
    std::lock_guard<std::mutex> lk(captionsLock_);
    for (size_t i = 0; i < captions_.size(); ++i) {
        if (kl::ToLower(captions_[i]) == kl::ToLower(caption)) return static_cast<int>(i);
    }
    return -1;
}

std::string CKLFrame::ButtonCaption(int id) const {
    std::lock_guard<std::mutex> lk(captionsLock_);
    int index = id - klui::ctl::kFirstExtra;
    if (index < 0 || index >= static_cast<int>(captions_.size())) return {};
    return captions_[index];
}

void CKLFrame::ShowHtml(const std::string& page) {
    std::string text = page;
    if (text.empty()) {
        kl::ILauncherHost* host = kl::LauncherHost();
        text = host != nullptr ? host->CurrentPage() : std::string();
        if (text.empty()) text = "about:blank";
    }
    if (text.size() > 259) text.resize(259);  // the page buffer holds 260 bytes
    // A switch still waiting for its page ends now; then this one holds
    // both panes (the old page stays shown, the new pane waits hidden) until
    // the new page has loaded.
    paneA_.OnNextLoad(nullptr);
    paneB_.OnNextLoad(nullptr);
    paneA_.Release();
    paneB_.Release();
    const bool switching = model_.activePane() != klui::KLFrameModel::Active::kNone;
    if (switching) {
        paneA_.Hold();
        paneB_.Hold();
    }
    model_.ShowHtml(text);
    if (switching) {
        CMWebControl& next = model_.activePane() == klui::KLFrameModel::Active::kA ? paneA_ : paneB_;
        next.OnNextLoad([this] {
            paneA_.Release();
            paneB_.Release();
        });
    }
}

void CKLFrame::SetLayout(int type) {
    if (OnGtkThread()) {
        ChangeUI(type);
    } else {
        Post([type](CKLFrame& f) { f.ChangeUI(type); });
    }
}

int CKLFrame::MessageBox(const std::string& text, const std::string& caption, uint32_t type) {
    if (OnGtkThread()) return plat::MessageBox(hwnd_, text, caption, type);
    // Boxes asked for by work threads are shown by the GTK thread (the only
    // one that may touch GTK); the asking thread waits for the answer.
    auto answer = std::make_shared<std::promise<int>>();
    std::future<int> result = answer->get_future();
    plat::Hwnd owner = hwnd_;
    RunOnGtk([answer, owner, text, caption, type] { answer->set_value(plat::MessageBox(owner, text, caption, type)); });
    return result.get();
}

int CKLFrame::RunMessageLoop() {
    gtk_main();
    return exitCode_;
}

void CKLFrame::ChangeUI(int type) {
    model_.ChangeUI(type);
    ApplySize();
    Repaint();
}

bool CKLFrame::SetBackground(const std::optional<std::string>& path) {
    bool ok = model_.SetBackground(path);
    Repaint();
    return ok;
}

void CKLFrame::SetBoxTransparency(int percent) {
    model_.SetBoxTransparency(percent);
    Repaint();
}

void CKLFrame::SetFont(klui::FontKind kind, const klui::FontRecord& record) {
    model_.SetFont(kind, record);
    Repaint();
}

void CKLFrame::RemoveExtraButtons() {
    model_.RemoveExtraButtons();
    RememberCaptions();
    Repaint();
}

void CKLFrame::AddExtraButton(const std::string& caption, int width, int height) {
    model_.AddExtraButton(caption, width, height);
    RememberCaptions();
    Repaint();
}

void CKLFrame::SetNation(int nation) {
    model_.SetNation(nation);
    if (window_ != nullptr) {
        if (GdkPixbuf* icon = IconOf(nation)) {
            gtk_window_set_icon(GTK_WINDOW(window_), icon);
            g_object_unref(icon);
        }
    }
    Repaint();
}

void CKLFrame::OpenEditor() {
    if (!editor_) editor_ = std::make_unique<CKLResEditor>(this);
    editor_->Open();
}

void CKLFrame::Repaint() {
    if (surface_ != nullptr) gtk_widget_queue_draw(surface_);
    model_.RefreshActive();
}

void CKLFrame::PointerAt(int rootX, int rootY) {
    if (window_ == nullptr) return;
    int wx = 0, wy = 0;
    if (GdkWindow* gw = gtk_widget_get_window(window_)) {
        gdk_window_get_origin(gw, &wx, &wy);
    }
    if (model_.TrackVersionCorner(rootX, rootY, wx, wy, model_.width() + 1)) {
        gtk_widget_queue_draw(surface_);
    }
}

void CKLFrame::Click(int id) {
    // As the window system would report it: a command from the control.
    plat::SendMessage(hwnd_, kl::kMsgCommand, static_cast<uintptr_t>(id) & 0xFFFF, 0);
}

// The X server fills the window in the skin's colour the moment it is
// mapped, before GTK has drawn anything (under load that takes a while):
// never black. GTK gives the window its X background (none, which leaves
// black) as it first shows it; the size comes after that and before the
// window is mapped, so the colour is set there.
void CKLFrame::OnAllocate(GtkWidget* window, GdkRectangle*, gpointer self) {
    auto* f = static_cast<CKLFrame*>(self);
    GdkWindow* surface = gtk_widget_get_window(window);
    if (surface == nullptr || f->model_.width() <= 0) return;
    const uint32_t rgb = f->model_.BackdropColour();
    const GdkRGBA colour{((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1.0};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(surface, &colour);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

gboolean CKLFrame::OnDraw(GtkWidget*, cairo_t* cr, gpointer self) {
    auto* f = static_cast<CKLFrame*>(self);
    f->model_.Render(cr, f->pressed_);
    return TRUE;
}

gboolean CKLFrame::OnPress(GtkWidget*, GdkEventButton* e, gpointer self) {
    auto* f = static_cast<CKLFrame*>(self);
    if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return TRUE;
    int id = f->model_.ButtonAt(static_cast<int>(e->x), static_cast<int>(e->y));
    if (id != 0) {
        f->pressed_ = id;
        gtk_widget_queue_draw(f->surface_);
        return TRUE;
    }
    // Anywhere else the whole window drags the frame.
    gtk_window_begin_move_drag(GTK_WINDOW(f->window_), static_cast<int>(e->button), static_cast<int>(e->x_root),
                               static_cast<int>(e->y_root), e->time);
    return TRUE;
}

gboolean CKLFrame::OnRelease(GtkWidget*, GdkEventButton* e, gpointer self) {
    auto* f = static_cast<CKLFrame*>(self);
    if (e->button != 1 || f->pressed_ == 0) return TRUE;
    int id = f->pressed_;
    f->pressed_ = 0;
    gtk_widget_queue_draw(f->surface_);
    if (f->model_.ButtonAt(static_cast<int>(e->x), static_cast<int>(e->y)) == id) f->Click(id);
    return TRUE;
}

gboolean CKLFrame::OnMotion(GtkWidget*, GdkEventMotion* e, gpointer self) {
    static_cast<CKLFrame*>(self)->PointerAt(static_cast<int>(e->x_root), static_cast<int>(e->y_root));
    return FALSE;
}

gboolean CKLFrame::OnLeave(GtkWidget*, GdkEventCrossing*, gpointer self) {
    static_cast<CKLFrame*>(self)->PointerAt(-10000, -10000);
    return FALSE;
}

gboolean CKLFrame::OnKey(GtkWidget*, GdkEventKey* e, gpointer self) {
    // Escape is the Cancel button, with its question, in every state; other
    // keys belong to the page in the web pane.
    if (e->keyval != GDK_KEY_Escape) return FALSE;
    static_cast<CKLFrame*>(self)->Click(kl::kIdCancelButton);
    return TRUE;
}

gboolean CKLFrame::OnDelete(GtkWidget*, GdkEvent*, gpointer) {
    if (kl::ILauncherHost* host = kl::LauncherHost()) host->ConfirmClose();
    return TRUE;  // the application decides whether the launcher ends
}

void RegisterGtkFrame() {
    kl::RegisterFrameFactory([]() -> std::unique_ptr<kl::IFrame> {
        if (!gtk_init_check(nullptr, nullptr)) return nullptr;
        return std::make_unique<CKLFrame>();
    });
}

}  // namespace klgtk
