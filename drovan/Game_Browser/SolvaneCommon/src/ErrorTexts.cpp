#include "ErrorTexts.h"

#include <iterator>

namespace solvane {

namespace {

struct Entry {
    uint32_t code;
    const char* text;
};

constexpr Entry kEnglish[] = {
    {3, "Another service is already registered under this name."},
    {4, "The answer did not arrive in time."},
    {5, "A request with this number is already waiting for its answer."},
    {6, "The request to be answered was not found."},
    {8, "The game browser is closing."},
    {32, "A message catalogue could not be loaded."},
    {48, "A message catalogue asks for a reply from all services."},
    {64, "The value does not have the type of the property."},
    {80, "The message has no property of this name."},
    {96, "The messages of this service could not be loaded."},
    {112, "The folder does not exist, or the setting does not take this value."},
    {113, "The property has no value."},
    {256, "The game browser is not running."},
    {768, "The catalogue has no message of this name."},
    {1024, "The messages do not match."},
    {2048, "This operation is not available."},
    {2304, "A message arrived damaged."},
    {2560, "Nothing is waiting for this answer."},
    {3072, "The text does not fit."},
    {4096, "The operation succeeded."},
};

constexpr Entry kSpanish[] = {
    {3, "Ya hay otro servicio registrado con este nombre."},
    {4, "La respuesta no llegó a tiempo."},
    {5, "Ya hay una solicitud con este número esperando su respuesta."},
    {6, "No se encontró la solicitud que se debía responder."},
    {8, "El navegador de juegos se está cerrando."},
    {32, "No se pudo cargar un catálogo de mensajes."},
    {48, "Un catálogo de mensajes pide respuesta de todos los servicios."},
    {64, "El valor no tiene el tipo de la propiedad."},
    {80, "El mensaje no tiene ninguna propiedad con este nombre."},
    {96, "No se pudieron cargar los mensajes de este servicio."},
    {112, "La carpeta no existe, o el ajuste no admite este valor."},
    {113, "La propiedad no tiene valor."},
    {256, "El navegador de juegos no está en marcha."},
    {768, "El catálogo no tiene ningún mensaje con este nombre."},
    {1024, "Los mensajes no coinciden."},
    {2048, "Esta operación no está disponible."},
    {2304, "Un mensaje llegó dañado."},
    {2560, "Nada espera esta respuesta."},
    {3072, "El texto no cabe."},
    {4096, "La operación se realizó correctamente."},
};

constexpr Entry kGerman[] = {
    {3, "Unter diesem Namen ist bereits ein anderer Dienst angemeldet."},
    {4, "Die Antwort kam nicht rechtzeitig."},
    {5, "Eine Anfrage mit dieser Nummer wartet bereits auf ihre Antwort."},
    {6, "Die zu beantwortende Anfrage wurde nicht gefunden."},
    {8, "Der Spielebrowser wird beendet."},
    {32, "Ein Nachrichtenkatalog konnte nicht geladen werden."},
    {48, "Ein Nachrichtenkatalog verlangt eine Antwort von allen Diensten."},
    {64, "Der Wert hat nicht den Typ der Eigenschaft."},
    {80, "Die Nachricht hat keine Eigenschaft dieses Namens."},
    {96, "Die Nachrichten dieses Dienstes konnten nicht geladen werden."},
    {112, "Der Ordner existiert nicht, oder die Einstellung nimmt diesen Wert nicht an."},
    {113, "Die Eigenschaft hat keinen Wert."},
    {256, "Der Spielebrowser läuft nicht."},
    {768, "Der Katalog hat keine Nachricht dieses Namens."},
    {1024, "Die Nachrichten passen nicht zueinander."},
    {2048, "Dieser Vorgang ist nicht verfügbar."},
    {2304, "Eine Nachricht kam beschädigt an."},
    {2560, "Auf diese Antwort wartet nichts."},
    {3072, "Der Text passt nicht."},
    {4096, "Der Vorgang war erfolgreich."},
};

template <size_t N>
const char* Find(const Entry (&table)[N], uint32_t code) {
    for (const Entry& entry : table) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    return nullptr;
}

}  // namespace

const char* FindErrorText(uint32_t code, int language) {
    switch (language) {
        case 1:
            return Find(kSpanish, code);
        case 2:
            return Find(kGerman, code);
        default:
            return Find(kEnglish, code);
    }
}

}  // namespace solvane
