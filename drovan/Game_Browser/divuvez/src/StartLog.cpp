#include "StartLog.h"

#include "plat/paths.h"

namespace divuvez {

void StartLog::Line(std::string_view text) {
    if (!file_.IsOpen() && !tried_) {
        tried_ = true;
        file_.Open((plat::TempDir() / kStartLogName).string());
    }
    if (!file_.IsOpen()) return;
    std::string line(text);
    line += "\r\n";
    file_.Append(line.data(), line.size());
}

}  // namespace divuvez
