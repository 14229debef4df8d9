#include "welcome_token.h"

#include <cstring>

namespace {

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

constexpr int kLowBits = 16;
constexpr uint64_t kLowMask = (uint64_t{1} << kLowBits) - 1;
constexpr int kMacBits = 46;

uint64_t period_of(welcome_tokens::clock::time_point now) {
    return static_cast<uint64_t>(now.time_since_epoch() / WELCOME_TOKEN_PERIOD);
}

}  // namespace

uint64_t cv_siphash24(const std::array<unsigned char, 16>& key, const void* data, std::size_t length) {
    const uint64_t k0 = load64_le(key.data()), k1 = load64_le(key.data() + 8);
    sip_state s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
                k1 ^ 0x7465646279746573ull};
    const auto* in = static_cast<const unsigned char*>(data);
    std::size_t whole = length - length % 8;
    for (std::size_t i = 0; i < whole; i += 8) s.absorb(load64_le(in + i));
    uint64_t last = static_cast<uint64_t>(length & 0xFF) << 56;
    for (std::size_t i = whole; i < length; ++i) last |= static_cast<uint64_t>(in[i]) << (8 * (i - whole));
    s.absorb(last);
    s.v2 ^= 0xFF;
    for (int i = 0; i < 4; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t welcome_tokens::mac(uint64_t stream, const sender_address& from, uint64_t next, uint64_t period) const {
    // Every field that tells the stream and its address apart, at a fixed place.
    unsigned char in[48] = {};
    std::memcpy(in, &stream, 8);
    std::memcpy(in + 8, &next, 8);
    std::memcpy(in + 16, &period, 8);
    std::memcpy(in + 24, &from.family, 2);
    std::memcpy(in + 26, &from.port, 2);
    std::memcpy(in + 28, &from.scope, 4);
    std::memcpy(in + 32, from.bytes.data(), 16);
    return cv_siphash24(secret_, in, sizeof in) >> (64 - kMacBits);
}

uint64_t welcome_tokens::make(uint64_t stream, const sender_address& from, uint64_t next, clock::time_point now) const {
    return make_at(stream, from, next, period_of(now));
}

uint64_t welcome_tokens::make_at(uint64_t stream, const sender_address& from, uint64_t next, uint64_t period) const {
    return uint64_t{1} << 63 | mac(stream, from, next, period) << (kLowBits + 1) | (period & 1) << kLowBits |
        (next & kLowMask);
}

std::optional<uint64_t> welcome_tokens::check(uint64_t stream, const sender_address& from, uint64_t number,
                                              uint64_t token, clock::time_point now) const {
    uint64_t period = period_of(now);
    if ((period & 1) != ((token >> kLowBits) & 1)) {
        if (period == 0) return std::nullopt;
        --period;
    }
    const uint64_t ahead = (number - token) & kLowMask;  // number - next, as the low bits say
    if (ahead > number) return std::nullopt;
    const uint64_t next = number - ahead;
    if (token != make_at(stream, from, next, period)) return std::nullopt;
    return next;
}
