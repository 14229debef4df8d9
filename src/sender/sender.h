// The sender's decisions, apart from its socket and its input: src/sender/corvel.cpp feeds this step
// what happened (the input gave a chunk, an attempt went out, a reply came or the wait ran out)
// with the time it happened, and does what the step answers: send the attempt, wait so long for
// a reply, go on to the next chunk, or give up. No system calls happen here, so that tests and the
// fuzzer drive the very code that runs with made-up replies and a made-up clock.
//
//     sender s(limits);
//     while (the input gives `length` bytes at `data`) {
//         std::size_t take = s.start_chunk(data, length);   // the rest starts the next chunk
//         for (sender_action a = {sender_do::send}; a.what != sender_do::next_chunk;) {
//             if (a.notice) say that the receiver has not answered yet;
//             switch (a.what) {
//             case sender_do::send: send s.header() and the `take` bytes; a = s.sent(now()); break;
//             case sender_do::wait: n = receive, at most a.wait; a = s.received(reply, n, now()); break;
//             case sender_do::give_up: report and exit;
//             }
//         }
//     }
#pragma once

#include "fingerprint.h"
#include "original_wire.h"

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

// The sender measures its periods on this clock; it never jumps with the wall time.
using cv_clock = std::chrono::steady_clock;

// Number of the first chunk of a run. The receiver starts each new peer at 0, so 1 is new to it.
inline constexpr int16_t CV_FIRST_SEQUENCE = 1;

// After this long without an acknowledgement, corvel says once that the receiver is silent.
inline constexpr std::chrono::seconds CV_NOTICE_AFTER{3};

struct sender_limits {
    cv_clock::duration notice_after = CV_NOTICE_AFTER;
    // Give up after this long without an acknowledgement; never when empty.
    std::optional<cv_clock::duration> give_up_after;
};

enum class sender_do {
    send,        // send the header and the chunk's bytes, then tell sent()
    wait,        // wait for a reply at most `wait`, then tell received() what came, if anything
    next_chunk,  // the chunk is acknowledged: read the next one
    give_up,     // the give-up time ran out without an acknowledgement
};

struct sender_action {
    sender_do what = sender_do::send;
    // For wait: the time left until the next thing is due, rounded up to whole milliseconds so
    // that a wait of this length never wakes early and spins.
    std::chrono::milliseconds wait{};
    // Say, once per run, that the receiver has not answered for `notice_after`.
    bool notice = false;
};

// What the run has done so far, for the summary of -v.
struct sender_totals {
    uint64_t bytes = 0;
    uint64_t chunks = 0;
    uint64_t retransmissions = 0;
    uint64_t end_markers = 0;  // of the chunks, the empty one that only carried -n's end
};

class sender {
public:
    explicit sender(const sender_limits& limits = {}) : limits_(limits) {}

    // The input gave `length` bytes (1 to CV_MAX_CHUNK) at `data`. Returns how many of them make
    // the next chunk: all of them, unless the chunk would repeat, byte for byte, one of the last
    // CV_LATE_CHUNKS chunks, which the receiver would doubt; then the chunk is cut shorter (after
    // a newline when such a cut is fresh) and the rest starts the next chunk (the stream of bytes
    // is the same). The next action is send.
    std::size_t start_chunk(const unsigned char* data, std::size_t length);

    // How many of the `length` bytes at `data` would make a chunk the receiver never doubts: all of
    // them, or a shorter cut; 0 when no cut is fresh (a short chunk made of recent ones), which the
    // receiver believes only after several attempts. Then corvel waits for more input and asks
    // again with the longer chunk, unless the input has ended.
    std::size_t fresh_length(const unsigned char* data, std::size_t length) const;

    // True when the `length` bytes at `data` should wait for more input before they go: a chunk
    // shorter than CV_MAX_CHUNK with no fresh cut, while more input may come (`final` false: the
    // input has not ended there, nor does a zero byte end the text). Longer, it may be fresh.
    bool wants_longer(const unsigned char* data, std::size_t length, bool final) const {
        return !final && length < CV_MAX_CHUNK && fresh_length(data, length) == 0;
    }

    // The header of the attempt to send now: {number, 1 on the first attempt and 3 after, size}.
    const std::array<unsigned char, CV_HEADER_SIZE>& header() const { return header_; }
    int16_t sequence_nr() const { return sequence_nr_; }

    // The attempt went out (or failed to: a lost attempt like any other) at `now`.
    sender_action sent(cv_clock::time_point now);
    // A datagram of `length` bytes came back at `now`; a negative length: none came in the wait.
    sender_action received(const void* reply, ssize_t length, cv_clock::time_point now);

    const sender_totals& totals() const { return totals_; }

private:
    sender_action next_step(cv_clock::time_point now);
    void put_header();

    sender_limits limits_;
    int16_t sequence_nr_ = CV_FIRST_SEQUENCE;
    int16_t flags_ = CV_FLAG_FIRST;
    std::size_t length_ = 0;
    std::array<unsigned char, CV_HEADER_SIZE> header_{};
    cv_clock::time_point first_attempt_{};
    cv_clock::time_point last_attempt_{};
    bool waiting_ = false;  // the chunk's first attempt has gone out
    bool noticed_ = false;
    sent_chunks sent_;  // the last CV_LATE_CHUNKS, which the receiver may remember
    sender_totals totals_;
};
