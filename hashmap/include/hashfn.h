/* MurmurHash3, the three published variants, and the rotations they are built on. */
#ifndef NESSEL_HASHFN_H
#define NESSEL_HASHFN_H

#include <stdint.h>

#include "nessel_export.h"

#ifdef __cplusplus
extern "C" {
#endif

NESSEL_API void MurmurHash3_x86_32(const void *key, int32_t len, uint32_t seed, void *out);
NESSEL_API void MurmurHash3_x86_128(const void *key, int32_t len, uint32_t seed, void *out);
NESSEL_API void MurmurHash3_x64_128(const void *key, int32_t len, uint32_t seed, void *out);
NESSEL_API uint32_t rotl32(uint32_t x, int8_t r);
NESSEL_API uint64_t rotl64(uint64_t x, int8_t r);

#ifdef __cplusplus
}
#endif

#endif
