#include "zarik/ZarikError.h"

#include <cstdarg>
#include <cstdio>

#include "VuqBase/Vuq_Error.h"

namespace Zarik {

void SetError(int code, const char* format, ...) {
    char message[Vuq::kErrorMessageSize];
    va_list args;
    va_start(args, format);
    // An over-long message is cut to 511 characters.
    if (std::vsnprintf(message, sizeof(message), format, args) < 0) message[0] = 0;
    va_end(args);
    Vuq::SetLastError(code);
    Vuq::SetLastErrorMsg("%s", message);
}

int GetErrorCode() { return Vuq::GetLastError(); }

const char* GetErrorMessage() { return Vuq::GetLastErrorMsg(); }

}  // namespace Zarik
