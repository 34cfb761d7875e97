// The part of the frame's window procedure every frame shares.
#pragma once

#include <cstdint>

#include "klapp/IFrame.h"

namespace kl {

// Handles WM_COPYDATA (patcher records through the application),
// kMsgShowPage (frame->ShowHtml of the current page), kMsgTerminate (posts
// the quit message with 0), kMsgCommand for the Start, Cancel and extra
// buttons; everything else goes to plat::DefWindowProc.
intptr_t FrameWindowProc(IFrame* frame, plat::Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

}  // namespace kl
