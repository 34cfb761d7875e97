#include "sxsvc/ExTexts.h"

#include <cstdio>
#include <cstring>

namespace sx {

namespace {

struct Entry {
    int id;
    const char* text[3];  // English, Spanish, German
};

// clang-format off
const Entry kTable[] = {
    {100, {"sec", "seg", "Sek."}},
    {101, {"min", "min", "Min."}},
    {102, {"Time left", "Tiempo restante", "Verbleibende Zeit"}},
    {103, {"Transfer speed", "Velocidad de transferencia", "Übertragungsrate"}},
    {104, {"Current file", "Archivo actual", "Aktuelle Datei"}},
    {105, {"Remaining file(s)", "Archivo(s) restante(s)", "Verbleibende Datei(en)"}},
    {106, {"The game is being updated or another game is running.",
           "El juego se está actualizando o hay otro juego en ejecución.",
           "Das Spiel wird aktualisiert oder ein anderes Spiel läuft bereits."}},
    {200, {"Initializing...", "Iniciando...", "Initialisierung..."}},
    {201, {"Installation files are being downloaded.", "Se están descargando los archivos de instalación.",
           "Die Installationsdateien werden heruntergeladen."}},
    {202, {"Updating to the latest version.", "Actualizando a la última versión.",
           "Aktualisierung auf die neueste Version."}},
    {203, {"You have the latest version.", "Tienes la última versión.", "Sie haben die neueste Version."}},
    {204, {"Cancelled the game installation.", "Se ha cancelado la instalación del juego.",
           "Die Installation des Spiels wurde abgebrochen."}},
    {1000, {"Initialization has failed. Please try again.", "Error al iniciar. Inténtalo de nuevo.",
            "Die Initialisierung ist fehlgeschlagen. Bitte versuchen Sie es erneut."}},
    {1100, {"Failed to load the launcher modules.", "No se pudieron cargar los módulos del lanzador.",
            "Die Module des Launchers konnten nicht geladen werden."}},
    {1200, {"Failed to install the game. Please try again.", "No se pudo instalar el juego. Inténtalo de nuevo.",
            "Das Spiel konnte nicht installiert werden. Bitte versuchen Sie es erneut."}},
    {1210, {"The download folder was not chosen in the folder dialog. "
            "Please choose the download folder again.",
            "La carpeta de descarga no se eligió en el diálogo de carpetas. "
            "Vuelve a elegir la carpeta de descarga.",
            "Der Download-Ordner wurde nicht im Ordnerdialog gewählt. "
            "Bitte wählen Sie den Download-Ordner erneut aus."}},
    {1300, {"Failed to update the game. Please try again.", "No se pudo actualizar el juego. Inténtalo de nuevo.",
            "Das Spiel konnte nicht aktualisiert werden. Bitte versuchen Sie es erneut."}},
    {1400, {"Failed to start the game. Please see if the game is already running.",
            "No se pudo iniciar el juego. Comprueba si el juego ya se está ejecutando.",
            "Das Spiel konnte nicht gestartet werden. Bitte prüfen Sie, ob das Spiel bereits läuft."}},
    {1500, {"Failed to show the user interface. Please try again.",
            "No se pudo mostrar la interfaz de usuario. Inténtalo de nuevo.",
            "Die Benutzeroberfläche konnte nicht angezeigt werden. Bitte versuchen Sie es erneut."}},
    {1900, {"Unknown error occurred. Please try again.", "Se ha producido un error desconocido. Inténtalo de nuevo.",
            "Ein unbekannter Fehler ist aufgetreten. Bitte versuchen Sie es erneut."}},
};
// clang-format on

std::string Cut(const char* text, size_t limit) {
    std::string out = text;
    if (out.size() > limit) out.resize(limit);
    return out;
}

}  // namespace

std::string LoadString(int id, int language) {
    const int column = language >= 0 && language <= 2 ? language : 0;
    for (const Entry& entry : kTable) {
        if (entry.id == id) return entry.text[column];
    }
    return {};
}

int ErrorStringId(int code) {
    if (code == -1000) return sid::kLaunchRunning;
    if (code == -2014) return sid::kPickFolderAgain;
    if (code <= -2 && code >= -999) return sid::kInitFailed;
    if (code <= -1001 && code >= -2000) return sid::kModulesFailed;
    if (code <= -2001 && code >= -3000) return sid::kInstallFailed;
    if (code <= -3001 && code >= -4000) return sid::kUpdateFailed;
    if (code <= -4001 && code >= -5000) return sid::kStartFailed;
    if (code <= -5001 && code >= -5999) return sid::kUiFailed;
    return sid::kUnknown;
}

std::string ErrorText(int code, bool asBox, int language) {
    const std::string text = LoadString(ErrorStringId(code), language);
    char buffer[260];
    if (asBox) {
        std::snprintf(buffer, sizeof buffer, "[%d] %s", code, text.c_str());
    } else {
        std::snprintf(buffer, sizeof buffer, "%s[%d]", text.c_str(), code);
    }
    return buffer;
}

ProgressText ActionText(const char* text) { return {"setActionText", Cut(text != nullptr ? text : "", 259)}; }

ProgressText ActionTextId(int id, int language) { return {"setActionText", Cut(LoadString(id, language).c_str(), 259)}; }

ProgressText FilenameText(const char* path, int language) {
    if (path == nullptr) return {"setFilenameText", ""};
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') name = p + 1;
    }
    char buffer[260];
    std::snprintf(buffer, sizeof buffer, "%s : %s", LoadString(sid::kCurrentFile, language).c_str(), name);
    return {"setFilenameText", buffer};
}

ProgressText TransferRateText(int rate, int language) {
    if (rate < 0) return {"setTransferText", ""};
    const std::string label = LoadString(sid::kTransferSpeed, language);
    char buffer[64];
    if (rate <= 1000) {
        std::snprintf(buffer, sizeof buffer, "%s : %d KB/sec", label.c_str(), rate);
    } else {
        std::snprintf(buffer, sizeof buffer, "%s : %d.%03d MB/sec", label.c_str(), rate / 1000, rate % 1000);
    }
    return {"setTransferText", buffer};
}

ProgressText FileCountText(int done, int total, int language) {
    if (total < 0) return {"setFilecountText", ""};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s : %d/%d", LoadString(sid::kRemainingFiles, language).c_str(), done,
                  total);
    return {"setFilecountText", buffer};
}

ProgressText RestTimeText(int ms, int total, int done, int language) {
    if (ms < 0) return {"setTimeText", ""};
    const bool minutes = ms >= 60000;
    const int number = minutes ? ms / 60000 : ms / 1000;
    const std::string label = LoadString(sid::kTimeLeft, language);
    const std::string unit = LoadString(minutes ? sid::kMin : sid::kSec, language);
    char buffer[64];
    if (total < 0) {
        std::snprintf(buffer, sizeof buffer, "%s : %d %s ", label.c_str(), number, unit.c_str());
    } else if (total <= 1024) {
        std::snprintf(buffer, sizeof buffer, "%s : %d %s (%d/%d)", label.c_str(), number, unit.c_str(), done, total);
    } else if (total <= 1048576) {
        std::snprintf(buffer, sizeof buffer, "%s : %d %s (%d/%dKb)", label.c_str(), number, unit.c_str(),
                      done / 1024, total / 1024);
    } else {
        std::snprintf(buffer, sizeof buffer, "%s : %d %s (%d/%dMb)", label.c_str(), number, unit.c_str(),
                      done / 1048576, total / 1048576);
    }
    return {"setTimeText", buffer};
}

ProgressText ProgressBarText(int percent, int bar) {
    char name[32];
    std::snprintf(name, sizeof name, "setProgress%d", bar);
    const int shown = percent <= 0 ? 0 : (percent >= 100 ? 100 : percent);
    return {name, std::to_string(shown)};
}

std::string EncodeReportValue(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace sx
