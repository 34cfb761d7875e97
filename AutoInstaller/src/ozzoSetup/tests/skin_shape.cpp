// The download dialog's skin: the region rule, and under Xvfb the window's
// shape against its mask.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "XvfbDisplay.h"
#include "ozzosetup/Skin.h"
#include "testsupport.h"

#ifdef HAVE_XSHAPE
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#endif

namespace {

using namespace ozzosetup;
namespace picture = plat::picture;

TEST(Skin, RegionCutsNearBlackOnly) {
    picture::Image mask{4, 1, {0xFF000000u, 0xFF101010u, 0xFF111010u, 0xFF00FF00u}};
    // 0x111010: red 17 is outside 0..16; green 255 too.
    EXPECT_EQ(CreateRegionFromBitmap(mask), (picture::Region{{2, 0, 2, 1}}));

    const picture::Image skinMask = SkinMask();
    const picture::Image background = SkinBackground();
    ASSERT_EQ(skinMask.width, 247);
    ASSERT_EQ(skinMask.height, 86);
    ASSERT_EQ(background.width, 247);
    ASSERT_EQ(background.height, 86);
    const picture::Region region = CreateRegionFromBitmap(skinMask);
    EXPECT_FALSE(picture::Contains(region, 0, 0)) << "a rounded corner is cut away";
    EXPECT_TRUE(picture::Contains(region, 123, 43));
    EXPECT_EQ(background.ColourAt(100, 70), kSkinTransparent) << "the bar's trough is not painted";
}

#ifdef HAVE_XSHAPE
TEST(Skin, WindowShapeMatchesTheMask) {
    pelmora::test::ScopedStateRoot root;
    if (std::string(KLGTK_XVFB).empty()) GTEST_SKIP() << "no Xvfb";
    kltest::XvfbDisplay& server = kltest::SharedDisplay();
    ASSERT_TRUE(server.ok());
    setenv("DISPLAY", server.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("PELMORA_HEADLESS");

    auto window = OpenSkinWindow();
    ASSERT_NE(window, nullptr);
    unsigned long xid = 0;
    for (int i = 0; i < 1000 && xid == 0; ++i) xid = window->NativeId();
    ASSERT_NE(xid, 0u);

    Display* display = XOpenDisplay(server.display().c_str());
    ASSERT_NE(display, nullptr);
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(display, xid, ShapeBounding, &count, &ordering);
    std::set<std::pair<int, int>> shaped;
    for (int i = 0; i < count; ++i) {
        for (int y = rects[i].y; y < rects[i].y + rects[i].height; ++y) {
            for (int x = rects[i].x; x < rects[i].x + rects[i].width; ++x) shaped.insert({x, y});
        }
    }
    if (rects != nullptr) XFree(rects);
    XCloseDisplay(display);

    std::set<std::pair<int, int>> expected;
    for (const auto& r : CreateRegionFromBitmap(SkinMask())) {
        for (int y = r.y; y < r.y + r.height; ++y) {
            for (int x = r.x; x < r.x + r.width; ++x) expected.insert({x, y});
        }
    }
    EXPECT_EQ(shaped.size(), expected.size());
    EXPECT_TRUE(shaped == expected);
    window.reset();
}
#endif

}  // namespace
