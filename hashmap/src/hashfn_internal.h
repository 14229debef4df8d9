// The x64_128 hash over a length of any size, for the map: keys of 2 GiB and more do not fit the
// exported function's 32-bit length, and the algorithm itself mixes the length in as 64 bits.
#ifndef NESSEL_HASHFN_INTERNAL_H
#define NESSEL_HASHFN_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace nessel {

// MurmurHash3_x64_128 of the `len` bytes at `key`; for a `len` below 2^31 the same 16 bytes as
// the exported function.
void murmur3_x64_128(const void *key, size_t len, uint32_t seed, void *out);

}  // namespace nessel

#endif
