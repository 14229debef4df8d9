// The plain build of MurmurHash3 that the library's hash functions are measured against: the
// published algorithm written straightforwardly, rotations inlined, the tail read byte by byte.
#ifndef BENCH_MURMUR3_PLAIN_H
#define BENCH_MURMUR3_PLAIN_H

#include <cstdint>

namespace plain {

void murmur3_x86_32(const void* key, int32_t len, uint32_t seed, void* out);
void murmur3_x86_128(const void* key, int32_t len, uint32_t seed, void* out);
void murmur3_x64_128(const void* key, int32_t len, uint32_t seed, void* out);

}  // namespace plain

#endif
