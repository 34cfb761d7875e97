#include "WndSolvaneUI.h"

#include <gtk/gtk.h>

#include <filesystem>

#include "BuiltinPages.h"
#include "External.h"
#include "Navigation.h"
#include "Resources.h"
#include "SolvaneCommon/SolvaneCommon.h"
#include "UIInfo.h"
#include "mesilo/ZxLogger.h"
#include "plat/checkedfetch.h"
#include "plat/dialogs.h"
#include "plat/picture.h"
#include "plat/process.h"
#include "plat/tray.h"
#include "plat/webview.h"

// Last: Xlib's macros would spoil the headers above.
#include "place_gtk.h"

namespace solvaneui {

namespace {

MESILO_ZXLOGGER(s_log, "solvaneui");

constexpr uint32_t kCommand = 0x0111;

GdkPixbuf* Pixbuf(const plat::picture::Image& image) {
    if (image.width <= 0) return nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height);
    guchar* row = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < image.height; ++y, row += stride) {
        for (int x = 0; x < image.width; ++x) {
            const uint32_t p = image.At(x, y);
            row[x * 4 + 0] = static_cast<guchar>(p >> 16);
            row[x * 4 + 1] = static_cast<guchar>(p >> 8);
            row[x * 4 + 2] = static_cast<guchar>(p);
            row[x * 4 + 3] = static_cast<guchar>(p >> 24);
        }
    }
    return pixbuf;
}

GdkRGBA Rgba(uint32_t rgb) {
    return GdkRGBA{((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1.0};
}

// The window's own surface in the skin's colour rather than the theme's
// grey (seen only where no view has painted yet).
gboolean OnDrawSkin(GtkWidget*, cairo_t* cr, gpointer) {
    const GdkRGBA skin = Rgba(kSkinColour);
    gdk_cairo_set_source_rgba(cr, &skin);
    cairo_paint(cr);
    return FALSE;
}

// The X server fills the window in the skin's colour the moment it is
// mapped, before GTK has drawn anything. GTK gives the window an X
// background from its style as it first shows the window (none, which
// leaves black, for this window); the window gets its size after that and
// before it is mapped, so the colour is set there.
void OnAllocateSkin(GtkWidget* window, GdkRectangle*, gpointer) {
    GdkWindow* surface = gtk_widget_get_window(window);
    if (surface == nullptr) return;
    const GdkRGBA skin = Rgba(kSkinColour);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(surface, &skin);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// Pages whose top-level documents get window.external: the host list's
// names and their subdomains, plus the built-in pages.
std::vector<std::string> BridgePatterns(const plat::fetch::Policy& policy) {
    std::vector<std::string> patterns = {std::string(kResourceScheme) + "://pages/*"};
    for (const auto& host : policy.hosts) {
        for (const char* scheme : {"https", "http"}) {
            if (std::string(scheme) == "http" && !policy.allowPlainHttp) continue;
            patterns.push_back(std::string(scheme) + "://" + host + "/*");
            patterns.push_back(std::string(scheme) + "://*." + host + "/*");
        }
    }
    return patterns;
}

}  // namespace

// One web view of the main window with its page-facing half.
class CMWebControlEx : public IPageView, public IExternalHost {
public:
    CMWebControlEx(CWndSolvaneUI& window, CMngUIMessage& messages, const CMngResource& resources, int index,
                   TitleBar bar)
        : window_(window), messages_(messages), resources_(resources), index_(index), bar_(bar) {}

    // Makes the view inside `fixed` at the window's size.
    bool Create(GtkWidget* fixed, int width, int height, const plat::fetch::Policy& policy) {
        view_ = static_cast<GtkWidget*>(plat::webview::Create());
        if (view_ == nullptr) return false;
        plat::webview::SetBackground(view_, kSkinColour);
        gtk_widget_set_size_request(view_, width, height);
        gtk_fixed_put(GTK_FIXED(fixed), view_, 0, 0);
        g_signal_connect(view_, "button-press-event", G_CALLBACK(OnPress), this);
        plat::webview::SetLoadHandler(view_, [this](const plat::webview::LoadEvent& e) {
            if (e.kind == plat::webview::LoadEvent::kFinished) {
                window_.OnViewLoaded(index_, e.httpStatus);
            } else {
                MESILO_ZXLOG(s_log, mesilo::Logger::Level::Info)
                    << "NavigateError " << e.url << " " << e.message;
                window_.OnViewFailed(index_, e.networkError, e.cancelled);
            }
        });
        plat::webview::SetNavigationPolicy(view_, [this, policy](const plat::webview::NavigationRequest& r) {
            // A command whose frame became known only at its answer comes
            // with the page that was shown when it was asked for.
            const bool allowed =
                PageAllowed(policy, r.pageUrl.empty() ? plat::webview::CurrentUrl(view_) : r.pageUrl);
            switch (ClassifyNavigation(r.url, r.topFrame, allowed)) {
                case Navigation::kCommand:
                    messages_.ExecuteXCommand(r.url, false, nullptr);
                    return false;
                case Navigation::kDroppedCommand:
                    MESILO_ZXLOG(s_log, mesilo::Logger::Level::Warn)
                        << "command not known to come from an allowed top-level document (a frame, a page with "
                           "frames, or a page that may not send one) dropped: "
                        << r.url;
                    return false;
                case Navigation::kLoad:
                    break;
            }
            return true;
        });
        plat::webview::Bridge bridge;
        bridge.methods = ExternalMethodNames();
        bridge.urlPatterns = BridgePatterns(policy);
        bridge.pageAllowed = [policy](const std::string& url) { return PageAllowed(policy, url); };
        bridge.commandPrefixes = {"xLauncher", "ExLauncher"};
        bridge.call = [this](const std::string& method, const std::vector<std::string>& args) {
            MESILO_ZXLOG(s_log, mesilo::Logger::Level::Debug) << "Call From JavaScript : " << method;
            return InvokeExternal(LookupExternal(method), args, messages_, *this);
        };
        plat::webview::EnableBridge(view_, std::move(bridge));
        gtk_widget_show(view_);
        return true;
    }

    GtkWidget* widget() const { return view_; }

    // IPageView
    void Navigate(const std::string& url) override {
        if (view_ == nullptr || url.empty()) return;
        const std::string resolved = ResolveAddress(url, PageFolder());
        if (resolved.empty()) {
            MESILO_ZXLOG(s_log, mesilo::Logger::Level::Warn) << "Navigate refused: no page of the program's own " << url;
            return;
        }
        if (!plat::webview::Navigate(view_, resolved)) {
            MESILO_ZXLOG(s_log, mesilo::Logger::Level::Error) << "Navigate Error " << resolved;
        }
    }
    void RunScript(const std::string& script) override { plat::webview::RunScript(view_, script); }
    void ReadMainResource(std::function<void(std::string)> done) override {
        if (view_ == nullptr || !plat::webview::ReadMainResource(view_, done)) done({});
    }

    // IExternalHost
    void Minimize() override { window_.Minimize(); }
    void Normalize() override { window_.ShowForeground(); }
    void HideToTray() override { window_.Hide(); }
    void SetTitleBar(int left, int top, int right, int bottom) override { bar_ = {left, top, right, bottom}; }
    void NavigateHere(const std::string& url) override { Navigate(url); }
    std::optional<std::string> ChooseFolder() override {
        const int language = GetLanguageCode();
        GtkWidget* toplevel = gtk_widget_get_toplevel(view_);
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            resources_.String(language, 4101).c_str(), GTK_WINDOW(toplevel),
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, resources_.String(language, 4098).c_str(), GTK_RESPONSE_CANCEL,
            resources_.String(language, 4097).c_str(), GTK_RESPONSE_ACCEPT, nullptr);
        // Placed as the platform's own boxes and choosers are: over this
        // window, whole inside the work area.
        platgtk::PlaceChooser(GTK_WINDOW(dialog), toplevel);
        std::optional<std::string> chosen;
        if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                chosen = name;
                g_free(name);
            }
        }
        gtk_widget_destroy(dialog);
        return chosen;
    }
    void OpenInBrowser(const std::string& url) override {
        if (!plat::OpenDocument(url)) {
            MESILO_ZXLOG(s_log, mesilo::Logger::Level::Warn) << "popup failed: " << url;
        }
    }
    void ShowError(uint32_t code) override { ShowSolvaneErrorMessage(code); }
    void ShowNotice(const std::string& text) override {
        plat::MessageBox(0, text, kSolvaneErrorCaption, plat::mb::kOk | plat::mb::kIconInformation);
    }

private:
    // A press in the title-bar area drags the borderless window.
    static gboolean OnPress(GtkWidget* widget, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<CMWebControlEx*>(data);
        if (event->type != GDK_BUTTON_PRESS || event->button != 1) return FALSE;
        const int x = static_cast<int>(event->x), y = static_cast<int>(event->y);
        const TitleBar& b = self->bar_;
        if (x < b.left || x >= b.right || y < b.top || y >= b.bottom) return FALSE;
        gtk_window_begin_move_drag(GTK_WINDOW(gtk_widget_get_toplevel(widget)), 1, static_cast<int>(event->x_root),
                                   static_cast<int>(event->y_root), event->time);
        return TRUE;
    }

    CWndSolvaneUI& window_;
    CMngUIMessage& messages_;
    const CMngResource& resources_;
    int index_;
    TitleBar bar_;
    GtkWidget* view_ = nullptr;
};

CWndSolvaneUI::CWndSolvaneUI(const CMngSolvaneUIInfo& info, const CMngResource& resources, CMngUIMessage& messages)
    : info_(info), resources_(resources), messages_(messages) {}

CWndSolvaneUI::~CWndSolvaneUI() {
    if (trayAdded_) plat::tray::Remove(hwnd_, kTrayIconId);
    if (hwnd_ != 0 && plat::IsWindow(hwnd_)) plat::DestroyWindow(hwnd_);
    if (toplevel_ != nullptr) gtk_widget_destroy(static_cast<GtkWidget*>(toplevel_));
    plat::UnregisterWindowClass(kMainWindowClass);
}

void* CWndSolvaneUI::View(int index) const {
    return index >= 0 && index < 2 && browsers_[static_cast<size_t>(index)]
               ? browsers_[static_cast<size_t>(index)]->widget()
               : nullptr;
}

namespace {

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    // The window's close command: the page logic hides or ends.
    static_cast<CWndSolvaneUI*>(data)->Pages().OnCloseCommand();
    return TRUE;
}

}  // namespace

bool CWndSolvaneUI::Create(bool withViews) {
    gtk_ = withViews;
    plat::UnregisterWindowClass(kMainWindowClass);
    if (!plat::RegisterWindowClass(kMainWindowClass, [this](plat::Hwnd h, uint32_t m, uintptr_t w, intptr_t l) {
            return Proc(h, m, w, l);
        })) {
        return false;
    }
    plat::CreateParams p;
    p.className = kMainWindowClass;
    p.title = info_.title;
    hwnd_ = plat::CreateWindow(p);
    if (hwnd_ == 0) return false;
    plat::SetProp(hwnd_, "CWndSolvaneUI", this);

    // The tray icon, with the caption as its tip.
    plat::tray::Icon icon;
    icon.owner = hwnd_;
    icon.id = kTrayIconId;
    icon.callbackMessage = kMsgTray;
    icon.tip = info_.title;
    icon.image = CMngResource::Icon(16);
    trayAdded_ = plat::tray::Add(icon);

    IPageView* views[2] = {nullptr, nullptr};
    if (gtk_) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        toplevel_ = window;
        gtk_window_set_title(GTK_WINDOW(window), info_.title.c_str());
        gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
        gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
        gtk_window_set_default_size(GTK_WINDOW(window), info_.width, info_.height);
        if (GdkPixbuf* big = Pixbuf(CMngResource::Icon(32))) {
            gtk_window_set_icon(GTK_WINDOW(window), big);
            g_object_unref(big);
        }
        g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), this);
        gtk_widget_set_app_paintable(window, TRUE);
        g_signal_connect(window, "draw", G_CALLBACK(OnDrawSkin), nullptr);
        g_signal_connect_after(window, "size-allocate", G_CALLBACK(OnAllocateSkin), nullptr);
        GtkWidget* fixed = gtk_fixed_new();
        gtk_container_add(GTK_CONTAINER(window), fixed);
        gtk_widget_show(fixed);
        plat::webview::RegisterPageScheme(kResourceScheme, [](const std::string& url, std::string* m, std::string* b) {
            return ServeBuiltin(url, m, b);
        });
        const plat::fetch::Policy policy = plat::fetch::UpdatePolicy();
        // Pages of hosts whose certificates the settings' extra roots sign
        // (a local portal's own CA) load like those the system trusts.
        plat::webview::TrustExtraRoots(policy.caFile);
        for (int index : {1, 0}) {
            auto browser = std::make_unique<CMWebControlEx>(*this, messages_, resources_, index, info_.titleBar);
            if (browser->Create(fixed, info_.width, info_.height, policy)) {
                views[index] = browser.get();
                browsers_[static_cast<size_t>(index)] = std::move(browser);
            }
        }
    }
    pages_ = std::make_unique<CPageStates>(info_, views[0], views[1], *this, [] { return GetLanguageCode(); });
    pages_->Start();

    if (gtk_) {
        GtkWidget* window = static_cast<GtkWidget*>(toplevel_);
        gtk_widget_realize(window);
        if (info_.roundEdges) {
            // Corners rounded on 9 x 9 ellipses.
            cairo_region_t* region = cairo_region_create();
            for (const auto& row : plat::picture::RoundedRectangle(info_.width, info_.height)) {
                cairo_rectangle_int_t r{row.x, row.y, row.width, row.height};
                cairo_region_union_rectangle(region, &r);
            }
            gtk_widget_shape_combine_region(window, region);
            cairo_region_destroy(region);
        }
        GdkRectangle screen{0, 0, info_.width, info_.height};
        GdkDisplay* display = gtk_widget_get_display(window);
        if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display)) {
            gdk_monitor_get_geometry(monitor, &screen);
        } else if (GdkMonitor* first = gdk_display_get_monitor(display, 0)) {
            gdk_monitor_get_geometry(first, &screen);
        }
        gtk_window_move(GTK_WINDOW(window), screen.x + (screen.width - info_.width) / 2,
                        screen.y + (screen.height - info_.height) / 2);
        gtk_widget_show(window);
    }
    return true;
}

void CWndSolvaneUI::Run() {
    plat::Msg m;
    while (plat::GetMessage(&m)) plat::DispatchMessage(m);
}

void CWndSolvaneUI::Deliver(uint32_t message, const std::string& first, const std::string& second) {
    if (hwnd_ == 0) return;
    plat::SendMessage(hwnd_, message, reinterpret_cast<uintptr_t>(&first), reinterpret_cast<intptr_t>(&second));
}

void CWndSolvaneUI::Close() {
    // Posted: the UI thread may itself be waiting on the runtime right now
    // (a page's "close" waits for the runtime's answer).
    if (hwnd_ != 0) plat::PostMessage(hwnd_, plat::wm::kClose);
}

void CWndSolvaneUI::ShowForeground() {
    if (toplevel_ == nullptr) return;
    GtkWindow* w = GTK_WINDOW(toplevel_);
    gtk_widget_show(GTK_WIDGET(w));
    gtk_window_deiconify(w);
    gtk_window_present(w);
}

void CWndSolvaneUI::Minimize() {
    if (toplevel_ != nullptr) gtk_window_iconify(GTK_WINDOW(toplevel_));
}

void CWndSolvaneUI::Hide() {
    if (toplevel_ != nullptr) gtk_widget_hide(static_cast<GtkWidget*>(toplevel_));
}

void CWndSolvaneUI::SetForeBrowser(int index) {
    for (int i = 0; i < 2; ++i) {
        if (GtkWidget* view = static_cast<GtkWidget*>(View(i))) {
            if (i == index) {
                gtk_widget_show(view);
            } else {
                gtk_widget_hide(view);
            }
        }
    }
}

void CWndSolvaneUI::CloseFramework() { messages_.SendCloseFramework(); }

void CWndSolvaneUI::DestroyWindow() {
    if (hwnd_ != 0 && plat::IsWindow(hwnd_)) plat::DestroyWindow(hwnd_);
}

void CWndSolvaneUI::OnViewLoaded(int index, int httpStatus) {
    if (ClassifyStatus(httpStatus) == LoadOutcome::kServerError) pages_->OnServerError();
    pages_->OnPageLoaded(index);
}

void CWndSolvaneUI::OnViewFailed(int, bool networkError, bool cancelled) {
    if (ClassifyLoadFailure(networkError, cancelled) != LoadOutcome::kUnreachable) return;
    ShowForeground();
    pages_->OnUnreachable();
}

intptr_t CWndSolvaneUI::OnTrayNotify(uint32_t id, uint32_t mouse) {
    if (id != kTrayIconId) return 0;
    if (mouse == plat::tray::kRButtonUp) {
        if (const auto* menu = resources_.TrayMenu(GetLanguageCode())) plat::tray::TrackMenu(hwnd_, *menu, 0);
    } else if (mouse == plat::tray::kLButtonDoubleClick) {
        plat::SendMessage(hwnd_, kCommand, kTrayNormalize, 0);
    }
    return 1;
}

intptr_t CWndSolvaneUI::Proc(plat::Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    const auto* first = reinterpret_cast<const std::string*>(wParam);
    const auto* second = reinterpret_cast<const std::string*>(lParam);
    switch (message) {
        case kMsgExLauncherStep:
            if (pages_) pages_->OnExLauncherStep(*first, *second);
            return 0;
        case kMsgProgressInfo:
            if (pages_) pages_->OnProgressInfo(*first, *second);
            return 0;
        case kMsgExLauncherError:
            if (pages_) pages_->OnExLauncherError(*first, *second);
            return 0;
        case kMsgNavigate:
            if (pages_) pages_->Navigate(*first);
            return 0;
        case kMsgMinimize:
            Minimize();
            return 0;
        case kMsgNormalize:
            ShowForeground();
            return 0;
        case kMsgHideToTray:
            Hide();
            return 0;
        case kMsgTray:
            return OnTrayNotify(static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
        case kCommand:
            if (pages_) pages_->CallTrayIcon(static_cast<int>(wParam & 0xFFFF));
            return 0;
        case plat::wm::kClose:
            DestroyWindow();
            return 0;
        case plat::wm::kDestroy:
            if (trayAdded_) plat::tray::Remove(hwnd, kTrayIconId);
            trayAdded_ = false;
            plat::PostQuitMessage(0);
            return 0;
        default:
            return plat::DefWindowProc(hwnd, message, wParam, lParam);
    }
}

}  // namespace solvaneui
