#include "klui/KLFrameModel.h"

#include <algorithm>

#include "klapp/FrameText.h"
#include "klcore/KLLog.h"
#include "klui/Pictures.h"

namespace klui {

Skin ReadSkin(LaunchScript& script, bool fetchBackground) {
    Skin skin;
    skin.boxTransparency = script.ReadBoxValue();
    struct Kind {
        const char* name;
        std::optional<FontRecord> Skin::*record;
    };
    for (const Kind& k : {Kind{"push", &Skin::push}, Kind{"inform", &Skin::inform}, Kind{"other", &Skin::other}}) {
        ScriptFont f;
        if (script.ReadFont(k.name, &f) == 1) {
            skin.*k.record = FontRecord::FromScript(f, static_cast<uint32_t>(script.ReadFontColor(k.name)));
        }
    }
    skin.buttons = script.ReadButtons();
    skin.uiType = script.UiType();
    if (fetchBackground) skin.background = script.FetchBackground();
    return skin;
}

KLFrameModel::KLFrameModel() {
    defaultBackground_.SetOrientation(CTileImage::kVertical);
    box_.SetOrientation(CTileImage::kVertical);
}

void KLFrameModel::CreateControls() {
    cancel_.Create(kl::LoadString(1002), 0, 0, 65, 23, ctl::kCancel);
    start_.Create(kl::LoadString(1001), 0, 0, 122, 47, ctl::kStart);
    bar1_.Create("Download", 0, 0, 0, 0, ctl::kBar1);
    bar2_.Create("File", 0, 0, 0, 0, ctl::kBar2);
    currentFile_.Create(kl::LoadString(1106), 0, 0, 270, 18, ctl::kCurrentFile);
    files_.Create(kl::LoadString(1105), 0, 0, 200, 18, ctl::kFiles);
    speed_.Create(kl::LoadString(1104), 0, 0, 200, 18, ctl::kSpeed);
    time_.Create(kl::LoadString(1103), 0, 0, 200, 18, ctl::kTime);
    status_.Create(kl::LoadString(1111), 0, 0, 500, 18, ctl::kStatus);
}

void KLFrameModel::BuildUI(const Skin& skin) {
    CreateControls();
    built_ = true;
    SetNation(skin.nation);
    bar1_.SetPicture(pic::kBarBack, CMProgressBar::kBackground, true);
    bar1_.SetPicture(pic::kBarFill, CMProgressBar::kFill, false);
    bar2_.SetPicture(pic::kBarBack, CMProgressBar::kBackground, true);
    bar2_.SetPicture(pic::kBarFill, CMProgressBar::kFill, false);
    defaultBackground_.SetPiece(pic::kBackFirst, CTileImage::kFirst);
    defaultBackground_.SetPiece(pic::kBackMiddle, CTileImage::kMiddle);
    defaultBackground_.SetPiece(pic::kBackLast, CTileImage::kLast);
    box_.SetPiece(pic::kBoxFirst, CTileImage::kFirst);
    box_.SetPiece(pic::kBoxMiddle, CTileImage::kMiddle);
    box_.SetPiece(pic::kBoxLast, CTileImage::kLast);
    box_.SetSize(488, 90);
    boxAlpha_ = (100 - skin.boxTransparency) * 255 / 100;
    SetLayout(skin.uiType);
    SetBackground(skin.background);

    push_ = skin.push.value_or(FontRecord::Default());
    inform_ = skin.inform.value_or(FontRecord::Default());
    other_ = skin.other.value_or(FontRecord::Default());
    cancel_.SetFont(&push_);
    status_.SetFont(&inform_);
    for (CMStatic* line : {&currentFile_, &files_, &speed_, &time_}) line->SetFont(&other_);

    for (const ScriptButton& b : skin.buttons) AddExtraButton(b.text, b.width, b.height);
}

void KLFrameModel::SetNation(int nation) {
    nation_ = nation;
    NationPictures p = PicturesOfNation(nation);
    logo_.Release();
    if (p.logo != 0) logo_.LoadResource(p.logo);
    if (p.startNormal != 0) {
        start_.LoadPicture(p.startNormal, CMStartButton::kNormal, true);
        start_.LoadPicture(p.startPressed, CMStartButton::kPressed, true);
        start_.LoadPicture(p.startDisabled, CMStartButton::kDisabled, true);
    } else {
        start_.ReleasePictures();
    }
    if (built_) Compose();
}

void KLFrameModel::SetLayout(int type) {
    width_ = 510;
    if (type == 1) {
        height_ = 604;
        offset_ = 157;
        pane_ = {56, 37, 403, 337};
    } else {
        height_ = 445;
        offset_ = 0;
        pane_ = {12, 35, 486, 184};
    }
    cancel_.Move(435, 415 + offset_);
    start_.Move(195, 350 + offset_);
    bar1_.Move(20, 262 + offset_);
    bar2_.Move(20, 302 + offset_);
    currentFile_.Move(25, 277 + offset_);
    files_.Move(25, 317 + offset_);
    speed_.Move(300, 277 + offset_);
    time_.Move(300, 317 + offset_);
    status_.Move(20, 230 + offset_);
    for (auto& b : extra_) b->Move(b->x(), height_ - 30);
}

void KLFrameModel::ChangeUI(int type) {
    SetLayout(type);
    skinBackground_.Release();
    Compose();
}

bool KLFrameModel::SetBackground(const std::optional<std::string>& path) {
    skinBackground_.Release();
    bool ok = true;
    if (path && !path->empty() && !skinBackground_.LoadFile(*path)) {
        kl::WriteLog("[WARNING] Fail to load background file %s. Use default background", path->c_str());
        ok = false;
    }
    Compose();
    return ok;
}

void KLFrameModel::SetBoxTransparency(int percent) {
    percent = std::clamp(percent, 0, 100);
    boxAlpha_ = (100 - percent) * 255 / 100;
    Compose();
}

void KLFrameModel::SetFont(FontKind kind, const FontRecord& record) {
    switch (kind) {
        case FontKind::kPush: push_ = record; break;
        case FontKind::kInform: inform_ = record; break;
        case FontKind::kOther: other_ = record; break;
    }
}

const FontRecord& KLFrameModel::font(FontKind kind) const {
    switch (kind) {
        case FontKind::kPush: return push_;
        case FontKind::kInform: return inform_;
        default: return other_;
    }
}

void KLFrameModel::RemoveExtraButtons() { extra_.clear(); }

bool KLFrameModel::AddExtraButton(const std::string& caption, int width, int height) {
    // The window procedure serves ids up to ctl::kLastExtra.
    if (extra_.size() >= static_cast<size_t>(ctl::kLastExtra - ctl::kFirstExtra + 1)) return false;
    int x = 10;
    for (auto& b : extra_) x += b->width() + 5;
    auto button = std::make_unique<CMPushButton>();
    button->Create(caption, x, height_ - 30, width, height, ctl::kFirstExtra + static_cast<int>(extra_.size()));
    button->SetFont(&push_);
    button->SetBackground(memory_.get());
    extra_.push_back(std::move(button));
    return true;
}

uint32_t KLFrameModel::BackdropColour() {
    if (!memory_) Compose();
    cairo_surface_t* s = memory_.get();
    if (s == nullptr || width_ <= 0 || height_ <= 0) return 0;
    uint64_t r = 0, g = 0, b = 0;
    for (int y = 0; y < height_; ++y) {
        for (int x = 0; x < width_; ++x) {
            const uint32_t px = PixelAt(s, x, y);
            r += (px >> 16) & 0xFF;
            g += (px >> 8) & 0xFF;
            b += px & 0xFF;
        }
    }
    const uint64_t n = static_cast<uint64_t>(width_) * static_cast<uint64_t>(height_);
    return Px(static_cast<int>(r / n), static_cast<int>(g / n), static_cast<int>(b / n));
}

void KLFrameModel::Compose() {
    memory_ = NewPicture(width_, height_);
    cairo_t* cr = cairo_create(memory_.get());
    if (skinBackground_.Loaded()) {
        skinBackground_.DrawPlain(cr, 0, 0);
    } else {
        defaultBackground_.SetSize(width_, height_);
        defaultBackground_.DrawPlain(cr, 0, 0);
        logo_.DrawTransparent(cr, 10, 8);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        // A line from x 10 to 500 covers 10..499, as a drawn line leaves out its end.
        SetSourceColorref(cr, Rgb(200, 200, 200));
        cairo_rectangle(cr, 10, height_ - 40, 490, 1);
        cairo_fill(cr);
        SetSourceColorref(cr, Rgb(255, 255, 255));
        cairo_rectangle(cr, 10, height_ - 39, 490, 1);
        cairo_fill(cr);
    }
    box_.DrawBlended(cr, 10, height_ - 195, boxAlpha_);
    cairo_destroy(cr);
    AttachBackground();
}

void KLFrameModel::AttachBackground() {
    for (CMStatic* line : {&status_, &currentFile_, &files_, &speed_, &time_}) line->SetBackground(memory_.get());
    cancel_.SetBackground(memory_.get());
    start_.SetBackground(memory_.get());
    for (auto& b : extra_) b->SetBackground(memory_.get());
}

CMStatic& KLFrameModel::line(kl::FrameLine which) {
    switch (which) {
        case kl::FrameLine::kStatus: return status_;
        case kl::FrameLine::kCurrentFile: return currentFile_;
        case kl::FrameLine::kFiles: return files_;
        case kl::FrameLine::kSpeed: return speed_;
        case kl::FrameLine::kTimeLeft: break;
    }
    return time_;
}

void KLFrameModel::SetLine(kl::FrameLine which, const std::string& text) { line(which).SetText(text); }

void KLFrameModel::ShowDownloadDialog() {
    kl::WriteLog("[INFORM] Show download Dialog");
    start_.Enable(false);
    SetBar1(0);
    SetBar2(0);
    for (const kl::FigureLine& figure : kl::FiguresAtStart()) SetLine(figure.line, figure.text);
}

void KLFrameModel::ShowUpdateDialog() {
    kl::WriteLog("[INFORM] Show update Dialog");
    start_.Enable(false);
    SetBar1(0);
    SetBar2(0);
    for (const kl::FigureLine& figure : kl::FiguresAtStart()) SetLine(figure.line, figure.text);
}

void KLFrameModel::ShowReady() {
    start_.Enable(true);
    SetBar1(100);
    SetBar2(100);
    for (const kl::FigureLine& figure : kl::FiguresWhenReady()) SetLine(figure.line, figure.text);
}

void KLFrameModel::ShowHtml(const std::string& page) {
    switch (active_) {
        case Active::kNone:
            active_ = Active::kA;
            if (paneA_) paneA_->Navigate(page);
            break;
        case Active::kA:
            if (paneA_) {
                paneA_->Navigate("about:blank");
                paneA_->Show(false);
            }
            if (paneB_) paneB_->Show(true);
            active_ = Active::kB;
            if (paneB_) paneB_->Navigate(page);
            break;
        case Active::kB:
            if (paneA_) paneA_->Show(true);
            active_ = Active::kA;
            if (paneA_) paneA_->Navigate(page);
            if (paneB_) {
                paneB_->Navigate("about:blank");
                paneB_->Show(false);
            }
            break;
    }
    kl::WriteLog("[INFORM] Show html %s", page.c_str());
}

void KLFrameModel::RefreshActive() {
    IWebPane* pane = active_ == Active::kA ? paneA_ : active_ == Active::kB ? paneB_ : nullptr;
    if (pane) pane->Refresh();
}

bool KLFrameModel::TrackVersionCorner(int px, int py, int wx, int wy, int cw) {
    bool inCorner = wx + cw - px < 6 && py - wy < 6;
    if (inCorner && !versionShown_) {
        versionShown_ = true;
        return true;
    }
    if (!inCorner && versionShown_) {
        versionShown_ = false;
        return true;
    }
    return false;
}

void KLFrameModel::Render(cairo_t* cr, int pressedId) {
    if (!memory_) Compose();
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, memory_.get(), 0, 0);
    // The window is one pixel wider and taller than the picture: its last
    // column and row continue the picture's edge.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_rectangle(cr, 0, 0, width_ + 1, height_ + 1);
    cairo_fill(cr);
    cairo_restore(cr);
    auto at = [cr](const CMControl& c, auto&& draw) {
        if (!c.Created() || !c.visible()) return;
        cairo_save(cr);
        cairo_translate(cr, c.x(), c.y());
        cairo_rectangle(cr, 0, 0, c.width(), c.height());
        cairo_clip(cr);
        draw();
        cairo_restore(cr);
    };
    for (CMStatic* line : {&status_, &currentFile_, &files_, &speed_, &time_}) {
        at(*line, [&] { line->Draw(cr); });
    }
    for (CMProgressBar* bar : {&bar1_, &bar2_}) {
        at(*bar, [&] { bar->Draw(cr); });
    }
    auto state = [pressedId](const CMButton& b) {
        unsigned s = 0;
        if (b.id() == pressedId) s |= kStateSelected;
        if (!b.enabled()) s |= kStateDisabled;
        return s;
    };
    std::vector<CMButton*> buttons{&cancel_, &start_};
    for (auto& b : extra_) buttons.push_back(b.get());
    for (CMButton* b : buttons) {
        at(*b, [&] { b->Draw(DrawItem{state(*b), cr}); });
    }
    if (versionShown_) DrawText(cr, FontRecord::Default(), width_ + 1 - 75, 5, versionText_, kVersionColour);
}

int KLFrameModel::ButtonAt(int x, int y) const {
    if (start_.Contains(x, y)) return start_.enabled() ? ctl::kStart : 0;
    if (cancel_.Contains(x, y)) return cancel_.enabled() ? ctl::kCancel : 0;
    for (auto& b : extra_) {
        if (b->Contains(x, y)) return b->enabled() ? b->id() : 0;
    }
    return 0;
}

std::optional<std::string> KLFrameModel::ExtraCaption(int id) const {
    for (auto& b : extra_) {
        if (b->id() == id) return b->caption();
    }
    return std::nullopt;
}

}  // namespace klui
