#include "sodium_random.h"

#include <sodium.h>

#include <array>
#include <cstring>

namespace sim {

namespace {

// Each call draws ChaCha20's stream under a key made from the seed and the count of calls
// (libsodium's own randombytes_buf_deterministic).
std::array<unsigned char, randombytes_SEEDBYTES> key{};
uint64_t calls = 0;

const char* name() { return "simulator"; }

void buf(void* const into, const size_t size) {
    std::array<unsigned char, randombytes_SEEDBYTES> k = key;
    for (std::size_t i = 0; i < sizeof calls; ++i) k[i] ^= static_cast<unsigned char>(calls >> (8 * i));
    ++calls;
    randombytes_buf_deterministic(into, size, k.data());
}

uint32_t random32() {
    uint32_t out;
    buf(&out, sizeof out);
    return out;
}

randombytes_implementation seeded{name, random32, nullptr, nullptr, buf, nullptr};

}  // namespace

void seed_sodium_random(uint64_t seed) {
    static const bool installed = [] {
        randombytes_set_implementation(&seeded);
        return sodium_init() >= 0;
    }();
    (void)installed;
    key.fill(0);
    std::memcpy(key.data(), &seed, sizeof seed);
    calls = 0;
}

}  // namespace sim
