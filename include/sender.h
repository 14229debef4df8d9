// The sender's decision step: which replies acknowledge the chunk in flight, and when to send it
// again. Pure functions of their arguments (the clock is passed in), so that tests and the fuzzer
// drive them without sockets or sleeps; src/corvel.cpp does the system calls around them.
//
// One chunk is in flight at a time:
//
//     int16_t seq = CV_FIRST_SEQUENCE;
//     send the chunk; last_attempt = cv_clock::now();
//     for (;;) {
//         wait for a reply, at most cv_resend_wait(last_attempt, cv_clock::now());
//         if (got a reply && cv_reply_covers(seq, reply, length)) break;   // next chunk
//         if (cv_resend_due(last_attempt, cv_clock::now())) { resend; last_attempt = now; }
//     }
//     seq = cv_next_sequence(seq);
#pragma once

#include "net.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>

// The sender measures its resend period on this clock; it never jumps with the wall time.
using cv_clock = std::chrono::steady_clock;

// Number of the first chunk of a run. The receiver starts each new peer at 0, so 1 is new to it.
inline constexpr int16_t CV_FIRST_SEQUENCE = 1;

// The number of the chunk after `sequence_nr`: chunks are counted modulo 2^16, so 32767 is
// followed by -32768 and -1 by 0, and runs of any length keep going.
constexpr int16_t cv_next_sequence(int16_t sequence_nr) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(sequence_nr) + 1u));
}

// True when `reply`, a datagram of `length` bytes from the receiver, acknowledges the chunk
// numbered `sequence_nr`: it holds at least the 2 bytes of a number, and that number is the
// chunk's own or a later one in wrap-around order (cv_seq_distance >= 0), which is how an
// acknowledgement of several chunks at once would read.
//
// Anything else is not an acknowledgement of this chunk and changes nothing: a negative
// `length` (a failed receive), a reply shorter than 2 bytes, or a stale acknowledgement of an
// earlier chunk, which arrives when an acknowledgement was delayed or the receiver answered a
// resend. Only the first 2 bytes are read, and only when `length` >= 2; the `flags` and `size`
// of the reply are not looked at. `reply` may be null when `length` < 2.
bool cv_reply_covers(int16_t sequence_nr, const void* reply, ssize_t length);

// How long to wait for an acknowledgement before the chunk sent at `last_attempt` is due to be
// sent again: the rest of CV_RESEND_PERIOD counted from that attempt, whatever arrived since,
// rounded up to whole milliseconds (so that a wait of this length never wakes early and
// spins), and zero once the period is over. `now` must not be before `last_attempt`.
std::chrono::milliseconds cv_resend_wait(cv_clock::time_point last_attempt, cv_clock::time_point now);

// True when CV_RESEND_PERIOD has passed since `last_attempt` (then cv_resend_wait is zero).
bool cv_resend_due(cv_clock::time_point last_attempt, cv_clock::time_point now);
