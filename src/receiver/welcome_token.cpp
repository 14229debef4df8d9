/*
 * Packs a welcome's facts into 64 bits and later proves them by building the same token again.
 * make_at joins the MAC to the low bits of the tick and of `next`; check recovers both in full
 * from those bits, the clock and the data's number, then compares with what make_at gives. No
 * state changes between the two, so they share just the secret and the clock.
 */
#include "welcome_token.h"

#include <cstring>

namespace {

constexpr int kLowBits = 16;
constexpr uint64_t kLowMask = (uint64_t{1} << kLowBits) - 1;
constexpr int kTickBits = 8;
constexpr uint64_t kTickMask = (uint64_t{1} << kTickBits) - 1;
constexpr int kMacBits = 64 - 1 - kTickBits - kLowBits;
constexpr uint64_t kLifetimeTicks = WELCOME_TOKEN_LIFETIME / WELCOME_TOKEN_TICK;
static_assert(kLifetimeTicks <= kTickMask, "a token's tick bits must tell its whole lifetime apart");

uint64_t tick_of(welcome_tokens::clock::time_point now) {
    return static_cast<uint64_t>(now.time_since_epoch() / WELCOME_TOKEN_TICK);
}

}  // namespace

// The fields fill 8 + 8 + 8 + 2 + 2 + 4 + 16 = 48 bytes; copying them singly keeps struct padding
// out of the hash.
uint64_t welcome_tokens::mac(uint64_t stream, const sender_address& from, uint64_t next, uint64_t tick) const {
    // Every field that tells the stream and its address apart, at a fixed place.
    unsigned char in[48] = {};
    std::memcpy(in, &stream, 8);
    std::memcpy(in + 8, &next, 8);
    std::memcpy(in + 16, &tick, 8);
    std::memcpy(in + 24, &from.family, 2);
    std::memcpy(in + 26, &from.port, 2);
    std::memcpy(in + 28, &from.scope, 4);
    std::memcpy(in + 32, from.bytes.data(), 16);
    return cv_siphash24(secret_, in, sizeof in) >> (64 - kMacBits);
}

uint64_t welcome_tokens::make(uint64_t stream, const sender_address& from, uint64_t next, clock::time_point now) const {
    return make_at(stream, from, next, tick_of(now));
}

uint64_t welcome_tokens::make_at(uint64_t stream, const sender_address& from, uint64_t next, uint64_t tick) const {
    return uint64_t{1} << 63 | mac(stream, from, next, tick) << (kTickBits + kLowBits) |
        (tick & kTickMask) << kLowBits | (next & kLowMask);
}

std::optional<welcome_ticket> welcome_tokens::check(uint64_t stream, const sender_address& from, uint64_t number,
                                                    uint64_t token, clock::time_point now) const {
    const uint64_t current = tick_of(now);
    // Modulo 256, so a wrap of the tick bits does no harm: at tick 1000 (low bits 232), bits of
    // 250 give age 238 and tick 762.
    const uint64_t age = (current - (token >> kLowBits)) & kTickMask;
    // An age above the current tick would wrap the subtraction below.
    if (age >= kLifetimeTicks || age > current) return std::nullopt;
    const uint64_t tick = current - age;
    // Number 65,540 with low bits 65,530 is 10 ahead, so next is 65,530.
    const uint64_t ahead = (number - token) & kLowMask;  // number - next, as the low bits say
    if (ahead > number) return std::nullopt;
    const uint64_t next = number - ahead;
    // A token 256 ticks older shows the same age, but its tick is rebuilt too late and the MAC
    // differs.
    if (token != make_at(stream, from, next, tick)) return std::nullopt;
    return welcome_ticket{next, tick};
}
