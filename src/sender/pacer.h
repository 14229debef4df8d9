// When the numbered sender's next datagram may leave, so that a window goes out spread over the
// round trip rather than as one burst (RFC 9002 7.7). Pure: the caller gives the times.
//
// Rules:
// - The rate is N x cwnd / smoothed_rtt, with N = 2 in slow start (so the window can double
//   each round trip) and N = 1.25 after it (RFC 9002 7.7's example).
// - A token bucket in bytes: it fills at the rate, up to a burst of the initial window
//   (10 datagrams, RFC 9002 7.7: "limit bursts to the initial congestion window") or of what
//   the rate brings in kPacingQuantum, whichever is larger: a wait ends late by the timer's
//   slack and the scheduler's delay, so a bucket that held less would lose rate to every wait.
// - A datagram may leave when the bucket holds its bytes; it takes them.
#pragma once

#include "rtt_estimator.h"

#include <cstddef>

// About the longest a wait of the loop overshoots (microsecond waits, ppoll) on a busy host.
inline constexpr rtt_clock::duration kPacingQuantum = std::chrono::microseconds(500);

class pacer {
public:
    // The pace at `now` for a window of `cwnd` bytes over `rtt`, datagrams of `mds` bytes.
    void set_rate(std::size_t cwnd, rtt_clock::duration rtt, bool slow_start, std::size_t mds);
    // When `bytes` may leave: `now` or later.
    rtt_clock::time_point when(std::size_t bytes, rtt_clock::time_point now);
    // `bytes` left at `now`.
    void on_sent(std::size_t bytes, rtt_clock::time_point now);

private:
    void fill(rtt_clock::time_point now);

    double bytes_per_second_ = 0;  // 0: no pace yet, nothing held back
    double capacity_ = 0;
    double tokens_ = 0;
    rtt_clock::time_point filled_{};
};
