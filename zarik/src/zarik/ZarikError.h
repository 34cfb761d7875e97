// The library's per-thread last error: the base layer's record (a code and a
// message of at most 511 characters), set together by each failing operation.
#pragma once

namespace Zarik {

// Sets the calling thread's code and formats its message.
void SetError(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
int GetErrorCode();
const char* GetErrorMessage();

}  // namespace Zarik
