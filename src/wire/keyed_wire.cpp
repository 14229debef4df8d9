/*
 * Recognises and builds the 8-byte prefix of keyed datagrams, computes their BLAKE2b
 * authentication codes, and tracks which packet numbers have been seen. A datagram's type fixes
 * its length, except for data, which has a range. Numbers are written most significant byte first,
 * whatever the host's order.
 */
#include "keyed_wire.h"

#include <sodium.h>

#include <cstring>

namespace {

std::size_t length_of(keyed_type type) {
    switch (type) {
    case keyed_type::hello:
        return KEYED_HELLO;
    case keyed_type::welcome:
        return KEYED_WELCOME;
    case keyed_type::ack:
        return KEYED_ACK;
    case keyed_type::reset:
        return KEYED_RESET;
    case keyed_type::cookie:
        return KEYED_COOKIE;
    case keyed_type::data:
        return 0;  // any length from KEYED_DATA_OVERHEAD on
    }
    return 0;
}

// The label goes into the hash ahead of the public key, so one receiver gets different keys for
// "mac1" and "cookie".
noise::key labelled_key(const char* label, const noise::key& receiver_public) {
    noise::key out;
    crypto_generichash_blake2b_state state;
    crypto_generichash_blake2b_init(&state, nullptr, 0, out.size());
    crypto_generichash_blake2b_update(&state, reinterpret_cast<const unsigned char*>(label), std::strlen(label));
    crypto_generichash_blake2b_update(&state, receiver_public.data(), receiver_public.size());
    crypto_generichash_blake2b_final(&state, out.data(), out.size());
    return out;
}

}  // namespace

std::optional<keyed_type> keyed_type_of(const unsigned char* bytes, std::size_t length) {
    // The length test must stay first, because the tests after it read the prefix.
    if (length < KEYED_RESET || std::memcmp(bytes, NUMBERED_MAGIC.data(), NUMBERED_MAGIC.size()) != 0 ||
        bytes[4] != NUMBERED_VERSION || bytes[6] != KEYED_CHECK || bytes[5] < 1 || bytes[5] > 6) {
        return std::nullopt;
    }
    const auto type = static_cast<keyed_type>(bytes[5]);
    const uint8_t flags_allowed = type == keyed_type::data ? NUMBERED_FLAG_LAST : 0;
    // Data may carry only the last flag and other types none, so an unknown bit refuses the
    // datagram.
    if ((bytes[7] & ~flags_allowed) != 0) return std::nullopt;
    if (type == keyed_type::data ? length < KEYED_DATA_OVERHEAD || length > NUMBERED_MAX_DATAGRAM
                                 : length != length_of(type)) {
        return std::nullopt;
    }
    return type;
}

void keyed_prefix(unsigned char* out, keyed_type type, uint8_t flags) {
    std::memcpy(out, NUMBERED_MAGIC.data(), NUMBERED_MAGIC.size());
    out[4] = NUMBERED_VERSION;
    out[5] = static_cast<unsigned char>(type);
    out[6] = KEYED_CHECK;
    out[7] = flags;
}

keyed_mac keyed_mac_of(const uint8_t* key, std::size_t key_length, const unsigned char* bytes, std::size_t length) {
    keyed_mac out;
    crypto_generichash_blake2b(out.data(), out.size(), bytes, length, key, key_length);
    return out;
}

noise::key keyed_mac1_key(const noise::key& receiver_public) { return labelled_key("mac1", receiver_public); }

noise::key keyed_cookie_key(const noise::key& receiver_public) { return labelled_key("cookie", receiver_public); }

// Bit k of `seen_` stands for the number `top_` - k. With `top_` at 100, 97 tests bit 3, while 36
// is 64 behind and refused as too old to tell.
bool replay_window::fresh(uint64_t n) const {
    if (!any_ || n > top_) return true;
    const uint64_t behind = top_ - n;
    return behind < 64 && (seen_ & (uint64_t{1} << behind)) == 0;
}

// Call only with a number that `fresh` accepts: one 64 or more behind would shift by too much
// below.
void replay_window::take(uint64_t n) {
    if (!any_ || n > top_) {
        const uint64_t ahead = any_ ? n - top_ : 64;
        // Going from 100 to 103 moves the bit of 100 to position 3 and frees bit 0 for 103.
        // Shifting a 64-bit value by 64 is undefined, so a longer jump, or the first number,
        // clears the window instead.
        seen_ = ahead >= 64 ? 0 : seen_ << ahead;
        seen_ |= 1;
        top_ = n;
        any_ = true;
        return;
    }
    seen_ |= uint64_t{1} << (top_ - n);
}

// Fills from the last byte back, taking the lowest 8 bits each time.
void keyed_put64(unsigned char* at, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) at[i] = static_cast<unsigned char>(v);
}

void keyed_put16(unsigned char* at, uint16_t v) {
    at[0] = static_cast<unsigned char>(v >> 8);
    at[1] = static_cast<unsigned char>(v);
}

uint64_t keyed_get64(const unsigned char* at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | at[i];
    return v;
}

// The bytes widen to int before the shift, so the high one loses nothing: 0x01, 0x02 gives 0x0102.
uint16_t keyed_get16(const unsigned char* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
