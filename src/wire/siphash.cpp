/*
 * Reads input as little-endian 64-bit words, mixes each into four words of state seeded from the
 * key, and folds the state into one value. The single-word overload hashes that word's 8 bytes the
 * same way, and the two key makers each fill all 16 key bytes.
 */
#include "siphash.h"

#include "net.h"

#include <sys/random.h>

#include <cstring>

namespace {

// b must stay within 1 to 63, since shifting a 64-bit value by 64 is undefined.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

uint64_t load64_le(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

struct sip_state {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void absorb(uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

}  // namespace

uint64_t cv_siphash24(const siphash_key& key, const void* data, std::size_t length) {
    const uint64_t k0 = load64_le(key.data()), k1 = load64_le(key.data() + 8);
    sip_state s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
                k1 ^ 0x7465646279746573ull};
    const auto* in = static_cast<const unsigned char*>(data);
    std::size_t whole = length - length % 8;
    for (std::size_t i = 0; i < whole; i += 8) s.absorb(load64_le(in + i));
    // The last word holds the length modulo 256 in its top byte and the 0 to 7 left-over bytes
    // below: 10 bytes leave 2, at shifts 0 and 8. It is absorbed even when none are left over, so
    // empty input still gets one block.
    uint64_t last = static_cast<uint64_t>(length & 0xFF) << 56;
    for (std::size_t i = whole; i < length; ++i) last |= static_cast<uint64_t>(in[i]) << (8 * (i - whole));
    s.absorb(last);
    s.v2 ^= 0xFF;
    for (int i = 0; i < 4; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t cv_siphash24(const siphash_key& key, uint64_t word) {
    unsigned char bytes[8];
    std::memcpy(bytes, &word, sizeof bytes);
    return cv_siphash24(key, bytes, sizeof bytes);
}

siphash_key cv_random_siphash_key() {
    siphash_key key;
    if (getrandom(key.data(), key.size(), 0) != static_cast<ssize_t>(key.size())) cv_fatal("getrandom");
    return key;
}

siphash_key cv_drawn_siphash_key(std::mt19937_64& random) {
    siphash_key key;
    for (std::size_t i = 0; i < key.size(); i += 8) {
        // Two draws make a key; changing their number or order changes what a seeded run replays.
        const uint64_t word = random();
        std::memcpy(key.data() + i, &word, 8);
    }
    return key;
}
