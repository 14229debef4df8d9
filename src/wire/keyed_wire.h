// The keyed mode's datagrams (docs/wire-format.md, "The keyed mode"): the numbered format with
// check value 1, its hello and welcome the two messages of Noise IK, its data and
// acknowledgements transport messages with the nonce in the datagram. What both sides share is
// here: sizes and offsets, the MACs of the hello and the cookie's keys, the window that refuses
// replayed acknowledgements. keyed_sender.h and keyed_receiver.h seal and open.
#pragma once

#include "noise.h"
#include "numbered_wire.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

inline constexpr uint8_t KEYED_CHECK = 1;

enum class keyed_type : uint8_t { hello = 1, welcome = 2, data = 3, ack = 4, reset = 5, cookie = 6 };

// Sizes in bytes.
inline constexpr std::size_t KEYED_PREFIX = 8;  // magic, version, type, check, flags
inline constexpr std::size_t KEYED_MAC = 16;
inline constexpr std::size_t KEYED_HANDSHAKE_PAYLOAD =
    20;  // hello {stream, first, window, reserved}; welcome {session, next, window, reserved}
inline constexpr std::size_t KEYED_HELLO_MESSAGE =
    2 * noise::dh_len + 2 * noise::tag_len + KEYED_HANDSHAKE_PAYLOAD;                                           // 116
inline constexpr std::size_t KEYED_HELLO = KEYED_PREFIX + KEYED_HELLO_MESSAGE + 2 * KEYED_MAC;                  // 156
inline constexpr std::size_t KEYED_WELCOME_MESSAGE = noise::dh_len + noise::tag_len + KEYED_HANDSHAKE_PAYLOAD;  // 68
inline constexpr std::size_t KEYED_WELCOME = KEYED_PREFIX + KEYED_WELCOME_MESSAGE;                              // 76
inline constexpr std::size_t KEYED_TRANSPORT_HEADER = 24;  // prefix, session, chunk or counter: the associated data
inline constexpr std::size_t KEYED_ACK_PAYLOAD = 20;       // next, window, reserved, held
inline constexpr std::size_t KEYED_ACK = KEYED_TRANSPORT_HEADER + KEYED_ACK_PAYLOAD + noise::tag_len;  // 60
inline constexpr std::size_t KEYED_RESET = KEYED_PREFIX + 8;                                           // 16
inline constexpr std::size_t KEYED_COOKIE_NONCE = 24;
inline constexpr std::size_t KEYED_COOKIE = KEYED_PREFIX + KEYED_COOKIE_NONCE + KEYED_MAC + noise::tag_len;  // 64
// The longest datagram that is not data: a welcome.
inline constexpr std::size_t KEYED_MAX_CONTROL = std::max({KEYED_HELLO, KEYED_WELCOME, KEYED_ACK, KEYED_COOKIE});
// Data: as long as unkeyed data with the same payload (the tag takes the CRC's and the fields' room).
inline constexpr std::size_t KEYED_DATA_OVERHEAD = KEYED_TRANSPORT_HEADER + noise::tag_len;  // 40
static_assert(KEYED_DATA_OVERHEAD + NUMBERED_MAX_PAYLOAD == NUMBERED_MAX_DATAGRAM);

// The Noise prologue both sides mix in: a hello of another protocol or version never completes.
inline constexpr char KEYED_PROLOGUE[] = "corvel keyed 1";

using keyed_mac = std::array<uint8_t, KEYED_MAC>;

// The type of a keyed datagram (its prefix right, its length that of its type), or nullopt.
std::optional<keyed_type> keyed_type_of(const unsigned char* bytes, std::size_t length);
// Writes the 8-byte prefix.
void keyed_prefix(unsigned char* out, keyed_type type, uint8_t flags = 0);

// BLAKE2b-128 of `length` bytes under a 16- or 32-byte key: the hello's mac1 and mac2, a cookie.
keyed_mac keyed_mac_of(const uint8_t* key, std::size_t key_length, const unsigned char* bytes, std::size_t length);
// The key of mac1 and the key that seals cookies, both from the receiver's public key.
noise::key keyed_mac1_key(const noise::key& receiver_public);
noise::key keyed_cookie_key(const noise::key& receiver_public);

// A hello's offsets of mac1 and mac2.
inline constexpr std::size_t KEYED_MAC1_AT = KEYED_PREFIX + KEYED_HELLO_MESSAGE;
inline constexpr std::size_t KEYED_MAC2_AT = KEYED_MAC1_AT + KEYED_MAC;

// The last 64 counters of acknowledgements taken (RFC 6479's bitmap): a counter seen before, or
// 64 or more below the highest, is refused.
class replay_window {
public:
    bool fresh(uint64_t n) const;
    // Records `n`, which fresh() took and whose tag held.
    void take(uint64_t n);

private:
    uint64_t top_ = 0;   // the highest counter taken
    uint64_t seen_ = 0;  // bit i: top_ - i was taken
    bool any_ = false;
};

// Big-endian fields.
void keyed_put64(unsigned char* at, uint64_t v);
void keyed_put16(unsigned char* at, uint16_t v);
uint64_t keyed_get64(const unsigned char* at);
uint16_t keyed_get16(const unsigned char* at);
