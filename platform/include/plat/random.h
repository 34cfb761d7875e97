// random: bytes from the system's random source, for values a remote peer
// must not be able to guess (initial sequence numbers, nonces).
#pragma once

#include <cstddef>

namespace plat {

// Fills `length` bytes. False (error 87 for a null buffer with a length,
// otherwise the system's failure) when the source cannot deliver.
bool RandomBytes(void* buffer, size_t length);

// Makes RandomBytes fail (error 31) until called with false, for tests of
// what callers do when the source gives nothing.
void FailRandomBytesForTests(bool fail);

}  // namespace plat
