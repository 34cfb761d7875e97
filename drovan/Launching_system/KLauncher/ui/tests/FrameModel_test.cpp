// The frame's layout, composed background, page switch and skin reading.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "PixelHelpers.h"
#include "klcore/KLArgParser.h"
#include "klcore/KLLog.h"
#include "klcore/LaunchScript.h"
#include "klui/KLFrameModel.h"
#include "klui/Pictures.h"
#include "testsupport.h"

using namespace klui;
using namespace kluitest;

namespace {

constexpr uint32_t kBoxBody = Px(250, 251, 253);
constexpr uint32_t kBackMiddle = Px(236, 240, 246);
constexpr uint32_t kBackTop = Px(52, 72, 104);

Skin CoreSkin(int boxTransparency = 0, int nation = 1) {
    Skin s;
    s.nation = nation;
    s.boxTransparency = boxTransparency;
    return s;
}

TEST(FrameModel, DefaultBackgroundWithLogoLinesAndBox) {
    KLFrameModel frame;
    frame.BuildUI(CoreSkin());
    cairo_surface_t* m = frame.memoryPicture();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(cairo_image_surface_get_width(m), 510);
    EXPECT_EQ(cairo_image_surface_get_height(m), 445);
    // The two lines above the buttons, x 10 up to 499.
    EXPECT_EQ(PixelAt(m, 10, 405), Px(200, 200, 200));
    EXPECT_EQ(PixelAt(m, 499, 405), Px(200, 200, 200));
    EXPECT_EQ(PixelAt(m, 10, 406), Px(255, 255, 255));
    EXPECT_EQ(PixelAt(m, 499, 406), Px(255, 255, 255));
    EXPECT_EQ(PixelAt(m, 500, 405), kBackMiddle);
    EXPECT_EQ(PixelAt(m, 9, 406), kBackMiddle);
    // Logo at (10, 8): its blocks, and its key colour shows the background.
    EXPECT_EQ(PixelAt(m, 12, 11), Px(214, 96, 40));
    EXPECT_EQ(PixelAt(m, 10, 8), kBackTop);
    EXPECT_TRUE(PixelsOf(m, kKeyColour).empty());
    // Box at (10, 250), 488 x 90, opaque.
    EXPECT_EQ(PixelAt(m, 100, 300), kBoxBody);
    EXPECT_EQ(PixelAt(m, 10, 250), Px(120, 140, 176));
    EXPECT_EQ(PixelAt(m, 100, 341), kBackMiddle);
}

TEST(FrameModel, BoxTransparencyGivesAlpha) {
    struct Case {
        int transparency, alpha;
    };
    for (Case c : {Case{0, 255}, Case{50, 127}, Case{100, 0}}) {
        KLFrameModel frame;
        frame.BuildUI(CoreSkin(c.transparency));
        EXPECT_EQ(frame.boxAlpha(), c.alpha) << c.transparency;
        uint32_t p = PixelAt(frame.memoryPicture(), 100, 300);
        for (int shift : {16, 8, 0}) {
            int expect = (Channel(kBoxBody, shift) * c.alpha + Channel(kBackMiddle, shift) * (255 - c.alpha)) / 255;
            EXPECT_NEAR(Channel(p, shift), expect, 1) << c.transparency << " channel " << shift;
        }
    }
    KLFrameModel frame;
    frame.BuildUI(CoreSkin());
    frame.SetBoxTransparency(100);
    EXPECT_EQ(PixelAt(frame.memoryPicture(), 100, 300), kBackMiddle) << "editor change recomposes";
}

struct Place {
    const char* name;
    int core_x, core_y, multi_y;
};

TEST(FrameModel, LayoutOfBothTypes) {
    for (int type : {0, 1}) {
        Skin skin = CoreSkin();
        skin.uiType = type;
        skin.buttons = {{"One", 60, 23}, {"Two", 80, 23}, {"Three", 60, 23}};
        KLFrameModel frame;
        frame.BuildUI(skin);
        int offset = type == 1 ? 157 : 0;
        EXPECT_EQ(frame.width(), 510);
        EXPECT_EQ(frame.height(), type == 1 ? 604 : 445);
        struct Expect {
            CMControl* c;
            int x, y, w, h;
        };
        for (Expect e : {Expect{&frame.cancel(), 435, 415, 65, 23}, Expect{&frame.start(), 195, 350, 122, 47},
                         Expect{&frame.bar1(), 20, 262, 470, 10}, Expect{&frame.bar2(), 20, 302, 470, 10},
                         Expect{&frame.currentFileLine(), 25, 277, 270, 18},
                         Expect{&frame.filesLine(), 25, 317, 200, 18}, Expect{&frame.speedLine(), 300, 277, 200, 18},
                         Expect{&frame.timeLine(), 300, 317, 200, 18},
                         Expect{&frame.statusLine(), 20, 230, 500, 18}}) {
            EXPECT_EQ(e.c->x(), e.x) << e.c->id() << " type " << type;
            EXPECT_EQ(e.c->y(), e.y + offset) << e.c->id() << " type " << type;
            EXPECT_EQ(e.c->width(), e.w) << e.c->id();
            EXPECT_EQ(e.c->height(), e.h) << e.c->id();
        }
        PaneRect pane = frame.paneRect();
        if (type == 1) {
            EXPECT_EQ(pane.x, 56);
            EXPECT_EQ(pane.y, 37);
            EXPECT_EQ(pane.width, 403);
            EXPECT_EQ(pane.height, 337);
        } else {
            EXPECT_EQ(pane.x, 12);
            EXPECT_EQ(pane.y, 35);
            EXPECT_EQ(pane.width, 486);
            EXPECT_EQ(pane.height, 184);
        }
        const auto& extra = frame.extraButtons();
        ASSERT_EQ(extra.size(), 3u);
        int xs[] = {10, 75, 160};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(extra[i]->x(), xs[i]);
            EXPECT_EQ(extra[i]->y(), frame.height() - 30);
            EXPECT_EQ(extra[i]->id(), ctl::kFirstExtra + static_cast<int>(i));
        }
        EXPECT_EQ(frame.ExtraCaption(ctl::kFirstExtra + 1), "Two");
        EXPECT_FALSE(frame.ExtraCaption(ctl::kFirstExtra + 5));
        EXPECT_EQ(frame.ButtonAt(80, frame.height() - 20), ctl::kFirstExtra + 1);
    }
}

TEST(FrameModel, AtMostTenExtraButtonsAndSwitchingKeepsTheirX) {
    KLFrameModel frame;
    frame.BuildUI(CoreSkin());
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(frame.AddExtraButton("b", 20, 23));
    EXPECT_FALSE(frame.AddExtraButton("b", 20, 23));
    frame.ChangeUI(1);
    EXPECT_EQ(frame.extraButtons()[3]->x(), 10 + 3 * 25);
    EXPECT_EQ(frame.extraButtons()[3]->y(), 574);
    frame.RemoveExtraButtons();
    EXPECT_TRUE(frame.extraButtons().empty());
    EXPECT_TRUE(frame.AddExtraButton("again", 60, 23));
    EXPECT_EQ(frame.extraButtons()[0]->x(), 10);
}

TEST(FrameModel, LayoutSwitchDropsTheSkinBackground) {
    pelmora::test::TempDir dir;
    // A 2 x 2 red bitmap file.
    const unsigned char bmp[] = {'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0,
                                 1, 0, 24, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, 255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0};
    std::string path = (dir.path() / "skin.bmp").string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bmp), sizeof bmp);
    Skin skin = CoreSkin();
    skin.background = path;
    KLFrameModel frame;
    frame.BuildUI(skin);
    ASSERT_TRUE(frame.HasSkinBackground());
    EXPECT_EQ(PixelAt(frame.memoryPicture(), 1, 1), Px(255, 0, 0));
    frame.ChangeUI(1);
    EXPECT_FALSE(frame.HasSkinBackground());
    EXPECT_EQ(PixelAt(frame.memoryPicture(), 12, 11), Px(214, 96, 40)) << "default background with the logo";
    EXPECT_EQ(cairo_image_surface_get_height(frame.memoryPicture()), 604);

    // A file that does not load: warning, default background.
    pelmora::test::ScopedStateRoot root;
    kl::OpenLog(dir.path().string(), false);
    EXPECT_FALSE(frame.SetBackground((dir.path() / "missing.bmp").string()));
    EXPECT_FALSE(frame.HasSkinBackground());
    std::ifstream log(kl::LogPath());
    std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(text.find("[WARNING] Fail to load background file"), std::string::npos);
    kl::ResetLog();
}

TEST(FrameModel, UnknownNationHasNoLogoAndAStartWithoutPictures) {
    KLFrameModel frame;
    frame.BuildUI(CoreSkin(0, 4));
    EXPECT_EQ(PixelAt(frame.memoryPicture(), 12, 11), kBackTop);
    Surface s = Solid(122, 47, Px(0, 200, 0));
    cairo_t* cr = cairo_create(s.get());
    EXPECT_EQ(frame.start().Draw(DrawItem{0, cr}), 0);
    cairo_destroy(cr);
    frame.SetNation(2);
    EXPECT_EQ(PixelAt(frame.memoryPicture(), 12, 11), Px(40, 150, 90));
}

class FakePane : public IWebPane {
public:
    void Navigate(const std::string& url) override { url_ = url; }
    void Show(bool visible) override { visible_ = visible; }
    void Refresh() override { ++refreshes_; }
    std::string url_;
    bool visible_ = true;
    int refreshes_ = 0;
};

TEST(FrameModel, TwoPanesAlternate) {
    KLFrameModel frame;
    frame.BuildUI(CoreSkin());
    FakePane a, b;
    b.visible_ = false;
    frame.SetPanes(&a, &b);
    frame.RefreshActive();
    EXPECT_EQ(a.refreshes_ + b.refreshes_, 0);
    frame.ShowHtml("http://one/");
    EXPECT_EQ(frame.activePane(), KLFrameModel::Active::kA);
    EXPECT_EQ(a.url_, "http://one/");
    frame.ShowHtml("http://two/");
    EXPECT_EQ(frame.activePane(), KLFrameModel::Active::kB);
    EXPECT_EQ(b.url_, "http://two/");
    EXPECT_TRUE(b.visible_);
    EXPECT_EQ(a.url_, "about:blank");
    EXPECT_FALSE(a.visible_);
    frame.ShowHtml("http://three/");
    EXPECT_EQ(frame.activePane(), KLFrameModel::Active::kA);
    EXPECT_EQ(a.url_, "http://three/");
    EXPECT_TRUE(a.visible_);
    EXPECT_EQ(b.url_, "about:blank");
    EXPECT_FALSE(b.visible_);
    frame.RefreshActive();
    EXPECT_EQ(a.refreshes_, 1);
}

TEST(FrameModel, RenderedFrameShowsBarsButtonsAndVersionCorner) {
    KLFrameModel frame;
    frame.BuildUI(CoreSkin());
    frame.SetVersionText("1.2.3.4");
    frame.ShowDownloadDialog();
    frame.SetBar1(100);
    Surface s = Solid(511, 446, 0);
    cairo_t* cr = cairo_create(s.get());
    frame.Render(cr);
    cairo_destroy(cr);
    EXPECT_EQ(PixelAt(s.get(), 20 + 5, 262 + 4), Px(56, 132, 216)) << "bar 1 full";
    EXPECT_EQ(PixelAt(s.get(), 20 + 5, 302 + 4), Px(214, 220, 230)) << "bar 2 empty";
    EXPECT_EQ(PixelAt(s.get(), 195 + 10, 350 + 10), Px(170, 170, 170)) << "Start disabled";
    EXPECT_EQ(frame.ButtonAt(200, 360), 0) << "a disabled Start takes no click";
    EXPECT_EQ(frame.ButtonAt(440, 420), ctl::kCancel);
    EXPECT_TRUE(PixelsOf(s.get(), Px(223, 117, 77)).empty());

    // Pointer within 6 pixels of the top-right corner of a window at (100, 50).
    EXPECT_TRUE(frame.TrackVersionCorner(100 + 511 - 3, 52, 100, 50, 511));
    EXPECT_FALSE(frame.TrackVersionCorner(100 + 511 - 2, 51, 100, 50, 511)) << "already shown";
    cr = cairo_create(s.get());
    frame.Render(cr);
    cairo_destroy(cr);
    Box version = PixelsOf(s.get(), Px(223, 117, 77));
    ASSERT_FALSE(version.empty());
    EXPECT_GE(version.left, 511 - 75);
    EXPECT_LT(version.bottom, 30);
    EXPECT_TRUE(frame.TrackVersionCorner(300, 300, 100, 50, 511));
    EXPECT_FALSE(frame.versionShown());

    frame.ShowReady();
    cr = cairo_create(s.get());
    frame.Render(cr, ctl::kStart);
    cairo_destroy(cr);
    EXPECT_EQ(PixelAt(s.get(), 195 + 10, 350 + 10), Px(196, 96, 28)) << "Start pressed";
    EXPECT_EQ(PixelAt(s.get(), 20 + 460, 302 + 4), Px(56, 132, 216)) << "bar 2 full";
}

// The drawn frame's states show only the figures they know, as the
// headless frame's do: none at the start of the installer or the update,
// "0 sec" left and nothing of the ended run when ready.
TEST(FrameModel, AStateShowsOnlyTheFiguresItKnows) {
    KLFrameModel frame;
    frame.BuildUI(CoreSkin());
    const struct {
        const char* name;
        void (KLFrameModel::*call)();
        const char* time;
    } cases[] = {
        {"download", &KLFrameModel::ShowDownloadDialog, ""},
        {"update", &KLFrameModel::ShowUpdateDialog, ""},
        {"ready", &KLFrameModel::ShowReady, "Time left : 0 sec"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        frame.SetLine(kl::FrameLine::kCurrentFile, "Current file : setup.exe");
        frame.SetLine(kl::FrameLine::kFiles, "Remaining files(s) : 8 / 9");
        frame.SetLine(kl::FrameLine::kSpeed, "Transfer speed : 3.262 MB/sec");
        frame.SetLine(kl::FrameLine::kTimeLeft, "Time left : 0 sec");
        (frame.*c.call)();
        EXPECT_EQ(frame.currentFileLine().text(), "");
        EXPECT_EQ(frame.filesLine().text(), "");
        EXPECT_EQ(frame.speedLine().text(), "");
        EXPECT_EQ(frame.timeLine().text(), c.time);
    }
}

TEST(Skin, FontWithOnlyHeightAndName) {
    pelmora::test::ScopedStateRoot root;
    CKLArgParser parser;
    LaunchScript& script = *parser.Script();
    ASSERT_EQ(script.LoadFromMemory("<drovan><ui><box>30</box><font><push h=\"14\" name=\"Serif\"/></font>"
                                    "<buttons><button text=\"Home\" width=\"70\" height=\"20\"><run>x</run></button>"
                                    "</buttons></ui></drovan>"),
              1);
    Skin skin = ReadSkin(script, false);
    EXPECT_EQ(skin.boxTransparency, 30);
    ASSERT_TRUE(skin.push);
    const FontRecord& f = *skin.push;
    EXPECT_EQ(f.font.height, 14);
    EXPECT_EQ(f.Face(), "Serif");
    EXPECT_EQ(f.colour, 0u);
    FontRecord zero;
    zero.font.height = 14;
    zero.SetFace("Serif");
    EXPECT_EQ(std::memcmp(&f.font, &zero.font, sizeof zero.font), 0) << "every other field 0";
    EXPECT_FALSE(skin.inform);
    EXPECT_FALSE(skin.other);
    ASSERT_EQ(skin.buttons.size(), 1u);
    EXPECT_EQ(skin.buttons[0].width, 70);

    KLFrameModel frame;
    skin.nation = 1;
    frame.BuildUI(skin);
    EXPECT_EQ(frame.font(FontKind::kPush).Face(), "Serif");
    EXPECT_EQ(frame.font(FontKind::kInform).font.height, 12) << "missing records keep the default";
    EXPECT_EQ(frame.font(FontKind::kInform).font.charSet, kDefaultCharset);
}

}  // namespace

namespace {

// The window is one pixel wider and taller than the composed picture; its
// last column and row continue the picture's edge in both layouts and with
// the status line (which reaches past the edge) showing a text.
TEST(FrameModel, LastColumnAndRowContinueTheEdgeWithoutANotch) {
    for (int layout : {kl::kLayoutCore, kl::kLayoutMulticasual}) {
        Skin skin = CoreSkin();
        skin.uiType = layout;
        KLFrameModel frame;
        frame.BuildUI(skin);
        frame.SetLine(kl::FrameLine::kStatus, "Checking the version information");
        const int w = frame.width() + 1, h = frame.height() + 1;
        Surface s = Solid(w, h, Px(1, 2, 3));
        cairo_t* cr = cairo_create(s.get());
        frame.Render(cr);
        cairo_destroy(cr);
        for (int y = 0; y < h; ++y) {
            ASSERT_EQ(PixelAt(s.get(), w - 1, y), PixelAt(s.get(), w - 2, y)) << "layout " << layout << " row " << y;
        }
        for (int x = 0; x < w; ++x) {
            ASSERT_EQ(PixelAt(s.get(), x, h - 1), PixelAt(s.get(), x, h - 2)) << "layout " << layout << " column " << x;
        }
    }
}

// The nations' logos are pictures with a name, not plain blocks: each has
// its emblem in the nation's colour, white marks and the name beside it.
TEST(FrameModel, NationLogosCarryAnEmblemAndAName) {
    struct Case {
        int id;
        uint32_t colour;
    };
    for (Case c : {Case{188, Px(214, 96, 40)}, Case{226, Px(40, 150, 90)}, Case{215, Px(60, 90, 200)}}) {
        Surface logo = BuiltinPicture(c.id);
        ASSERT_TRUE(logo) << c.id;
        const int h = logo.height(), side = h - 4;
        EXPECT_EQ(PixelAt(logo.get(), 2, 3), c.colour) << c.id << ": the emblem";
        EXPECT_EQ(PixelAt(logo.get(), 1 + side / 2, 2 + side / 2), Px(255, 255, 255)) << c.id << ": its play mark";
        // The name: pixels of the nation's colour right of the emblem.
        int name = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = side + 4; x < logo.width(); ++x) name += PixelAt(logo.get(), x, y) == c.colour;
        }
        EXPECT_GT(name, 20) << c.id << ": the name beside the emblem";
        // Only the key, the colour and white: nothing blends with the key.
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < logo.width(); ++x) {
                const uint32_t p = PixelAt(logo.get(), x, y);
                ASSERT_TRUE(p == kKeyColour || p == c.colour || p == Px(255, 255, 255)) << c.id << " " << x << "," << y;
            }
        }
    }
}

}  // namespace
