// CImplSolvaneUI: the whole life of the UI service, from the description
// file to the end of the main window.
#pragma once

#include <functional>

#include "SolvaneReturnCode.h"

namespace solvaneui {

class CWndSolvaneUI;

class CImplSolvaneUI {
public:
    // 4096 once the window has ended; 32 for an unusable description file
    // (before any connection), or the connect status. Boxes tell the user.
    static SolvaneReturnCode Start();
    // For tests: called on the UI thread once the window exists, and when
    // it is about to go.
    static void SetWindowObserver(std::function<void(CWndSolvaneUI*)> observer);
};

}  // namespace solvaneui
