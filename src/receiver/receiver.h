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
// Each sender, by source address, is this state machine. L: the number of the last chunk accepted;
// R: the fingerprints of its last CV_RECENT_CHUNKS accepted chunks (R.latest the last one); W: the
// header waiting for its payload; D: a doubt. The stream is young while chunk 1 is at most
// CV_RECENT_CHUNKS + 1 chunks back: a late copy of chunk 1 may still come.
//
// An 8-byte datagram is a header when its `flags` is 1 or 3 and its `size` 1 to
// CV_MAX_PAYLOAD (it then holds a zero byte, which no payload of corvel's does); any other
// datagram is a payload. A header numbered n:
//   n = L+1 (the chunk in flight) or n = 1 (a new stream, or a late copy): W := it.
//   n = L, W not numbered L+1: W := it (a resend whose acknowledgement was lost).
//   n after L+1 (in 16-bit wrap-around order), W not numbered L+1: W := it (a sender that skips
//                    numbers; its payload is doubtful, below).
//   otherwise: dropped (a late copy of an older header).
// A payload p (fingerprint f) of W's size, right after W or later (no W, or another size: dropped,
// W keeps waiting):
//   W numbered L+1:  f not in R: accepted.  f in R: doubtful (a late copy of a recent payload).
//   W numbered L:    f = R.latest: the same chunk again: acknowledged, not written. Else dropped.
//   W numbered 1:    L = 1 and f = R.latest: the same chunk again, as above (a copy of the first
//                    attempt whose acknowledgement was lost). f not in R and the stream not young:
//                    a new stream, accepted as chunk 1, R emptied first. Else doubtful.
//   W numbered after L+1: doubtful, however new f is: a late or stray header must not make the
//                    sender's numbering jump, while a sender that skips numbers insists.
// A doubtful payload is dropped and W keeps waiting; D counts the payloads with the same f that
// came right after a header numbered n, and at RECEIVER_BELIEVE_AFTER p is believed (accepted):
// a sender repeats itself every attempt, late copies rarely line up that often.
// An address without a record: its header waits in the strangers' ring, and its first whole chunk
// is accepted whatever its number (a receiver started in the middle of a run meets it then).
// Accepting chunk n: write it up to its first zero byte, L := n, f into R, W and D cleared, then
// acknowledge {n, 2, 8}.
// Invariants: a chunk is written only under a header numbered L+1 or 1 (or as a sender's first, or
// believed under a header past L+1),
// and L then becomes its number; {n} is acknowledged only for bytes written under n; a late copy
// of a payload at most CV_RECENT_CHUNKS chunks old is never written short of belief (corvel never
// repeats one of its last CV_RECENT_CHUNKS chunks, so its own payloads are never doubted); a late
// copy of a header other than chunk 1's never displaces the header of the chunk in flight, and one
// of chunk 1's that does makes the payload after it doubtful while the stream is young.
#pragma once

#include "original_wire.h"
#include "peer_table.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

// Attempts that must bring a doubtful payload before it is believed.
inline constexpr uint8_t RECEIVER_BELIEVE_AFTER = 8;

// What became of one datagram.
enum class receiver_outcome {
    header,        // a header waits for its payload (new, replaced, or resent while waiting)
    accepted,      // a new chunk: write it, then acknowledge
    duplicate,     // the chunk last accepted, again: acknowledge only
    old,           // an older header, or other bytes under the last number: nothing
    doubtful,      // a payload not believed yet: dropped, its header keeps waiting
    unpaired,      // no header waits for it: dropped
    wrong_length,  // not the waiting header's `size`: dropped (a sender's header waits on, a stranger's goes)
    refused,       // a new sender's first chunk, with every record taken: dropped, resent later
};

// What the loop does for one datagram, in this order: write, then acknowledge.
struct receiver_action {
    receiver_outcome outcome = receiver_outcome::unpaired;
    const char* write_data = nullptr;  // points into the datagram given to step()
    std::size_t write_length = 0;      // may be 0 for an accepted chunk that starts with a zero byte
    bool send_ack = false;
    bool new_sender = false;                          // an accepted chunk is the first from its address
    bool new_stream = false;                          // an accepted chunk starts a new stream from a known address
    std::array<unsigned char, CV_HEADER_SIZE> ack{};  // {n, 2, 8}, to the datagram's source address
};

class receiver {
public:
    // `table_key` keys the table of senders (peer_table).
    explicit receiver(std::size_t max_strangers = RECEIVER_MAX_STRANGERS, memory_budget* budget = nullptr,
                      const std::optional<siphash_key>& table_key = std::nullopt)
        : peers_(max_strangers, budget, table_key) {}

    // Decides about one datagram of `length` bytes from `from`.
    // `length` is the datagram's true length, which may exceed the bytes behind `datagram` when the
    // receive truncated it: bytes are read only when `length` is 8 or at most CV_MAX_PAYLOAD,
    // so a buffer of CV_RECV_BUFFER bytes received with MSG_TRUNC is always safe.
    // The result's write_data stays valid as long as `datagram` does.
    // `now`: when it arrived, for what the receiver remembers of a sender's chunks by time.
    receiver_action step(const sender_address& from, const void* datagram, std::size_t length,
                         std::chrono::steady_clock::time_point now = {});

    // The chunk the last step() accepted could not be written (its sender's output refused it):
    // its sender's record is as it was before that datagram, and a new sender's record is gone,
    // so that its resend is taken as new.
    void unaccept();

    // The senders heard so far: for reading, and for the loop to tell when each was heard.
    const peer_table& peers() const { return peers_; }
    peer_table& peers() { return peers_; }

private:
    receiver_action pair(int32_t position, const char* payload, std::size_t length);
    receiver_action accept(client& record, const cv_header& header, const char* payload, uint32_t f, bool first,
                           bool new_stream);

    peer_table peers_;
    // The record as it was before the chunk accept() took last, for unaccept().
    struct accepted_last {
        client before;
        bool added;
        bool late;  // the chunk went among the sender's late chunks too
    };
    accepted_last undo_{};
    std::chrono::steady_clock::time_point now_{};  // the last step()'s
};
