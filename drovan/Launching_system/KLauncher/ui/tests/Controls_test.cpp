// Owner-drawn controls drawn on image surfaces.
#include <gtest/gtest.h>

#include "PixelHelpers.h"
#include "klui/Controls.h"
#include "klui/Pictures.h"

using namespace klui;
using namespace kluitest;

namespace {

constexpr uint32_t kBarBody = Px(214, 220, 230);
constexpr uint32_t kFill = Px(56, 132, 216);
constexpr uint32_t kGreen = Px(0, 200, 0);

Surface DrawBar(int position) {
    CMProgressBar bar;
    EXPECT_EQ(bar.SetPicture(pic::kBarBack, CMProgressBar::kBackground, true), 0) << "no window yet";
    bar.Create("Download", 0, 0, 0, 0, 31403);
    EXPECT_EQ(bar.SetPicture(pic::kBarBack, CMProgressBar::kBackground, true), 1);
    EXPECT_EQ(bar.SetPicture(pic::kBarFill, CMProgressBar::kFill, false), 1);
    EXPECT_EQ(bar.SetPicture(pic::kBarFill, 2, false), 0);
    EXPECT_EQ(bar.width(), 470);
    EXPECT_EQ(bar.height(), 10);
    bar.SetPosition(position);
    Surface s = Solid(470, 10, kGreen);
    cairo_t* cr = cairo_create(s.get());
    bar.Draw(cr);
    cairo_destroy(cr);
    return s;
}

TEST(ProgressBar, PositionsZeroFullAndOutOfRange) {
    struct Case {
        int position;
        int stored;
        uint32_t left, middle, right;  // pixels at x 5, 240, 466 on row 4
    };
    for (Case c : {Case{0, 0, kBarBody, kBarBody, kBarBody}, Case{50, 50, kFill, kBarBody, kBarBody},
                   Case{100, 100, kFill, kFill, kFill}, Case{250, 100, kFill, kFill, kFill},
                   Case{-1, 100, kFill, kFill, kFill}}) {
        Surface s = DrawBar(c.position);
        EXPECT_EQ(PixelAt(s.get(), 5, 4), c.left) << c.position;
        EXPECT_EQ(PixelAt(s.get(), 240, 4), c.middle) << c.position;
        EXPECT_EQ(PixelAt(s.get(), 466, 4), c.right) << c.position;
        EXPECT_EQ(PixelAt(s.get(), 0, 0), kGreen) << "the background's key corner is see-through";
        EXPECT_EQ(PixelAt(s.get(), 469, 9), kGreen) << "the window's extra border is not drawn";
        CMProgressBar bar;
        bar.SetPosition(c.position);
        EXPECT_EQ(bar.position(), c.stored);
    }
}

struct ButtonShot {
    Surface s;
    Box black, grey;
};

ButtonShot DrawPush(unsigned state) {
    FontRecord font = FontRecord::Default();
    font.font.quality = kNonAntialiased;
    font.font.height = -14;
    Surface background = Solid(200, 100, kGreen);
    CMPushButton button;
    button.Create("Cancel", 20, 30, 65, 23, 31500);
    button.SetFont(&font);
    button.SetBackground(background.get());
    Surface s = Solid(65, 23, Px(255, 255, 0));
    cairo_t* cr = cairo_create(s.get());
    EXPECT_EQ(button.Draw(DrawItem{state, cr}), 0);
    cairo_destroy(cr);
    EXPECT_EQ(font.colour, 0u) << "the record keeps its colour";
    ButtonShot shot{s, PixelsOf(s.get(), 0), PixelsOf(s.get(), Px(192, 192, 192))};
    return shot;
}

TEST(PushButton, NormalPressedAndDisabledCaptions) {
    ButtonShot normal = DrawPush(0);
    ASSERT_FALSE(normal.black.empty()) << "caption drawn in the record's colour";
    EXPECT_TRUE(normal.grey.empty());
    // Caption centred.
    int mid = (normal.black.left + normal.black.right) / 2;
    EXPECT_NEAR(mid, 32, 3);
    // Key corner shows the frame's picture copied under the button.
    EXPECT_EQ(PixelAt(normal.s.get(), 0, 0), kGreen);
    EXPECT_EQ(PixelAt(normal.s.get(), 30, 2), Px(228, 232, 240)) << "normal face";

    ButtonShot pressed = DrawPush(kStateSelected);
    EXPECT_EQ(pressed.black.left, normal.black.left + 1);
    EXPECT_EQ(pressed.black.top, normal.black.top + 1);
    EXPECT_EQ(pressed.black.right, normal.black.right + 1);
    EXPECT_EQ(pressed.black.bottom, normal.black.bottom + 1);
    EXPECT_EQ(PixelAt(pressed.s.get(), 30, 2), Px(196, 206, 224)) << "pressed face";

    ButtonShot disabled = DrawPush(kStateDisabled);
    EXPECT_TRUE(disabled.black.empty());
    EXPECT_EQ(disabled.grey.left, normal.black.left);
    EXPECT_EQ(disabled.grey.top, normal.black.top);
    EXPECT_EQ(disabled.grey.right, normal.black.right);

    CMPushButton none;
    Surface s = Solid(4, 4, 0);
    cairo_t* cr = cairo_create(s.get());
    EXPECT_EQ(none.Draw(DrawItem{0, cr}), 0);
    cairo_destroy(cr);
}

TEST(StartButton, PicturesByState) {
    CMStartButton start;
    EXPECT_EQ(start.LoadPicture(197, CMStartButton::kNormal, true), 0) << "no window yet";
    start.Create("Start Game", 0, 0, 10, 10, 31499);
    EXPECT_EQ(start.LoadPicture(197, CMStartButton::kNormal, true), 1);
    EXPECT_EQ(start.LoadPicture(198, CMStartButton::kPressed, true), 1);
    EXPECT_EQ(start.LoadPicture(199, CMStartButton::kDisabled, true), 1);
    EXPECT_EQ(start.LoadPicture(199, 3, true), 0);
    EXPECT_EQ(start.width(), 122);
    EXPECT_EQ(start.height(), 47);
    struct Case {
        unsigned state;
        uint32_t body;
    };
    for (Case c : {Case{0, Px(232, 120, 40)}, Case{kStateSelected, Px(196, 96, 28)},
                   Case{kStateDisabled, Px(170, 170, 170)}, Case{kStateSelected | kStateDisabled, Px(196, 96, 28)}}) {
        Surface s = Solid(122, 47, kGreen);
        cairo_t* cr = cairo_create(s.get());
        EXPECT_EQ(start.Draw(DrawItem{c.state, cr}), 1);
        cairo_destroy(cr);
        EXPECT_EQ(PixelAt(s.get(), 10, 10), c.body) << c.state;
        EXPECT_EQ(PixelAt(s.get(), 0, 0), kGreen) << c.state;
    }
}

TEST(Static, TextOverItsPieceOfTheBackground) {
    Surface background = Solid(100, 50, Px(0, 0, 255));
    FontRecord font = FontRecord::Default();
    font.colour = Rgb(255, 0, 0);
    font.font.quality = kNonAntialiased;
    CMStatic line;
    EXPECT_EQ(line.SetText("x"), 0);
    line.Create("Status", 10, 10, 80, 18, 31455);
    line.SetFont(&font);
    line.SetBackground(background.get());
    EXPECT_EQ(line.SetText("Hello"), 1);
    Surface s = Solid(80, 18, kGreen);
    cairo_t* cr = cairo_create(s.get());
    line.Draw(cr);
    cairo_destroy(cr);
    EXPECT_EQ(PixelAt(s.get(), 79, 17), Px(0, 0, 255));
    Box red = PixelsOf(s.get(), Px(255, 0, 0));
    ASSERT_FALSE(red.empty());
    EXPECT_LT(red.left, 5);
}

}  // namespace
