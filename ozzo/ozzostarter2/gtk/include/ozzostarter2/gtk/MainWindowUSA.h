// CMainWindowUSA: the starter's drawn install window on GTK. A frameless,
// skinned window of 320 by 217 with corners rounded along 15 by 15
// ellipses, dragged by any point, that draws the install window's content
// (ProgramWindow's InstallLayout: the four layouts, their texts and the
// progress bar) with the window kit. It is the "PMSTART" window: the
// program's procedure (StarterMain) sees every message first, bound by the
// kit's subclass rule; the window then follows message 3028 and the
// progress counters.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "ozzostarter2/StarterMain.h"
#include "ozzostarter2/gtk/Kit.h"

namespace pmstart {

// Posted to the window by the progress counters (coalesced).
inline constexpr uint32_t kMsgProgressChanged = 0x8002;
inline constexpr int kCornerEllipse = 15;

class CMainWindowUSA : public cWindow {
public:
    explicit CMainWindowUSA(ProgramWindow& content);
    ~CMainWindowUSA() override;

    // GTK thread: creates the hidden "PMSTART" window; `program` sees every
    // message of it first. Listens to the content's progress.
    bool Create(const std::string& title, plat::WndProc program);

    intptr_t OnCreate(const plat::CreateInfo* info) override;
    intptr_t OnEraseBackground(cairo_t* cr) override;
    intptr_t OnHitTest(int x, int y) override;
    void OnDestroy() override;
    intptr_t WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    // 1135, 1136 and the Enter key (the program's rule, AdmitsMessage).
    bool AdmitsForeign(uint32_t message, uintptr_t wParam) const override;

    // The named control of the layout shown, or null.
    cWindow* FindControl(const std::string& name) const;
    int layout() const { return layout_; }
    const cFont& font() const { return regular_; }

private:
    // Brings the drawn controls in line with the content.
    void Sync();
    void BuildLayout(const InstallLayout& content);
    void DestroyControls();
    void ApplyWindow();
    // The skin and the pictures of the layout shown.
    void DrawPage(cairo_t* cr);

    ProgramWindow& content_;
    cFont regular_, bold_, regular2_;
    cBitmap background_;
    // The page of the layout shown as its background draws it (the skin
    // and the layout's pictures): what the statics show around their text.
    cBitmap page_;
    std::map<std::string, std::unique_ptr<cWindow>> controls_;
    int layout_ = -1;
    bool shown_ = false;
    uint32_t layoutStyle_ = 0;
    // Shared with the progress listener, which may outlive the window.
    std::shared_ptr<std::atomic<bool>> progressPending_ = std::make_shared<std::atomic<bool>>(false);
};

// Whether the drawn window can be used: a display is named, PELMORA_HEADLESS
// is not "1", and GTK starts on it (initialised on the calling thread).
bool DrawnWindowAvailable();

// The program with the drawn window on the calling (GTK) thread: as
// RunStarter, with GTK's main loop serving the window queue.
int RunDrawnStarter(const std::string& rawCommandLine, const std::string& processCommandLine);

}  // namespace pmstart
