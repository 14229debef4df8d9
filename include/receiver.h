// The receiver's decisions, apart from its sockets: one call per datagram says what to write to
// standard output and which acknowledgement to send. No system calls happen here, except the
// table's growth message on standard error (see vector.h).
//
//     receiver r;
//     for (;;) {
//         sockaddr_storage from; socklen_t fromlen = sizeof from;
//         ssize_t n = recvfrom(sock, buffer, CV_RECV_BUFFER, MSG_TRUNC, (sockaddr*)&from, &fromlen);
//         if (n < 0) continue;
//         receiver_action a = r.step(cv_sender_address(from, fromlen), buffer, n);
//         write all of a.write_data/a.write_length, and only then send a.ack to `from` when a.send_ack.
//     }
//
// Pairing: per source address, an 8-byte datagram is that peer's header, and the peer's next
// datagram is its payload if its length equals the header's `size` (1 to RECEIVER_MAX_PAYLOAD);
// otherwise the datagram and the waiting header are dropped. While a header with `size` 8 waits,
// an 8-byte datagram that reads as that same header again (same `sequence_nr`, `flags` 1 or 3,
// `size` 8) is the header resent after a lost payload; any other 8-byte datagram is its payload.
// A header that arrives while another waits replaces it.
//
// Acceptance of a whole chunk n, whose payload has fingerprint f, for a sender whose last
// accepted chunk is `last_acked` and whose recent chunks (fingerprint.h) are R, in 16-bit
// wrap-around order:
//   - the first chunk from an address without a record is new, whatever its number (a receiver
//     started in the middle of a run meets the chunk then in flight);
//   - a doubtful chunk (below) that the sender repeats on its next attempt is believed;
//   - `flags` 1 with n = 1 starts a new stream, unless f is in R;
//   - n after `last_acked` is new, unless f is in R;
//   - n equal to `last_acked`: the same chunk again if f is the last accepted fingerprint, so its
//     acknowledgement was lost: acknowledge again, write nothing. With other bytes, a chunk 1 is
//     doubtful (a sender restarted on this address whose first attempt was lost), another number
//     is a mismatch: nothing;
//   - n before `last_acked`: chunk 1 is doubtful as above; any other is old: nothing.
// A new chunk is recorded, written up to its first zero byte, then acknowledged {n, 2, 8}.
// A doubtful payload is a late copy of a recent chunk taken for the payload of the waiting header,
// or a sender starting again: it is dropped, its header keeps waiting, and it is believed (as a
// new chunk, or as the first of a new stream) only when the sender sends a header numbered n and
// the same payload again. A late copy comes once; a sender repeats itself every attempt.
#pragma once

#include "net.h"
#include "peer_table.h"

#include <array>
#include <cstddef>
#include <cstdint>

// Largest payload taken: the receive buffer less the byte a terminating zero would need.
inline constexpr std::size_t RECEIVER_MAX_PAYLOAD = CV_RECV_BUFFER - 1;

// What became of one datagram.
enum class receiver_outcome {
    header,        // a header waits for its payload (new, replaced, or resent while waiting)
    accepted,      // a new chunk: write it, then acknowledge
    duplicate,     // the chunk last accepted, again: acknowledge only
    old,           // an older chunk, or other bytes under the last number: nothing
    doubtful,      // a payload not believed yet: dropped, its header keeps waiting
    bad_size,      // an 8-byte datagram whose `size` is below 1 or above RECEIVER_MAX_PAYLOAD: dropped
    unpaired,      // no header waits for it: dropped
    wrong_length,  // its length differs from the waiting header's `size`: dropped with that header
};

// What the loop does for one datagram, in this order: write, then acknowledge.
struct receiver_action {
    receiver_outcome outcome = receiver_outcome::unpaired;
    const char* write_data = nullptr;  // points into the datagram given to step()
    std::size_t write_length = 0;      // may be 0 for an accepted chunk that starts with a zero byte
    bool send_ack = false;
    bool new_sender = false;  // an accepted chunk is the first from its address
    bool new_stream = false;  // an accepted chunk starts a new stream from a known address
    std::array<unsigned char, CV_HEADER_SIZE> ack{};  // {n, 2, 8}, to the datagram's source address
};

class receiver {
public:
    explicit receiver(std::size_t max_strangers = RECEIVER_MAX_STRANGERS) : peers_(max_strangers) {}

    // Decides about one datagram of `length` bytes from `from`.
    // `length` is the datagram's true length, which may exceed the bytes behind `datagram` when the
    // receive truncated it: bytes are read only when `length` is 8 or at most RECEIVER_MAX_PAYLOAD,
    // so a buffer of CV_RECV_BUFFER bytes received with MSG_TRUNC is always safe.
    // The result's write_data stays valid as long as `datagram` does.
    receiver_action step(const sender_address& from, const void* datagram, std::size_t length);

    // The senders heard so far: for reading, and for the loop to tell when each was heard.
    const peer_table& peers() const { return peers_; }
    peer_table& peers() { return peers_; }

private:
    receiver_action accept(int32_t position, const cv_header& header, const char* payload, bool first);

    peer_table peers_;
};
