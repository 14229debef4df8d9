/*
 * MurmurHash3, the three published variants, and the rotations they are built on.
 *
 * Each hash function computes the published algorithm's result for its name bit for bit:
 *
 *     uint64_t h[2];
 *     MurmurHash3_x64_128("hello", 5, 0, h);   // h[0] == 0xCBD8A7B341BD9B02
 *
 * Common to the three hash functions:
 * - They read exactly the `len` bytes at `key` and nothing around them; `key` may have any
 *   alignment and may be null when `len` is 0.
 * - They write the whole output at `out` (4 or 16 bytes, any alignment) and never read it. The
 *   output words are stored in the host's byte order; blocks of the key are read as little-endian
 *   words.
 * - `len` must not be negative: that is the caller's error and is not checked.
 * - Threads: they keep no state and take no lock; any number of threads may call them at once,
 *   as long as no two write to the same `out`.
 * - They are fast, well-spread hashes, not cryptographic ones: with a seed known to an adversary,
 *   colliding keys are easy to make, so do not hash hostile input into a table that must stay
 *   balanced (the hash map uses one fixed seed).
 * - Nothing is allocated, nothing fails, nothing is reported.
 */
#ifndef NESSEL_HASHFN_H
#define NESSEL_HASHFN_H

#include <stdint.h>

#include "nessel_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The 32-bit x86 variant: hashes `len` bytes at `key` with `seed` and writes one 32-bit word
 * (4 bytes) at `out`. Blocks of 4 bytes; the length is mixed in as a 32-bit value. */
NESSEL_API void MurmurHash3_x86_32(const void *key, int32_t len, uint32_t seed, void *out);

/* The 128-bit x86 variant: hashes `len` bytes at `key` with `seed` and writes four 32-bit words
 * h1, h2, h3, h4 (16 bytes) at `out`. Blocks of 16 bytes; the length is mixed in as a 32-bit
 * value. Its output differs from MurmurHash3_x64_128's: the two are different functions. */
NESSEL_API void MurmurHash3_x86_128(const void *key, int32_t len, uint32_t seed, void *out);

/* The 128-bit x64 variant: hashes `len` bytes at `key` with `seed` (zero-extended to 64 bits) and
 * writes two 64-bit words h1, h2 (16 bytes) at `out`. Blocks of 16 bytes; the length is mixed in
 * as a 64-bit value. The fastest of the three on 64-bit hosts, and the one the hash map uses
 * (its first word only). */
NESSEL_API void MurmurHash3_x64_128(const void *key, int32_t len, uint32_t seed, void *out);

/* `x` rotated left by `r` bits, taken modulo 32: a rotation by 0 or by 32 returns `x`, and a
 * negative `r` rotates right. Pure function of its arguments. */
NESSEL_API uint32_t rotl32(uint32_t x, int8_t r);

/* `x` rotated left by `r` bits, taken modulo 64: a rotation by 0 or by 64 returns `x`, and a
 * negative `r` rotates right. Pure function of its arguments. */
NESSEL_API uint64_t rotl64(uint64_t x, int8_t r);

#ifdef __cplusplus
}
#endif

#endif
