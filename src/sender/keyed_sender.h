// corvel's side of the keyed mode: it seals every datagram the numbered sender step writes and
// opens every reply before the step reads it, so the step runs unchanged (docs/wire-format.md,
// "The keyed mode"). Pure apart from the random ephemeral keys: the loop passes the time in.
//
//     keyed_sender keys(own_keypair, receiver_public_key);
//     action = step.next(now, plain);  length = keys.seal(plain, action.length, out, now);  send out
//     on a reply: if (std::size_t n = keys.open(reply, length, plain, now)) step.received(plain, n, now);
//
// The rules:
//   - the step's hello becomes IK's first message with the stream, `first` and `window` in its
//     payload. The same hello is sent again as the same bytes (mac2 aside) until its fields
//     change; then it is a new handshake;
//   - a welcome is read with a copy of the latest hello's handshake state: the first that reads
//     gives the session (the receiver's name for it, the transport keys), later ones are dropped;
//     the step sees an unkeyed welcome whose token is the session;
//   - data is sealed under the session's keys with its chunk number as the nonce; the step never
//     writes data before a welcome, and data without a session is not sent;
//   - an acknowledgement opens under the session's keys with the counter it carries, once per
//     counter (replay_window); a reset is taken for the current session only; a cookie reply for
//     the latest hello makes every hello for the next two minutes carry mac2;
//   - whatever else comes, forged, altered or replayed, gives the step nothing.
#pragma once

#include "keyed_wire.h"
#include "sender.h"

#include <chrono>
#include <optional>

// How long a receiver's cookie serves (its secret changes every two minutes).
inline constexpr std::chrono::seconds KEYED_COOKIE_LIFETIME{120};

class keyed_sender {
public:
    keyed_sender(const noise::keypair& self, const noise::key& receiver);

    // Seals the numbered datagram of `length` bytes at `plain` into `out` (room for
    // NUMBERED_MAX_DATAGRAM); returns the keyed datagram's length, 0 when there is nothing to send.
    std::size_t seal(const unsigned char* plain, std::size_t length, unsigned char* out, cv_clock::time_point now);
    // Opens a reply of `length` bytes; writes the numbered datagram the step is to read into `out`
    // (room for NUMBERED_MAX_CONTROL) and returns its length, or 0 when the step gets nothing.
    std::size_t open(const unsigned char* bytes, std::size_t length, unsigned char* out, cv_clock::time_point now);

    // True once a welcome was read: the receiver holds this sender's key.
    bool has_session() const { return session_.has_value(); }

private:
    struct pending_hello {
        noise::handshake_state state;  // after IK's first message
        std::array<unsigned char, KEYED_HELLO> bytes;
        uint64_t stream;
        uint64_t first;
        uint16_t window;
    };
    struct session {
        uint64_t id;
        uint64_t stream;
        noise::cipher_state send;
        noise::cipher_state receive;
        replay_window acks;
    };

    std::size_t seal_hello(const numbered_datagram& d, unsigned char* out, cv_clock::time_point now);
    std::size_t seal_data(const numbered_datagram& d, unsigned char* out);
    std::size_t open_welcome(const unsigned char* bytes, unsigned char* out);
    std::size_t open_ack(const unsigned char* bytes, unsigned char* out);

    noise::keypair self_;
    noise::key receiver_;
    noise::key mac1_key_;
    noise::key cookie_key_;
    std::optional<pending_hello> pending_;
    std::optional<session> session_;
    std::optional<keyed_mac> cookie_;
    cv_clock::time_point cookie_at_{};
};
