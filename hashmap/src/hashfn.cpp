// MurmurHash3 (x86_32, x86_128, x64_128) with the published algorithm's output bit for bit.
//
// Three departures from the textbook code, none visible in the output:
// - The block loops rotate through internal inline twins of rotl32/rotl64; the exported functions
//   are the same code, so a caller of the library gets what the loops compute, but the loops never
//   pay a call through the dynamic linker.
// - The tail (the bytes after the last whole block) is read with a few word loads instead of a
//   byte-by-byte switch. Every load stays inside the key: a key shorter than 8 bytes is read with
//   overlapping loads from both of its ends, a longer one from its last 8 bytes backwards. Mixing
//   a zero tail word changes nothing (k = 0 stays 0 through multiply and rotation, and h ^= 0 is
//   h), so a tail word is mixed or skipped as is cheaper, with no switch over the tail's length.
// - MurmurHash3_x64_128, the one the hash map calls, hashes keys under 32 bytes on a straight
//   path with at most one block, leaving the loop to an out-of-line function.
#include "hashfn.h"
#include "hashfn_internal.h"

#include <bit>
#include <cstddef>
#include <cstring>

// Blocks are little-endian words and the tail loads below are built on that byte order.
static_assert(std::endian::native == std::endian::little, "libnessel hashes assume a little-endian host");

namespace {

using bytes = const unsigned char *;

inline uint32_t rot32(uint32_t x, int r) { return std::rotl(x, r & 31); }
inline uint64_t rot64(uint64_t x, int r) { return std::rotl(x, r & 63); }

inline uint32_t getblock32(bytes p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint64_t getblock64(bytes p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t fmix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6bU;
    h ^= h >> 13;
    h *= 0xc2b2ae35U;
    h ^= h >> 16;
    return h;
}

inline uint64_t fmix64(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

// The n bytes at p (1 <= n <= 8) as a little-endian word, reading only those n bytes.
inline uint64_t load_short(bytes p, size_t n) {
    if (n >= 4) {
        // Two 4-byte loads that overlap when n < 8; the shared bytes are equal, so OR joins them.
        const uint64_t lo = getblock32(p);
        const uint64_t hi = getblock32(p + n - 4);
        return lo | hi << (8 * (n - 4));
    }
    // n = 1, 2 or 3: first, middle and last byte cover every byte, again overlapping harmlessly.
    return uint64_t{p[0]} | uint64_t{p[n / 2]} << (8 * (n / 2)) | uint64_t{p[n - 1]} << (8 * (n - 1));
}

// The tail of an n-byte key, t = n % 16 bytes with t >= 1, as two zero-padded little-endian
// words: tail bytes 0..7 in lo, 8..15 in hi.
struct tail128 {
    uint64_t lo, hi;
};

inline tail128 load_tail16(bytes key, size_t n) {
    const size_t t = n & 15;
    if (n < 8) return {load_short(key, n), 0};
    // The 8 bytes before the end belong to the key: the tail is their top t bytes, or (t > 8) the
    // word at the tail's start plus their top t - 8 bytes.
    bytes end = key + n;
    const uint64_t last8 = getblock64(end - 8);
    if (t > 8) return {getblock64(end - t), last8 >> (8 * (16 - t))};
    return {last8 >> (8 * (8 - t)), 0};
}

// One x64 lane step, shared by the block loop and the tail.
inline uint64_t mix_k1_64(uint64_t k1) { return rot64(k1 * 0x87c37b91114253d5ULL, 31) * 0x4cf5ad432745937fULL; }
inline uint64_t mix_k2_64(uint64_t k2) { return rot64(k2 * 0x4cf5ad432745937fULL, 33) * 0x87c37b91114253d5ULL; }

struct x64_state {
    uint64_t h1, h2;
};

inline void x64_block(x64_state &s, bytes b) {
    s.h1 ^= mix_k1_64(getblock64(b));
    s.h1 = rot64(s.h1, 27);
    s.h1 += s.h2;
    s.h1 = s.h1 * 5 + 0x52dce729U;
    s.h2 ^= mix_k2_64(getblock64(b + 8));
    s.h2 = rot64(s.h2, 31);
    s.h2 += s.h1;
    s.h2 = s.h2 * 5 + 0x38495ab5U;
}

// The tail after the n / 16 blocks, the length and the final mix; writes the 16 output bytes.
[[gnu::always_inline]] inline void x64_finish(x64_state s, bytes data, size_t n, void *out) {
    const size_t t = n & 15;
    if (t) {
        const tail128 tw = load_tail16(data, n);
        if (t > 8) s.h2 ^= mix_k2_64(tw.hi);
        s.h1 ^= mix_k1_64(tw.lo);
    }
    // The reference mixes in the length as a sign-extended int; it is never negative here, and a
    // length past 32 bits (the map's keys of 2 GiB and more) goes in whole.
    s.h1 ^= n;
    s.h2 ^= n;
    s.h1 += s.h2;
    s.h2 += s.h1;
    s.h1 = fmix64(s.h1);
    s.h2 = fmix64(s.h2);
    s.h1 += s.h2;
    s.h2 += s.h1;
    const uint64_t h[2] = {s.h1, s.h2};
    std::memcpy(out, h, sizeof h);
}

// Keys of two blocks and more. Out of line so that short keys, the hash map's usual case, run
// without the loop's set-up and the registers it needs saved.
[[gnu::noinline]] void x64_128_blocks(bytes data, size_t n, uint32_t seed, void *out) {
    x64_state s{seed, seed};
    for (size_t i = 0; i < n / 16; i++) x64_block(s, data + 16 * i);
    x64_finish(s, data, n, out);
}

constexpr uint32_t x86_c1 = 0x239b961bU;
constexpr uint32_t x86_c2 = 0xab0e9789U;
constexpr uint32_t x86_c3 = 0x38b34ae5U;
constexpr uint32_t x86_c4 = 0xa1e38b93U;

inline uint32_t mix_x86(uint32_t k, uint32_t ca, int r, uint32_t cb) { return rot32(k * ca, r) * cb; }

}  // namespace

namespace nessel {

void murmur3_x64_128(const void *key, size_t len, uint32_t seed, void *out) {
    const auto data = static_cast<bytes>(key);
    if (len >= 32) return x64_128_blocks(data, len, seed, out);

    x64_state s{seed, seed};
    if (len >= 16) x64_block(s, data);
    x64_finish(s, data, len, out);
}

}  // namespace nessel

extern "C" {

uint32_t rotl32(uint32_t x, int8_t r) { return rot32(x, r); }
uint64_t rotl64(uint64_t x, int8_t r) { return rot64(x, r); }

void MurmurHash3_x86_32(const void *key, int32_t len, uint32_t seed, void *out) {
    const auto data = static_cast<bytes>(key);
    const size_t n = static_cast<size_t>(len);
    const size_t nblocks = n / 4;
    constexpr uint32_t c1 = 0xcc9e2d51U;
    constexpr uint32_t c2 = 0x1b873593U;

    uint32_t h1 = seed;
    for (size_t i = 0; i < nblocks; i++) {
        h1 ^= mix_x86(getblock32(data + 4 * i), c1, 15, c2);
        h1 = rot32(h1, 13);
        h1 = h1 * 5 + 0xe6546b64U;
    }

    const size_t t = n & 3;
    if (t) {
        // With a whole block before it, the tail is the top t bytes of the key's last 4.
        const uint32_t k1 =
            n >= 4 ? getblock32(data + n - 4) >> (8 * (4 - t)) : static_cast<uint32_t>(load_short(data, t));
        h1 ^= mix_x86(k1, c1, 15, c2);
    }

    h1 ^= static_cast<uint32_t>(len);
    h1 = fmix32(h1);
    std::memcpy(out, &h1, sizeof h1);
}

void MurmurHash3_x86_128(const void *key, int32_t len, uint32_t seed, void *out) {
    const auto data = static_cast<bytes>(key);
    const size_t n = static_cast<size_t>(len);
    const size_t nblocks = n / 16;

    uint32_t h1 = seed, h2 = seed, h3 = seed, h4 = seed;
    for (size_t i = 0; i < nblocks; i++) {
        bytes b = data + 16 * i;
        h1 ^= mix_x86(getblock32(b), x86_c1, 15, x86_c2);
        h1 = rot32(h1, 19);
        h1 += h2;
        h1 = h1 * 5 + 0x561ccd1bU;
        h2 ^= mix_x86(getblock32(b + 4), x86_c2, 16, x86_c3);
        h2 = rot32(h2, 17);
        h2 += h3;
        h2 = h2 * 5 + 0x0bcaa747U;
        h3 ^= mix_x86(getblock32(b + 8), x86_c3, 17, x86_c4);
        h3 = rot32(h3, 15);
        h3 += h4;
        h3 = h3 * 5 + 0x96cd1c35U;
        h4 ^= mix_x86(getblock32(b + 12), x86_c4, 18, x86_c1);
        h4 = rot32(h4, 13);
        h4 += h1;
        h4 = h4 * 5 + 0x32ac3b17U;
    }

    const size_t t = n & 15;
    if (t) {
        const tail128 tw = load_tail16(data, n);
        h1 ^= mix_x86(static_cast<uint32_t>(tw.lo), x86_c1, 15, x86_c2);
        h2 ^= mix_x86(static_cast<uint32_t>(tw.lo >> 32), x86_c2, 16, x86_c3);
        if (t > 8) {
            h3 ^= mix_x86(static_cast<uint32_t>(tw.hi), x86_c3, 17, x86_c4);
            h4 ^= mix_x86(static_cast<uint32_t>(tw.hi >> 32), x86_c4, 18, x86_c1);
        }
    }

    const auto l = static_cast<uint32_t>(len);
    h1 ^= l;
    h2 ^= l;
    h3 ^= l;
    h4 ^= l;
    h1 += h2 + h3 + h4;
    h2 += h1;
    h3 += h1;
    h4 += h1;
    h1 = fmix32(h1);
    h2 = fmix32(h2);
    h3 = fmix32(h3);
    h4 = fmix32(h4);
    h1 += h2 + h3 + h4;
    h2 += h1;
    h3 += h1;
    h4 += h1;

    const uint32_t h[4] = {h1, h2, h3, h4};
    std::memcpy(out, h, sizeof h);
}

void MurmurHash3_x64_128(const void *key, int32_t len, uint32_t seed, void *out) {
    nessel::murmur3_x64_128(key, static_cast<size_t>(len), seed, out);
}

}  // extern "C"
