// The numbered sender's congestion window, in bytes: RFC 9002 section 7 (slow start, recovery,
// persistent congestion, the minimum window) with CUBIC's increase and decrease (RFC 9438), the
// algorithm Linux's TCP uses by default, so that corvel -n takes about what a TCP flow would on
// a shared path. Pure: the caller gives the times and the round trip.
//
// Rules (cwnd and ssthresh in bytes, W in datagrams of max_datagram_size = MSS):
// - Initial window min(10 MSS, max(14720, 2 MSS)) (RFC 9002 7.2); minimum window 2 MSS (7.2).
// - Only a datagram sent after the current recovery period began counts for growth or for a
//   new congestion event (InCongestionRecovery, 7.3.2 and B.5).
// - An acknowledged datagram adds its bytes while cwnd < ssthresh (slow start, 7.3.1).
// - The first slow start ends early when the round trip grows, as HyStart++ says (RFC 9406
//   4.2, its constants from 4.3): rounds run from an acknowledgement of a datagram sent after the
//   last round began; once a round has N_RTT_SAMPLE (8) samples and its least round trip exceeds
//   the last round's by max(4 ms, min(last / 8, 16 ms)), Conservative Slow Start begins, adding
//   a quarter of the bytes acknowledged (CSS_GROWTH_DIVISOR). A CSS round whose least round trip
//   falls below the one that started it goes back to slow start; after CSS_ROUNDS (5) rounds
//   ssthresh = cwnd, and congestion avoidance follows. A loss ends either as below. The pacer
//   spreads each window, so no limit L applies to one acknowledgement's growth.
// - After slow start, CUBIC's congestion avoidance (RFC 9438 4.2 to 4.4): W_cubic(t) =
//   C (t - K)^3 + W_max with C = 0.4, t the time since the window was last reduced; the target is
//   W_cubic(t + RTT) kept within [cwnd, 1.5 cwnd], and each acknowledged datagram adds
//   (target - cwnd) / cwnd MSS. The Reno-friendly estimate W_est grows by
//   alpha_cubic = 3 (1 - beta) / (1 + beta) MSS per window acknowledged (4.3), and cwnd is never
//   below it.
// - The window grows only while it limits the sender (RFC 9002 7.8): while the bytes in flight
//   since the last acknowledgement came within an MSS of it (after slow start) or reached half of
//   it (in slow start), or the sender last found it (or the pacer) holding a datagram back. A
//   sender that last had nothing to send with room in the window is not limited by it.
// - A congestion event (a loss, OnCongestionEvent, 7.3.2 / B.6): W_max = cwnd, lowered to
//   cwnd (1 + beta) / 2 when below the previous W_max (fast convergence, RFC 9438 4.7);
//   ssthresh = cwnd x beta with beta = 0.7 (4.6); cwnd = max(ssthresh, minimum window);
//   K = cbrt(W_max (1 - beta) / C); the recovery period starts now.
// - Persistent congestion (RFC 9002 7.6.2): cwnd = minimum window and the recovery period ends,
//   so the window grows again in slow start up to ssthresh.
// - A change of the datagram size (path MTU) rescales nothing: the window stays in bytes.
#pragma once

#include "rtt_estimator.h"

#include <cstddef>
#include <optional>

class congestion_controller {
public:
    explicit congestion_controller(std::size_t max_datagram_size);

    // A round-trip sample (RFC 9002 5.1), for HyStart++: after the datagrams acknowledged with it,
    // which may have begun a round.
    void on_rtt_sample(rtt_clock::duration rtt);

    // OnPacketSentCC: `bytes` more are in flight.
    void on_packet_sent(std::size_t bytes);
    // A datagram left the flight without news of its fate (resent by a probe, or the receiver
    // forgot the stream): its bytes no longer count.
    void forget_in_flight(std::size_t bytes) { bytes_in_flight_ -= bytes; }
    // OnPacketsAcked for one datagram of `bytes` sent at `sent_time`; `rtt` is smoothed_rtt.
    void on_packet_acked(std::size_t bytes, rtt_clock::time_point sent_time, rtt_clock::time_point now,
                         rtt_clock::duration rtt);
    // The end of one acknowledgement's datagrams: what was in flight since starts afresh.
    void on_ack_done() { peak_in_flight_ = bytes_in_flight_; }
    // The sender had a datagram to send and the window or the pacer held it back (true), or it
    // had nothing to send while the window had room (false).
    void set_window_limited(bool limited) { window_limited_ = limited; }
    // OnPacketsLost: `bytes` are lost, the last of them sent at `largest_lost_sent_time`.
    void on_packets_lost(std::size_t bytes, rtt_clock::time_point largest_lost_sent_time, bool persistent,
                         rtt_clock::time_point now);
    // After a reset the stream starts afresh: the initial window, slow start.
    void restart();

    void set_max_datagram_size(std::size_t bytes) { max_datagram_size_ = bytes; }

    // One datagram may always go when nothing is in flight: a chunk cut before the path's size
    // fell (path_mtu.h) can be larger than the minimum window.
    bool can_send(std::size_t bytes) const { return bytes_in_flight_ == 0 || bytes_in_flight_ + bytes <= cwnd(); }
    std::size_t cwnd() const { return static_cast<std::size_t>(cwnd_); }
    std::size_t bytes_in_flight() const { return bytes_in_flight_; }
    bool in_slow_start() const { return cwnd_ < ssthresh_; }
    std::size_t minimum_window() const { return 2 * max_datagram_size_; }

private:
    bool in_recovery(rtt_clock::time_point sent_time) const { return recovery_start_ && sent_time <= *recovery_start_; }
    void on_congestion_event(rtt_clock::time_point sent_time, rtt_clock::time_point now);

    std::size_t max_datagram_size_;
    std::size_t bytes_in_flight_ = 0;
    std::size_t peak_in_flight_ = 0;
    bool window_limited_ = false;
    double cwnd_;
    double ssthresh_;
    std::optional<rtt_clock::time_point> recovery_start_;
    // CUBIC's state (RFC 9438 4.1), in datagrams and seconds.
    double w_max_ = 0;
    double k_ = 0;
    double w_est_ = 0;
    std::optional<rtt_clock::time_point> epoch_;  // when the window was last reduced
    // HyStart++'s state (RFC 9406 4.2).
    void new_round(rtt_clock::time_point now);
    bool hystart_ = true;  // the first slow start: ssthresh never set
    std::optional<rtt_clock::time_point> round_start_;
    rtt_clock::duration last_round_min_rtt_ = rtt_clock::duration::max();
    rtt_clock::duration current_round_min_rtt_ = rtt_clock::duration::max();
    int rtt_samples_ = 0;
    bool css_ = false;
    rtt_clock::duration css_baseline_min_rtt_ = rtt_clock::duration::max();
    int css_rounds_ = 0;
};
