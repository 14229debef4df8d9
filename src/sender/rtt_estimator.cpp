/*
 * Folds round-trip samples into a running mean and variation, and derives both timeouts from that
 * state on request.
 */
#include "rtt_estimator.h"

#include <algorithm>

void rtt_estimator::update(rtt_clock::duration latest_rtt) {
    latest_rtt_ = latest_rtt;
    if (!sampled_) {
        sampled_ = true;
        min_rtt_ = latest_rtt;
        smoothed_rtt_ = latest_rtt;
        rttvar_ = latest_rtt / 2;
        return;
    }
    min_rtt_ = std::min(min_rtt_, latest_rtt);
    // adjusted_rtt is latest_rtt: no ack delay to take off.
    rtt_clock::duration error = smoothed_rtt_ > latest_rtt ? smoothed_rtt_ - latest_rtt : latest_rtt - smoothed_rtt_;
    // The error is taken before the mean moves: mean 100 ms, rttvar 50 ms and sample 60 ms give
    // rttvar 47.5 ms and mean 95 ms.
    rttvar_ = (3 * rttvar_ + error) / 4;
    smoothed_rtt_ = (7 * smoothed_rtt_ + latest_rtt) / 8;
}

rtt_clock::duration rtt_estimator::pto_base() const { return smoothed_rtt_ + std::max(4 * rttvar_, kGranularity); }

rtt_clock::duration rtt_estimator::loss_delay() const {
    return std::max(9 * std::max(smoothed_rtt_, latest_rtt_) / 8, kGranularity);
}
