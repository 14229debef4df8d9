/*
 * Turns a packet's arrival time and size into a verdict in three stages: random loss, the
 * bottleneck, then delay with jitter. The bottleneck works out a packet's departure on arrival, so
 * the queue is just a list of departure times that queued trims as the clock advances. Call order
 * matters, since later packets build on line_free_at_, tokens_ and last_delivery_.
 */
#include "path_direction.h"

#include <algorithm>

namespace pathemu {

namespace {
constexpr double NANOS_PER_SECOND = 1e9;
}

path_direction::path_direction(const direction_settings& settings, std::uint64_t seed)
    : settings_(settings), random_(seed) {
    if (settings_.burst_bytes == 0) settings_.burst_bytes = settings_.mtu;
    tokens_ = static_cast<double>(settings_.burst_bytes);
}

std::size_t path_direction::queued(nanos now) {
    while (!departures_.empty() && departures_.front() <= now) departures_.pop_front();
    return departures_.size();
}

verdict path_direction::admit(nanos now, std::size_t bytes) {
    if (settings_.loss > 0 && unit_(random_) < settings_.loss) return {packet_fate::lost};

    nanos depart = now;
    if (settings_.rate_bps > 0) {
        if (queued(now) >= settings_.queue_packets) return {packet_fate::queue_full};
        // A FIFO token bucket: the packet starts when the one before it has left, and leaves
        // once the bucket, filled at the rate up to its depth since then, holds its bytes.
        const nanos start = std::max(now, line_free_at_);
        const double bytes_per_nano = static_cast<double>(settings_.rate_bps) / 8 / NANOS_PER_SECOND;
        tokens_ = std::min(static_cast<double>(settings_.burst_bytes),
                           tokens_ + static_cast<double>((start - tokens_at_).count()) * bytes_per_nano);
        tokens_at_ = start;
        const auto need = static_cast<double>(bytes);
        depart = start;
        if (tokens_ >= need) {
            tokens_ -= need;
        } else {
            // At 12 Mbit/s bytes_per_nano is 0.0015, so with an empty bucket a 1500-byte packet
            // waits 1,000,000 ns; it spends what arrives meanwhile, hence zero tokens at depart.
            depart += nanos{static_cast<std::int64_t>((need - tokens_) / bytes_per_nano)};
            tokens_ = 0;
            tokens_at_ = depart;
        }
        line_free_at_ = depart;
        departures_.push_back(depart);
    }

    nanos delay = settings_.delay;
    if (settings_.jitter.count() > 0) {
        const double draw = unit_(random_) * 2 - 1;
        delay += nanos{static_cast<std::int64_t>(draw * static_cast<double>(settings_.jitter.count()))};
        delay = std::max(delay, nanos{0});
    }
    // A packet that would arrive at 12 ms behind one due at 15 ms is held until 15 ms.
    last_delivery_ = std::max(depart + delay, last_delivery_);
    return {packet_fate::pass, last_delivery_};
}

}  // namespace pathemu
