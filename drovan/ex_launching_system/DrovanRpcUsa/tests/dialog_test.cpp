#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "DrovanRpcUsa/DrovanRpcUsa.h"
#include "DrovanRpcUsa/PatchOptionDlg.h"
#include "plat/dialogs.h"
#include "plat/registry.h"
#include "plat/window.h"
#include "testsupport.h"

namespace {

using namespace drovan::rpc;

class PatchOption : public ::testing::Test {
protected:
    void SetUp() override {
        // The headless form, also where the test has a display.
        setenv("PELMORA_HEADLESS", "1", 1);
        plat::DialogRecorder::ForceHeadless(true);
        plat::DialogRecorder::Reset();
    }
    void TearDown() override { unsetenv("PELMORA_HEADLESS"); }
    void Store(const char* name, const char* value) {
        plat::reg::SetString(plat::reg::kLocalMachine, kOptionKey, name, value);
    }
    pelmora::test::ScopedStateRoot root_;
};

TEST_F(PatchOption, LoadsTheBoxesByTheTable) {
    struct Case {
        const char* what;
        const char* anteload;  // null: not stored
        const char* p2p;
        bool key;
        bool anteloadOn, p2pOn;
    };
    const std::vector<Case> cases = {
        {"no key", nullptr, nullptr, false, true, true},
        {"anteload 0, no patchp2p", "0", nullptr, true, false, true},
        {"both stored", "1", "0", true, true, false},
        {"starts with 1", "1x", "x1", true, true, false},
        {"longer than 4 bytes counts as on", "00000", "0", true, true, false},
    };
    for (const auto& c : cases) {
        plat::reg::DeleteTree(plat::reg::kLocalMachine, kOptionKey);
        if (c.key) plat::reg::SetString(plat::reg::kLocalMachine, kOptionKey, "other", "x");
        if (c.anteload != nullptr) Store("anteload", c.anteload);
        if (c.p2p != nullptr) Store("patchp2p", c.p2p);
        CPatchOptionDlg dialog(0);
        dialog.LoadOptions();
        EXPECT_EQ(dialog.Checked(kAnteloadId), c.anteloadOn) << c.what;
        EXPECT_EQ(dialog.Checked(kP2pId), c.p2pOn) << c.what;
    }
    ASSERT_EQ(CPatchOptionDlg::Controls().size(), 4u);
    EXPECT_STREQ(CPatchOptionDlg::Controls()[3].text, "Close");
}

TEST_F(PatchOption, CloseSavesAndTellsTheFrontEnd) {
    std::vector<std::pair<uintptr_t, intptr_t>> notices;
    plat::RegisterWindowClass("FrontEndStandIn", [&](plat::Hwnd hwnd, uint32_t message, uintptr_t w, intptr_t l) {
        if (message == kOptionMessage) {
            notices.emplace_back(w, l);
            return intptr_t{0};
        }
        return plat::DefWindowProc(hwnd, message, w, l);
    });
    // Without a front end only the registry changes.
    CPatchOptionDlg first(0);
    first.LoadOptions();
    first.SetChecked(kAnteloadId, false);
    EXPECT_EQ(first.Close(), kSavedResult);
    EXPECT_EQ(plat::reg::GetString(plat::reg::kLocalMachine, kOptionKey, "anteload"), "0");
    EXPECT_EQ(plat::reg::GetString(plat::reg::kLocalMachine, kOptionKey, "patchp2p"), "1");
    EXPECT_TRUE(notices.empty());

    plat::CreateParams params;
    params.className = "FrontEndStandIn";
    params.title = kFrontEndWindow;
    const plat::Hwnd frontEnd = plat::CreateWindow(params);
    ASSERT_NE(frontEnd, 0u);
    CPatchOptionDlg second(0);
    second.LoadOptions();
    EXPECT_FALSE(second.Checked(kAnteloadId));
    second.SetChecked(kP2pId, false);
    second.SetChecked(kAnteloadId, true);
    EXPECT_EQ(second.Close(), kSavedResult);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], std::make_pair(uintptr_t{1}, intptr_t{0}));
    EXPECT_EQ(ShowPatchOption("0"), 3);  // headless: loads and closes as Close would
    EXPECT_EQ(notices.size(), 2u);
    EXPECT_TRUE(plat::DialogRecorder::Records().empty());
    plat::DestroyWindow(frontEnd);
}

TEST_F(PatchOption, WithoutTheRightToWriteItClosesAndShowsWhy) {
    // A registry that cannot be written (its database cannot be opened):
    // Close must still end the dialog and say why.
    pelmora::test::ScopedStateRoot broken;
    std::filesystem::create_directories(broken.path() / "registry.db");
    CPatchOptionDlg dialog(0);
    dialog.LoadOptions();
    EXPECT_TRUE(dialog.Checked(kAnteloadId));
    const int result = dialog.Close();
    EXPECT_TRUE(dialog.Ended());
    EXPECT_EQ(result, 2);
    auto records = plat::DialogRecorder::Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].text.find("could not be saved"), std::string::npos) << records[0].text;
}

}  // namespace
