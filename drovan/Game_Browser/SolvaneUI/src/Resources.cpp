#include "Resources.h"

#include <array>

#include "mesilo/ZxLogger.h"

namespace solvaneui {

namespace {

MESILO_ZXLOGGER(s_resourcesLog, "solvaneui");

struct Language {
    std::vector<plat::tray::MenuItem> menu;
    std::array<const char*, 5> strings;  // 4097..4101
};

const std::array<Language, 3>& Languages() {
    static const std::array<Language, 3> kLanguages = {{
        {{{50001, "Open DIVUVEZ"},
          {50002, "Home page"},
          {50003, "Settings"},
          {50004, "Help"},
          {50005, "Log out"},
          {0, ""},
          {50006, "Exit"}},
         {"OK", "Cancel", "Folder:", "Make New Folder", "Choose the download folder"}},
        {{{50001, "Abrir DIVUVEZ"},
          {50002, "Página principal"},
          {50003, "Configuración"},
          {50004, "Ayuda"},
          {50005, "Cerrar sesión"},
          {0, ""},
          {50006, "Salir"}},
         {"Aceptar", "Cancelar", "Carpeta:", "Nueva carpeta", "Elija la carpeta de descarga"}},
        {{{50001, "DIVUVEZ öffnen"},
          {50002, "Startseite"},
          {50003, "Einstellungen"},
          {50004, "Hilfe"},
          {50005, "Abmelden"},
          {0, ""},
          {50006, "Beenden"}},
         {"OK", "Abbrechen", "Ordner:", "Neuer Ordner", "Download-Ordner wählen"}},
    }};
    return kLanguages;
}

}  // namespace

const std::vector<plat::tray::MenuItem>* CMngResource::TrayMenu(int language) const {
    if (language < 0 || language > 2) {
        MESILO_ZXLOG(s_resourcesLog, mesilo::Logger::Level::Warn) << "Resource DLL is NULL " << language;
        return nullptr;
    }
    return &Languages()[static_cast<size_t>(language)].menu;
}

std::string CMngResource::String(int language, int id) const {
    if (language < 0 || language > 2 || id < 4097 || id > 4101) return {};
    return Languages()[static_cast<size_t>(language)].strings[static_cast<size_t>(id - 4097)];
}

plat::picture::Image CMngResource::Icon(int size) {
    // A blue tile with a white ring.
    plat::picture::Image image;
    image.width = image.height = size;
    image.pixels.assign(static_cast<size_t>(size) * size, 0xFF1E5AA8);
    const double c = (size - 1) / 2.0;
    const double outer = size * 0.36, inner = size * 0.22;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double d2 = (x - c) * (x - c) + (y - c) * (y - c);
            if (d2 <= outer * outer && d2 >= inner * inner) image.pixels[static_cast<size_t>(y) * size + x] = 0xFFFFFFFF;
        }
    }
    return image;
}

}  // namespace solvaneui
