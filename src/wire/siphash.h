// SipHash-2-4 (Aumasson and Bernstein, 2012): a keyed hash of short inputs, fast enough for a
// table lookup, under a 128-bit key. The receiver keys its welcome tokens with it, and its tables:
// whoever does not hold the key cannot choose inputs that share a value, so chosen stream
// identities or addresses cannot crowd one bucket.
//
//     siphash_key key;  // 16 bytes from the system's random source
//     uint64_t h = cv_siphash24(key, bytes, length);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>

using siphash_key = std::array<unsigned char, 16>;

// SipHash-2-4 of `length` bytes under `key`, as libsodium's crypto_shorthash computes it.
uint64_t cv_siphash24(const siphash_key& key, const void* data, std::size_t length);

// The same of one 64-bit word (its 8 bytes in the machine's order).
uint64_t cv_siphash24(const siphash_key& key, uint64_t word);

// A key from the system's random source (getrandom); the program ends if it has none.
siphash_key cv_random_siphash_key();

// A key drawn from `random`, a seeded generator, so that the tests and the simulator replay a run.
siphash_key cv_drawn_siphash_key(std::mt19937_64& random);
