// The update's progress: "Divuvez updating...", a bar, the counter
// "done/total" and the name of the file in work. With a display it is a
// small window drawn by the updating thread at each change (the thread
// that also shows the update's boxes, as GTK wants one thread); without one
// each change is a line of the start-up log ("PROGRESS:1/3 SolvaneUI.dll").
#pragma once

#include <memory>
#include <string>

#include "StartLog.h"

namespace divuvez {

inline constexpr char kProgressTitle[] = "Divuvez updating...";

class ProgressView {
public:
    virtual ~ProgressView() = default;
    // The number of steps (files); the counter starts at "0/total".
    virtual void SetRange(int total) = 0;
    // The file now in work.
    virtual void ShowFile(const std::string& name) = 0;
    // One step done. The window closes with the view.
    virtual void Advance() = 0;
};

// A window when a display is present, else lines in `log` (borrowed; it
// must outlive the view).
std::unique_ptr<ProgressView> MakeProgressView(StartLog* log);

}  // namespace divuvez
