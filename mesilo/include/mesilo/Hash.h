// mesilo::Hash::Func: four published 32-bit non-cryptographic string hashes.
//
// Common rules: null data gives 0; a length of 0 means "up to the first zero
// byte", at most 1024 bytes; otherwise exactly `length` bytes are read.
// No state, no lock, no last error.
#pragma once

#include <cstdint>

namespace mesilo::Hash::Func {

// Bob Jenkins' lookup3 (little-endian hashlittle); the seed is its initial value.
uint32_t BJLookup3(const char* data, uint32_t length, uint32_t seed);
// Paul Hsieh's SuperFastHash; the hash starts at (length | seed).
uint32_t PHSuperFast(const char* data, uint32_t length, uint32_t seed);
// FNV-1, 32 bits; the hash starts at the offset basis plus the seed.
uint32_t FNV_1(const char* data, uint32_t length, uint32_t seed);
// Austin Appleby's MurmurHash2, 32 bits; h starts at seed ^ length.
uint32_t AAMurmur2(const char* data, uint32_t length, uint32_t seed);

}  // namespace mesilo::Hash::Func
