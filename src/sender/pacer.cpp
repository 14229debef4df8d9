/*
 * Does the token-bucket arithmetic: set_rate() fixes the fill rate and the cap, when() turns a
 * shortage of bytes into a time, and on_sent() takes bytes out. The last two first credit the time
 * passed through fill().
 */
#include "pacer.h"

#include <algorithm>

namespace {

constexpr double kSlowStartGain = 2.0;
constexpr double kAvoidanceGain = 1.25;
constexpr double kBurstDatagrams = 10;

}  // namespace

void pacer::set_rate(std::size_t cwnd, rtt_clock::duration rtt, bool slow_start, std::size_t mds) {
    // The floor of one microsecond keeps a zero round trip from dividing by zero.
    const double seconds = std::max(std::chrono::duration<double>(rtt).count(), 1e-6);
    const bool first = bytes_per_second_ == 0;
    bytes_per_second_ = (slow_start ? kSlowStartGain : kAvoidanceGain) * static_cast<double>(cwnd) / seconds;
    capacity_ = std::max(kBurstDatagrams * static_cast<double>(mds),
                         bytes_per_second_ * std::chrono::duration<double>(kPacingQuantum).count());
    // The first rate starts with a full bucket; later ones keep the tokens, cut to the new cap.
    tokens_ = first ? capacity_ : std::min(tokens_, capacity_);
}

void pacer::fill(rtt_clock::time_point now) {
    if (now <= filled_) return;
    tokens_ = std::min(capacity_, tokens_ + bytes_per_second_ * std::chrono::duration<double>(now - filled_).count());
    filled_ = now;
}

rtt_clock::time_point pacer::when(std::size_t bytes, rtt_clock::time_point now) {
    if (bytes_per_second_ == 0) return now;
    fill(now);
    const double missing = static_cast<double>(bytes) - tokens_;
    if (missing <= 0) return now;
    // Rounded up, so the wait cannot end before the tokens are there.
    return now + std::chrono::ceil<rtt_clock::duration>(std::chrono::duration<double>(missing / bytes_per_second_));
}

void pacer::on_sent(std::size_t bytes, rtt_clock::time_point now) {
    if (bytes_per_second_ == 0) return;
    fill(now);
    tokens_ -= static_cast<double>(bytes);
}
