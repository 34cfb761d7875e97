#include <gtest/gtest.h>

#include <vector>

#include "plat/host.h"
#include "plat/window.h"
#include "testsupport.h"

namespace {

TEST(ShowWindow, SendsTheMessagesWindowsSendsForEachCommand) {
    pelmora::test::ScopedStateRoot root;
    std::vector<std::pair<uint32_t, uintptr_t>> seen;
    plat::CreateParams params;
    params.className = "showrecorder";
    params.proc = [&](plat::Hwnd h, uint32_t message, uintptr_t w, intptr_t l) -> intptr_t {
        if (message == plat::wm::kSize || message == plat::wm::kShowWindow) seen.emplace_back(message, w);
        return plat::DefWindowProc(h, message, w, l);
    };
    const plat::Hwnd window = plat::CreateWindow(params);
    ASSERT_NE(window, 0u);
    struct Row {
        int command;
        std::vector<std::pair<uint32_t, uintptr_t>> sent;
    };
    const std::vector<Row> rows = {
        {plat::sw::kMinimize, {{plat::wm::kSize, plat::sw::kSizeMinimized}}},
        {plat::sw::kRestore, {{plat::wm::kSize, plat::sw::kSizeRestored}}},
        {plat::sw::kShowNormal, {{plat::wm::kSize, plat::sw::kSizeRestored}}},
        {plat::sw::kHide, {{plat::wm::kShowWindow, 0}}},
        {5, {}},  // other commands send nothing
    };
    for (const Row& row : rows) {
        seen.clear();
        EXPECT_TRUE(plat::ShowWindow(window, row.command)) << row.command;
        EXPECT_EQ(seen, row.sent) << row.command;
    }
    plat::DestroyWindow(window);
    seen.clear();
    EXPECT_FALSE(plat::ShowWindow(window, plat::sw::kMinimize));
    EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidWindowHandle);
    EXPECT_FALSE(plat::ShowWindow(0, plat::sw::kRestore));
    EXPECT_TRUE(seen.empty());
}

}  // namespace
