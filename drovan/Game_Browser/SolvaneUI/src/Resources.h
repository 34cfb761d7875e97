// CMngResource: the UI's language resources. On Windows they come from
// three resource libraries; here each language is a compiled-in table:
// the tray menu (menu 120: its commands 50001 to 50006), the texts of the
// folder dialog (strings 4097 to 4101) and the application icon (icon 1).
#pragma once

#include <string>
#include <vector>

#include "plat/picture.h"
#include "plat/tray.h"

namespace solvaneui {

class CMngResource {
public:
    // The tray menu of a language (0 en, 1 es, 2 de); null for another code,
    // logged as "Resource DLL is NULL" with the code.
    const std::vector<plat::tray::MenuItem>* TrayMenu(int language) const;
    // String 4097 to 4101 of a language; "" for others.
    std::string String(int language, int id) const;
    // The application icon at 32 x 32 or 16 x 16.
    static plat::picture::Image Icon(int size);
};

}  // namespace solvaneui
