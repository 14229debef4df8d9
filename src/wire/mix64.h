// The one 64-bit finalizer of the programs: xxHash64's avalanche, after which every bit of the
// result depends on every bit of `h`. The fingerprint ends with it. It is no keyed hash: the
// receiver's tables use SipHash (siphash.h), so that chosen keys cannot crowd a bucket.
#pragma once

#include <cstdint>

constexpr uint64_t cv_mix64(uint64_t h) {
    h ^= h >> 33;
    h *= 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 29;
    h *= 0x165667B19E3779F9ull;
    h ^= h >> 32;
    return h;
}
