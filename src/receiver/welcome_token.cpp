#include "welcome_token.h"

#include <cstring>

namespace {

constexpr int kLowBits = 16;
constexpr uint64_t kLowMask = (uint64_t{1} << kLowBits) - 1;
constexpr int kMacBits = 46;

uint64_t period_of(welcome_tokens::clock::time_point now) {
    return static_cast<uint64_t>(now.time_since_epoch() / WELCOME_TOKEN_PERIOD);
}

}  // namespace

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
