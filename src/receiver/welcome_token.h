// The token a welcome gives a stream, made so that the receiver can check it without keeping
// anything: a hello leaves no state (a forged source address costs the receiver nothing), and a
// stream is opened only by data that carries a token the receiver made for that stream, that
// address and that first chunk, a short while ago. Only a sender that receives at its address
// can have one, as with TCP's SYN cookies (RFC 4987 section 3.6) and QUIC's Retry tokens
// (RFC 9000 section 8.1.2).
//
// Layout of the 64 bits, most significant first:
//   1 bit   always 1, so a token is never 0;
//   39 bits SipHash-2-4 under the receiver's secret of (stream, next, tick, address), cut;
//   8 bits  the low bits of the tick it was made in (a tick is WELCOME_TOKEN_TICK of the
//           receiver's clock);
//   16 bits the low bits of `next`, the stream's first chunk to write.
// Data numbered n opens the stream at the largest number not above n with those low bits (the
// sender sends nothing below `next`, nor 65,536 chunks past it before an acknowledgement). A
// token is taken for WELCOME_TOKEN_LIFETIME after its welcome: a stream forgotten after a
// minute's silence is not opened again by its old token but answered with a reset, and its hello
// then names where it stands. The tick a token was made in tells which of two runs from one
// address was welcomed last (numbered_receiver.h): a late or replayed datagram of the older one
// carries the older tick.
//
//     welcome_tokens tokens(secret);
//     uint64_t t = tokens.make(stream, from, next, now);
//     std::optional<welcome_ticket> w = tokens.check(stream, from, data_number, token, now);
#pragma once

#include "sender_address.h"
#include "siphash.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

inline constexpr std::chrono::milliseconds WELCOME_TOKEN_TICK{250};
inline constexpr std::chrono::seconds WELCOME_TOKEN_LIFETIME{60};

// What a token that checks out says: the chunk its stream opens at, and the tick it was made in.
struct welcome_ticket {
    uint64_t next;
    uint64_t tick;
};

class welcome_tokens {
public:
    using clock = std::chrono::steady_clock;

    explicit welcome_tokens(const std::array<unsigned char, 16>& secret) : secret_(secret) {}

    // The token for `stream` from `from`, to be opened at chunk `next`, welcomed at `now`.
    uint64_t make(uint64_t stream, const sender_address& from, uint64_t next, clock::time_point now) const;

    // Where `token` opens `stream`, for data numbered `number` from `from` at `now`, and when it
    // was made; nothing when the token was not made for them, or is too old.
    std::optional<welcome_ticket> check(uint64_t stream, const sender_address& from, uint64_t number, uint64_t token,
                                        clock::time_point now) const;

private:
    uint64_t mac(uint64_t stream, const sender_address& from, uint64_t next, uint64_t tick) const;
    uint64_t make_at(uint64_t stream, const sender_address& from, uint64_t next, uint64_t tick) const;

    std::array<unsigned char, 16> secret_;
};
