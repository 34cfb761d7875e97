#include "DrovanRpcUsa/PatchOptionDlg.h"

#include <cstdlib>
#include <string>

#include "DrovanRpcUsa/DrovanRpcUsa.h"
#include "plat/dialogs.h"
#include "plat/dialogthread.h"
#include "plat/registry.h"
#include "plat/window.h"

#ifdef DROVANRPC_DRAWN
#include "DrovanRpcUsa/PatchOptionWindow.h"
#endif

namespace drovan::rpc {

const std::vector<DialogControl>& CPatchOptionDlg::Controls() {
    static const std::vector<DialogControl> controls = {
        {kTitleId, "static", "ozzo Game Launcher Options", 10, 10, 260, 15},
        {kAnteloadId, "button",
         "I want to download patch files to update the game whenever they are available.", 25, 45, 250, 30},
        {kP2pId, "button", "I want to allow patch files to be shared through P2P.", 25, 90, 250, 30},
        {kCloseId, "button", "Close", 125, 145, 60, 23},
    };
    return controls;
}

namespace {
bool OptionOn(plat::reg::Key key, const char* name) {
    uint8_t data[4] = {};
    uint32_t size = sizeof(data);
    uint32_t type = 0;
    if (plat::reg::QueryValue(key, name, &type, data, &size) != 0) return true;  // missing or too long
    return size > 0 && data[0] == '1';
}
}  // namespace

void CPatchOptionDlg::LoadOptions() {
    plat::reg::Key key{};
    if (plat::reg::OpenKey(plat::reg::kLocalMachine, kOptionKey, &key) != 0) {
        anteload_ = p2p_ = true;
        return;
    }
    anteload_ = OptionOn(key, "anteload");
    p2p_ = OptionOn(key, "patchp2p");
    plat::reg::CloseKey(key);
}

bool CPatchOptionDlg::Checked(int id) const { return id == kAnteloadId ? anteload_ : id == kP2pId ? p2p_ : false; }

void CPatchOptionDlg::SetChecked(int id, bool on) {
    if (id == kAnteloadId) anteload_ = on;
    if (id == kP2pId) p2p_ = on;
}

int CPatchOptionDlg::Close() {
    plat::reg::Key key{};
    uint32_t status = plat::reg::CreateKey(plat::reg::kLocalMachine, kOptionKey, &key);
    if (status == 0) {
        const char* ante = anteload_ ? "1" : "0";
        const char* p2p = p2p_ ? "1" : "0";
        status = plat::reg::SetValue(key, "anteload", plat::reg::kString, reinterpret_cast<const uint8_t*>(ante), 2);
        if (status == 0)
            status = plat::reg::SetValue(key, "patchp2p", plat::reg::kString, reinterpret_cast<const uint8_t*>(p2p), 2);
        plat::reg::CloseKey(key);
    }
    ended_ = true;
    if (status != 0) {
        plat::MessageBox(parent_,
                         "The patch options could not be saved (error " + std::to_string(status) +
                             "). Saving them needs administrator rights.",
                         "ozzo Game Launcher Options", plat::mb::kOk | plat::mb::kIconWarning);
        result_ = 2;
        return result_;
    }
    if (plat::Hwnd frontEnd = plat::FindWindow(nullptr, kFrontEndWindow, plat::FindIn::kAny); frontEnd != 0)
        plat::SendMessage(frontEnd, kOptionMessage, anteload_ ? 1 : 0, p2p_ ? 1 : 0);
    result_ = kSavedResult;
    return result_;
}

}  // namespace drovan::rpc

extern "C" __attribute__((visibility("default"))) int ShowPatchOption(const char* parentWindow) {
    drovan::rpc::CPatchOptionDlg dialog(static_cast<uint32_t>(std::strtoul(parentWindow != nullptr ? parentWindow : "0",
                                                                            nullptr, 10)));
#ifdef DROVANRPC_DRAWN
    // The drawn form lives on the program's GTK thread when it has one.
    bool drawn = false;
    plat::RunOnDialogThread([&] {
        if (!drovan::rpc::PatchOptionCanDraw()) return;
        drovan::rpc::CPatchOptionWindow window(dialog);
        if (!window.Open()) return;
        window.RunModal();
        drawn = true;
    });
    if (drawn) return 3;
#endif
    dialog.LoadOptions();
    dialog.Close();
    return 3;
}
