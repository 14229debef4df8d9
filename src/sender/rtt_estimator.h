// The round trip as RFC 9002 section 5 measures it, for the numbered sender's loss detection,
// probe timeout and pacing. Pure: samples and the clock come from the caller.
//
//     rtt_estimator rtt;
//     rtt.update(now - sent_at_of_largest_newly_acknowledged);   // UpdateRtt, 5.3
//     rtt.pto_base();   // smoothed_rtt + max(4 rttvar, kGranularity) + max_ack_delay (6.2.1)
//
// Rules:
// - Before the first sample smoothed_rtt is kInitialRtt and rttvar half of it (5.3, 6.2.2).
// - The first sample sets min_rtt and smoothed_rtt to it and rttvar to half of it (5.3).
// - Later samples: min_rtt = min(min_rtt, latest_rtt); the ack delay is 0, since the format
//   carries none (an acknowledgement leaves as soon as its chunks are written), so
//   adjusted_rtt = latest_rtt; rttvar = 3/4 rttvar + 1/4 |smoothed_rtt - adjusted_rtt|;
//   smoothed_rtt = 7/8 smoothed_rtt + 1/8 adjusted_rtt (5.3).
// - max_ack_delay is 0 for the same reason: the receiver does not delay acknowledgements.
#pragma once

#include <chrono>

// The clock these steps run on (the same as the sender's).
using rtt_clock = std::chrono::steady_clock;

// Timer granularity, RFC 9002 6.1.2: the system's, 1 ms.
inline constexpr rtt_clock::duration kGranularity = std::chrono::milliseconds(1);
// The round trip assumed before any sample. RFC 9002 6.2.2 recommends 333 ms for paths of any
// length; corvel's receivers sit mostly on local networks, where the original format resends
// every 100 ms, so a lost hello costs 300 ms (100 + 4 x 50) instead of a second.
inline constexpr rtt_clock::duration kInitialRtt = std::chrono::milliseconds(100);

class rtt_estimator {
public:
    // UpdateRtt (RFC 9002 5.3) with a sample of latest_rtt and an ack delay of 0.
    void update(rtt_clock::duration latest_rtt);

    bool sampled() const { return sampled_; }
    rtt_clock::duration latest_rtt() const { return latest_rtt_; }
    rtt_clock::duration min_rtt() const { return min_rtt_; }
    rtt_clock::duration smoothed_rtt() const { return smoothed_rtt_; }
    rtt_clock::duration rttvar() const { return rttvar_; }

    // The probe timeout before backoff: smoothed_rtt + max(4 rttvar, kGranularity) + max_ack_delay
    // (6.2.1), max_ack_delay being 0.
    rtt_clock::duration pto_base() const;
    // The time-threshold loss delay: max(kTimeThreshold x max(smoothed_rtt, latest_rtt),
    // kGranularity), kTimeThreshold = 9/8 (6.1.2).
    rtt_clock::duration loss_delay() const;

private:
    bool sampled_ = false;
    rtt_clock::duration latest_rtt_{};
    rtt_clock::duration min_rtt_{};
    rtt_clock::duration smoothed_rtt_ = kInitialRtt;
    rtt_clock::duration rttvar_ = kInitialRtt / 2;
};
