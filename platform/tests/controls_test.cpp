#include "plat/controls.h"

#include <gtest/gtest.h>

#include "plat/dialogs.h"
#include "testsupport.h"

namespace {

using namespace plat;

TEST(Controls, FolderChooserTakesTheAnswerGiven) {
    pelmora::test::ScopedStateRoot root;
    DialogRecorder::ForceHeadless(true);
    DialogRecorder::Reset();
    DialogRecorder::ScriptText(std::string("C:\\Games\\Pel"));
    DialogRecorder::ScriptText(std::nullopt);
    DialogRecorder::ScriptText(std::string());
    EXPECT_EQ(controls::ChooseFolder(0, "Install to", "C:\\Games"), "C:\\Games\\Pel");
    EXPECT_EQ(controls::ChooseFolder(0, "Install to"), std::nullopt);  // cancelled
    EXPECT_EQ(controls::ChooseFolder(0, "Install to"), std::nullopt);  // nothing chosen
    auto records = DialogRecorder::Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, "Install to");
    DialogRecorder::Reset();
    DialogRecorder::ForceHeadless(false);
}

TEST(Controls, TestsClickTickAndReadNamedControls) {
    pelmora::test::ScopedStateRoot root;
    std::vector<uint32_t> commands;
    CreateParams p;
    p.className = "controlstestowner";
    p.proc = [&](Hwnd h, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
        if (msg == 0x0111) {
            commands.push_back(static_cast<uint32_t>(w));
            return 0;
        }
        return DefWindowProc(h, msg, w, l);
    };
    Hwnd owner = CreateWindow(p);
    ASSERT_NE(owner, 0u);
    auto pump = [&] {
        Msg m;
        while (PeekMessage(&m, owner, 0, 0, kPmRemove)) DispatchMessage(m);
    };
    {
        controls::ControlWindow setup(owner, "Setup");
        setup.SetText("status", "Downloading 3 of 5");
        setup.SetBar("progress", 60, 100);
        setup.AddButton("ok", "OK", 1);
        setup.AddButton("cancel", "Cancel", 2, false);
        setup.AddCheck("flash", "Flash player", 101, true);
        setup.AddCheck("toolbar", "Toolbar", 102, false);

        controls::ControlWindow* found = controls::ControlWindow::Find("Setup");
        ASSERT_EQ(found, &setup);
        EXPECT_EQ(found->Text("status"), "Downloading 3 of 5");
        EXPECT_EQ(found->Text("ok"), "OK");
        EXPECT_EQ(found->Bar("progress"), (std::pair<int, int>{60, 100}));
        EXPECT_EQ(found->CheckRows(), (std::vector<std::string>{"flash", "toolbar"}));

        EXPECT_FALSE(found->Click("cancel"));  // disabled
        EXPECT_TRUE(found->Click("ok"));
        EXPECT_TRUE(found->Tick("toolbar", true));
        EXPECT_TRUE(found->Tick("flash", true));  // no change, no command
        EXPECT_FALSE(found->Tick("missing", true));
        pump();
        EXPECT_EQ(commands, (std::vector<uint32_t>{1, 102}));
        EXPECT_TRUE(setup.Checked("toolbar"));
        setup.EnableButton("cancel", true);
        EXPECT_TRUE(found->Click("cancel"));
        pump();
        EXPECT_EQ(commands.back(), 2u);
    }
    EXPECT_EQ(controls::ControlWindow::Find("Setup"), nullptr);
    DestroyWindow(owner);
}

TEST(Controls, RowClicksAndPlacementsWithoutADisplay) {
    pelmora::test::ScopedStateRoot root;
    DialogRecorder::ForceHeadless(true);
    std::vector<uint32_t> commands;
    CreateParams p;
    p.className = "controlsrowowner";
    p.proc = [&](Hwnd h, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
        if (msg == 0x0111) {
            commands.push_back(static_cast<uint32_t>(w));
            return 0;
        }
        return DefWindowProc(h, msg, w, l);
    };
    Hwnd owner = CreateWindow(p);
    ASSERT_NE(owner, 0u);
    {
        controls::ControlWindow list(owner, "List");
        list.AddCheck("asks", "a\tInstalled\t1.0", 0, false, 0x4000);  // the program decides
        list.AddCheck("flips", "b\tCrashed\t", 0, false);              // the row flips itself
        list.Place("ok", {180, 211, 75, 23});
        list.PlaceRows({11, 11, 326, 190}, {0, 195, 260});

        EXPECT_TRUE(list.ClickRow("asks"));
        EXPECT_FALSE(list.Checked("asks"));
        EXPECT_TRUE(list.ClickRow("flips"));
        EXPECT_TRUE(list.Checked("flips"));
        EXPECT_FALSE(list.ClickRow("missing"));
        Msg m;
        while (PeekMessage(&m, owner, 0, 0, kPmRemove)) DispatchMessage(m);
        EXPECT_EQ(commands, std::vector<uint32_t>{0x4000}) << "a tick without a command posts nothing";

        EXPECT_EQ(list.Placement("ok"), (picture::Rect{180, 211, 75, 23}));
        // Rows lie inside the list's one-pixel edge, under its header.
        EXPECT_EQ(list.Placement("flips"),
                  (picture::Rect{12, 12 + controls::kListHeaderHeight + controls::kListRowHeight, 324,
                                 controls::kListRowHeight}));
        EXPECT_EQ(list.Placement("nowhere"), std::nullopt);
        EXPECT_FALSE(list.OpenDisplay({347, 245, true, {}, {}, {}})) << "nothing is drawn without a display";
        EXPECT_FALSE(list.HasDisplay());
        EXPECT_EQ(list.DisplayId(), 0u);
    }
    DestroyWindow(owner);
    DialogRecorder::ForceHeadless(false);
}

}  // namespace
