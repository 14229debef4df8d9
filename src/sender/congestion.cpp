/*
 * Tracks the bytes in flight and the window that can_send holds them to, kept as a double so that
 * growth of less than a byte adds up. Sending raises the count; an acknowledgement lowers it and
 * may grow the window, by slow start or along CUBIC's curve, and a loss lowers it and may cut the
 * window. For one acknowledgement the caller runs on_packet_acked for its datagrams before
 * on_rtt_sample, which needs the round they may begin, and before on_ack_done, which drops the
 * peak they are judged by.
 */
#include "congestion.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kCubicC = 0.4;                                          // RFC 9438 4.2
constexpr double kBetaCubic = 0.7;                                       // RFC 9438 4.6
constexpr double kAlphaCubic = 3 * (1 - kBetaCubic) / (1 + kBetaCubic);  // RFC 9438 4.3

// Datagrams of 1200 bytes give 12,000; of 1472, 14,720; of 9000, two datagrams, 18,000.
double initial_window(std::size_t mds) {
    return static_cast<double>(std::min<std::size_t>(10 * mds, std::max<std::size_t>(14720, 2 * mds)));
}

double seconds(rtt_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// RFC 9406 4.3.
constexpr rtt_clock::duration kMinRttThresh = std::chrono::milliseconds(4);
constexpr rtt_clock::duration kMaxRttThresh = std::chrono::milliseconds(16);
constexpr int kMinRttDivisor = 8;
constexpr int kNRttSample = 8;
constexpr double kCssGrowthDivisor = 4;
constexpr int kCssRounds = 5;

}  // namespace

congestion_controller::congestion_controller(std::size_t max_datagram_size)
    : max_datagram_size_(max_datagram_size),
      cwnd_(initial_window(max_datagram_size)),
      ssthresh_(std::numeric_limits<double>::infinity()) {}

void congestion_controller::on_packet_sent(std::size_t bytes) {
    bytes_in_flight_ += bytes;
    peak_in_flight_ = std::max(peak_in_flight_, bytes_in_flight_);
}

// The least round trip is handed over before it is cleared. A round without samples hands over
// max(), which keeps the next round from starting Conservative Slow Start.
void congestion_controller::new_round(rtt_clock::time_point now) {
    round_start_ = now;
    last_round_min_rtt_ = current_round_min_rtt_;
    current_round_min_rtt_ = rtt_clock::duration::max();
    rtt_samples_ = 0;
    if (css_ && ++css_rounds_ >= kCssRounds) {
        // Conservative Slow Start found no way back: congestion avoidance from here.
        css_ = false;
        hystart_ = false;
        // Slow start needs cwnd_ < ssthresh_, so making them equal ends it without changing the
        // window.
        ssthresh_ = cwnd_;
    }
}

void congestion_controller::on_rtt_sample(rtt_clock::duration rtt) {
    if (!hystart_) return;
    current_round_min_rtt_ = std::min(current_round_min_rtt_, rtt);
    if (++rtt_samples_ < kNRttSample || last_round_min_rtt_ == rtt_clock::duration::max()) return;
    if (!css_) {
        // A last round of 80 ms gives 10 ms, so 90 ms starts Conservative Slow Start; one of 20 ms
        // gives 2.5 ms, raised to 4, so 24 ms does.
        const rtt_clock::duration thresh =
            std::clamp(last_round_min_rtt_ / kMinRttDivisor, kMinRttThresh, kMaxRttThresh);
        if (current_round_min_rtt_ >= last_round_min_rtt_ + thresh) {
            css_ = true;
            css_baseline_min_rtt_ = current_round_min_rtt_;
            css_rounds_ = 0;
        }
    } else if (current_round_min_rtt_ < css_baseline_min_rtt_) {
        // The round trip came back down: the rise was not the path's queue filling.
        css_ = false;
    }
}

void congestion_controller::on_packet_acked(std::size_t bytes, rtt_clock::time_point sent_time,
                                            rtt_clock::time_point now, rtt_clock::duration rtt) {
    // Before the returns below, because the bytes have left the flight whether or not the window
    // may grow. They must have been counted by on_packet_sent, or the unsigned count wraps.
    bytes_in_flight_ -= bytes;
    if (hystart_ && (!round_start_ || sent_time >= *round_start_)) new_round(now);
    if (in_recovery(sent_time)) return;
    const double mss = static_cast<double>(max_datagram_size_);
    // Not limited by the window: growing it would only store up a burst (RFC 9002 7.8).
    const double peak = static_cast<double>(peak_in_flight_);
    // With a window of 12,000 bytes and datagrams of 1200, a peak of 6000 is enough in slow start,
    // 10,800 after it.
    const bool limited = window_limited_ || (in_slow_start() ? 2 * peak >= cwnd_ : peak + mss >= cwnd_);
    if (!limited) return;
    if (in_slow_start()) {
        cwnd_ += static_cast<double>(bytes) / (css_ ? kCssGrowthDivisor : 1);
        return;
    }
    // Congestion avoidance, in datagrams (RFC 9438 4.2 to 4.5).
    const double cwnd = cwnd_ / mss;
    if (!epoch_) {
        // A stage begun without a reduction (slow start reached ssthresh): the curve starts here.
        epoch_ = now;
        w_max_ = cwnd;
        // With K at 0 and W_max at the present window, the curve starts at its flat point and
        // climbs slowly from here.
        k_ = 0;
        w_est_ = cwnd;
    }
    const double acked = static_cast<double>(bytes) / mss;
    // Reno-friendly estimate; alpha becomes 1 once it reaches the window before the reduction.
    w_est_ += (w_est_ >= w_max_ ? 1.0 : kAlphaCubic) * acked / cwnd;
    const double t = seconds(now - *epoch_);
    auto w_cubic = [&](double at) { return kCubicC * std::pow(at - k_, 3) + w_max_; };
    // Where the curve lies below the Reno-friendly estimate, the estimate leads; max() keeps it
    // from shrinking the window.
    if (w_cubic(t) < w_est_) {
        cwnd_ = std::max(cwnd_, w_est_ * mss);
        return;
    }
    // The lower bound keeps a curve still below the window from shrinking it.
    const double target = std::clamp(w_cubic(t + seconds(rtt)), cwnd, 1.5 * cwnd);
    // At a window of 10 datagrams and a target of 12, a full datagram of 1200 bytes adds 0.2 x
    // 1200 = 240 bytes.
    cwnd_ += (target - cwnd) / cwnd * acked * mss;
}

void congestion_controller::on_congestion_event(rtt_clock::time_point sent_time, rtt_clock::time_point now) {
    // Losses among datagrams sent before the last reduction belong to the same event, so they do
    // not cut the window again.
    if (in_recovery(sent_time)) return;
    recovery_start_ = now;
    hystart_ = false;
    css_ = false;
    const double mss = static_cast<double>(max_datagram_size_);
    const double cwnd = cwnd_ / mss;
    // Fast convergence: a flow whose window fell short of its last peak gives way.
    w_max_ = cwnd < w_max_ ? cwnd * (1 + kBetaCubic) / 2 : cwnd;
    ssthresh_ = std::max(cwnd_ * kBetaCubic, static_cast<double>(minimum_window()));
    cwnd_ = ssthresh_;
    // Taken from the window after the cut: from 100 datagrams to 70, cbrt(30 / 0.4) is about 4.2 s
    // to climb back. The minimum window can exceed a W_max lowered by fast convergence (2 against
    // 1.7), hence the floor of 0.
    k_ = std::cbrt(std::max(w_max_ - cwnd_ / mss, 0.0) / kCubicC);
    w_est_ = cwnd_ / mss;
    epoch_ = now;
}

void congestion_controller::on_packets_lost(std::size_t bytes, rtt_clock::time_point largest_lost_sent_time,
                                            bool persistent, rtt_clock::time_point now) {
    bytes_in_flight_ -= bytes;
    on_congestion_event(largest_lost_sent_time, now);
    if (persistent) {
        cwnd_ = static_cast<double>(minimum_window());
        // Without this, acknowledgements of datagrams sent before now would not grow the window.
        // ssthresh_ stays, and the cleared epoch makes the next congestion avoidance start a new
        // curve.
        recovery_start_.reset();
        epoch_.reset();
    }
}

// The datagram size is kept, as it belongs to the path. css_rounds_ and the baseline need no
// reset: both are set when Conservative Slow Start begins.
void congestion_controller::restart() {
    bytes_in_flight_ = 0;
    peak_in_flight_ = 0;
    window_limited_ = false;
    cwnd_ = initial_window(max_datagram_size_);
    ssthresh_ = std::numeric_limits<double>::infinity();
    recovery_start_.reset();
    epoch_.reset();
    w_max_ = 0;
    hystart_ = true;
    round_start_.reset();
    last_round_min_rtt_ = current_round_min_rtt_ = rtt_clock::duration::max();
    rtt_samples_ = 0;
    css_ = false;
}
