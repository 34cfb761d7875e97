#include "ozzostarter2/gtk/MainWindowUSA.h"

#include <cstdlib>
#include <cstring>

#include "klgtk/CKLFrame.h"
#include "klgtk/QueueSource.h"
#include "ozzostarter2/Intake.h"
#include "ozzostarter2/StarterFlow.h"
#include "ozzostarter2/gtk/Bitmaps.h"
#include "plat/display.h"

namespace pmstart {

CMainWindowUSA::CMainWindowUSA(ProgramWindow& content) : content_(content) {}

CMainWindowUSA::~CMainWindowUSA() {
    DestroyControls();
    Destroy();
}

bool CMainWindowUSA::Create(const std::string& title, plat::WndProc program) {
    // "PMSTART" is the program's class: its procedure is bound by
    // replacement (it handles the flow, the kit the drawing).
    SetSubclass(true);
    SetSavedProcedure(std::move(program));
    if (!cWindow::Create(0, kMainWindowClass, title, 0, 0, 0, 0, kWindowWidth - 1, kWindowHeight - 1, nullptr))
        return false;
    if (GtkWidget* w = gtkWindow()) {
        klui::Surface icon = StarterBitmap(300);
        if (GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(icon.get(), 0, 0, icon.width(), icon.height())) {
            gtk_window_set_icon(GTK_WINDOW(w), pixbuf);
            g_object_unref(pixbuf);
        }
    }
    const plat::Hwnd target = hwnd();
    std::shared_ptr<std::atomic<bool>> pending = progressPending_;
    content_.SetProgressListener([target, pending] {
        // One repaint request at a time; the window reads the latest state.
        if (!pending->exchange(true)) plat::PostMessage(target, kMsgProgressChanged);
    });
    return true;
}

intptr_t CMainWindowUSA::OnCreate(const plat::CreateInfo*) {
    std::string face = LoadString(133);
    if (face.empty()) face = "Arial";
    regular_.Create(face, 9, 0);
    bold_.Create(face, 9, kit::kFontBold);
    regular2_.Create(face, 9, 0);
    return 1;
}

intptr_t CMainWindowUSA::OnEraseBackground(cairo_t* cr) {
    DrawPage(cr);
    return 1;
}

void CMainWindowUSA::DrawPage(cairo_t* cr) {
    if (!background_.loaded()) background_.LoadFromResource(303);
    background_.Draw(cr, 0, 0);
    if (layout_ != 1) {
        cBitmap upper;
        if (upper.LoadFromResource(301)) upper.Draw(cr, 24, 50);
    }
    if (layout_ == 0 || layout_ == 1) {
        cBitmap lower;
        if (lower.LoadFromResource(302)) lower.Draw(cr, 24, 124);
    }
}

intptr_t CMainWindowUSA::OnHitTest(int, int) { return kHitCaption; }

void CMainWindowUSA::OnDestroy() { DestroyControls(); }

bool CMainWindowUSA::AdmitsForeign(uint32_t message, uintptr_t wParam) const {
    return AdmitsMessage(message, wParam, plat::MessageSenderProcessId(), plat::CurrentProcessId());
}

intptr_t CMainWindowUSA::WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    switch (message) {
    case kMsgLayout:
        // The program's procedure has changed the content already.
        Sync();
        return 0;
    case kMsgProgressChanged:
        progressPending_->store(false);
        Sync();
        return 0;
    default:
        return cWindow::WindowProc(message, wParam, lParam);
    }
}

cWindow* CMainWindowUSA::FindControl(const std::string& name) const {
    auto it = controls_.find(name);
    return it == controls_.end() ? nullptr : it->second.get();
}

void CMainWindowUSA::DestroyControls() {
    for (auto& [name, control] : controls_) control->Destroy();
    controls_.clear();
}

void CMainWindowUSA::Sync() {
    if (!hwnd()) return;
    const InstallLayout content = content_.Content();
    if (content.layout() != layout_ && content.layout() >= 0) {
        BuildLayout(content);
        return;
    }
    if (content.shown() && !shown_ && layout_ >= 0) ApplyWindow();
    for (const LayoutControl& c : content.controls()) {
        cWindow* control = FindControl(c.name);
        if (!control) continue;
        if (c.kind == LayoutControl::kProgress) {
            auto* bar = static_cast<CProgressBar*>(control);
            bar->SetRange(c.rangeMax);
            if (bar->position() != c.position) {
                bar->SetPosition(c.position);
                bar->Invalidate();
            }
        } else if (c.kind == LayoutControl::kStatic && control->Text() != c.text) {
            control->SetText(c.text);
        }
    }
}

void CMainWindowUSA::BuildLayout(const InstallLayout& content) {
    // Every control of the old layout goes, window and object.
    DestroyControls();
    layout_ = content.layout();
    layoutStyle_ = (layout_ == 2 || layout_ == 3) ? kStylePopup : 0;
    SetStyle(layoutStyle_);
    // A static shows the page beneath it, pictures included: with the bare
    // skin the progress page's status strip came out half skin, half
    // picture.
    klui::Surface page(cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWindowWidth, kWindowHeight));
    cairo_t* pageCr = cairo_create(page.get());
    DrawPage(pageCr);
    cairo_destroy(pageCr);
    page_.Attach(std::move(page));
    for (const LayoutControl& c : content.controls()) {
        switch (c.kind) {
        case LayoutControl::kStatic: {
            auto control = std::make_unique<CImageStatic>();
            if (!control->Create(0, c.left, c.top, c.right, c.bottom, c.id, this)) break;
            // The page shows through: the same rectangle of it.
            control->SetBackground(&page_, c.left, c.top, c.right + 1, c.bottom + 1);
            control->SetFont(&regular_);
            control->SetText(c.text);
            controls_[c.name] = std::move(control);
            break;
        }
        case LayoutControl::kButton: {
            auto control = std::make_unique<CImageButton>();
            cBitmap bitmap;
            if (!bitmap.LoadFromResource(c.bitmap)) break;
            if (!control->Create(std::move(bitmap), c.name, c.left, c.top, c.id, this)) break;
            controls_[c.name] = std::move(control);
            break;
        }
        case LayoutControl::kProgress: {
            auto control = std::make_unique<CProgressBar>();
            if (!control->Create(c.text, c.left, c.top, c.right, c.bottom, c.id, this)) break;
            control->SetRange(c.rangeMax);
            control->SetPosition(c.position);
            controls_[c.name] = std::move(control);
            break;
        }
        }
    }
    ApplyWindow();
}

void CMainWindowUSA::ApplyWindow() {
    GtkWidget* w = gtkWindow();
    if (!w) return;
    gtk_widget_hide(w);
    Move(0, 0, kWindowWidth, kWindowHeight);
    gtk_widget_realize(w);
    cairo_region_t* region = klgtk::RoundedRegion(kWindowWidth, kWindowHeight, kCornerEllipse, kCornerEllipse);
    gtk_widget_shape_combine_region(w, region);
    cairo_region_destroy(region);
    for (auto& [name, control] : controls_) control->Show(true);
    Centre();
    shown_ = true;
    Invalidate();
}

bool DrawnWindowAvailable() {
    if (!plat::display::Use()) return false;
    return gtk_init_check(nullptr, nullptr);
}

int RunDrawnStarter(const std::string& raw, const std::string& processCommandLine) {
    klgtk::MarkGtkThread();
    ProgramWindow window;
    if (raw.empty()) {
        window.ShowErrorBox(0x180008, 221);
        return 0;
    }
    window.SetSeen(true);
    CStarterApp app(window);
    app.processCommandLine = processCommandLine;
    CMainWindowUSA drawn(window);
    int code = 0;
    {
        StarterMain main(app, window);
        main.makeWindow = [&drawn](const std::string& title, plat::WndProc proc) -> plat::Hwnd {
            return drawn.Create(title, std::move(proc)) ? drawn.hwnd() : 0;
        };
        if (!main.Create(raw)) {
            ShowCannotStartBox(window, WindowFailure());
            return 0;
        }
        const guint source = klgtk::AttachWindowQueue([&code](int exitCode) {
            code = exitCode;
            gtk_main_quit();
        });
        gtk_main();
        g_source_remove(source);
        window.Attach(0);
        if (!app.quitting.load()) app.Abandon();
        // The worker ends at its next stop-flag test after a cancel; the
        // flow joins it before the window's object goes.
        main.flow().Join();
    }
    return code;
}

}  // namespace pmstart
