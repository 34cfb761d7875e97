// Rekindler: ends a running program and starts it again from the same file.
#pragma once

#include <string>

namespace rekindler {

// Ends the first process whose program's base name equals `name` (case and
// a trailing ".exe" ignored), waits for it to end and starts its program
// again, without arguments, in a new process group. Only processes of the
// user this program runs as are restarted: another user's (including a
// user's programs when this runs as root) is passed over, and the first of
// this user's own found after it is restarted. True when nothing matched or
// the restart worked; false when it failed, or when only other users'
// programs matched, with the reason in `why` (when given). The program is
// started again from the path the system gives for it, a host path used as
// it is; one that cannot be started from there (gone, not runnable, a path
// the start would read as another file) is not ended at all. A match whose
// program file cannot be read (an ended copy not reaped yet) is passed over;
// when no other match was restarted and such a one still runs, the result
// is false.
bool RestartProcessByName(const std::string& name, std::string* why = nullptr);

// "Failure to Restart %s\nPlease Restart %s manually." for the name.
std::string FailureText(const std::string& name);

}  // namespace rekindler
